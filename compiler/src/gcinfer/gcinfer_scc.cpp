// gcinfer_scc.cpp — Strongly connected components of the owning-field graph.
// Tarjan's algorithm with an explicit frame stack instead of recursion, so a
// chain of tens of thousands of classes costs heap, not native stack.
#include <cassert>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gcinfer/gcinfer.h"

namespace Gcinfer {

std::vector<std::vector<int>> sccs_indexed(int n, const std::vector<std::vector<int>>& succ,
                                           int roots) {
  assert((int)succ.size() == n && roots <= n);
  constexpr int unvisited = -1;
  std::vector<int> index(n, unvisited), low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<int> stack;
  std::vector<std::vector<int>> found;  // in completion order; reversed at the end
  // One frame per node being visited: the node and the next successor to look at.
  struct Frame {
    int node;
    size_t next;
  };
  std::vector<Frame> frames;
  int counter = 0;
  for (int root = 0; root < roots; ++root) {
    if (index[root] != unvisited) continue;
    frames.push_back({root, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = 1;
    while (!frames.empty()) {
      Frame& f = frames.back();
      int v = f.node;
      if (f.next < succ[v].size()) {
        int w = succ[v][f.next++];
        if (index[w] == unvisited) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = 1;
          frames.push_back({w, 0});  // f is invalid from here on
        } else if (on_stack[w]) {
          if (index[w] < low[v]) low[v] = index[w];
        }
        continue;
      }
      // All successors done: close v, then lower its parent's lowlink.
      if (low[v] == index[v]) {
        size_t at = stack.size();
        while (at > 0 && stack[at - 1] != v) --at;
        assert(at > 0);
        std::vector<int> comp(stack.begin() + (long)(at - 1), stack.end());
        for (int m : comp) on_stack[m] = 0;
        stack.resize(at - 1);
        found.push_back(std::move(comp));
      }
      frames.pop_back();
      if (!frames.empty()) {
        int parent = frames.back().node;
        if (low[v] < low[parent]) low[parent] = low[v];
      }
    }
  }
  // Each finished component goes to the front of the result.
  return std::vector<std::vector<int>>(found.rbegin(), found.rend());
}

std::vector<std::vector<std::string>> sccs(const std::vector<std::string>& nodes,
                                           const SuccFn& successors) {
  std::unordered_map<std::string, int> at;
  at.reserve(nodes.size() * 2 + 64);
  for (size_t i = 0; i < nodes.size(); ++i) at.emplace(nodes[i], (int)i);
  // Successors outside the node list become extra nodes visited when reached.
  std::vector<std::string> names = nodes;
  std::vector<std::vector<int>> succ(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> ws = successors(names[i]);
    std::vector<int> out;
    out.reserve(ws.size());
    for (auto& w : ws) {
      auto it = at.find(w);
      int j;
      if (it == at.end()) {
        j = (int)names.size();
        at.emplace(w, j);
        names.push_back(w);
        succ.emplace_back();
      } else {
        j = it->second;
      }
      out.push_back(j);
    }
    succ[i] = std::move(out);
  }
  auto comps = sccs_indexed((int)names.size(), succ, (int)nodes.size());
  std::vector<std::vector<std::string>> result;
  result.reserve(comps.size());
  for (auto& c : comps) {
    std::vector<std::string> names_of;
    names_of.reserve(c.size());
    for (int m : c) names_of.push_back(names[m]);
    result.push_back(std::move(names_of));
  }
  return result;
}

}  // namespace Gcinfer
