// diag.cpp — Construction, rendering and the collector's reported list.
#include "diag/diag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace Diag {

// Builds diagnostics, collects those of one run and turns them into text with the source line and
// a caret under the column. List rendering goes through one Renderer, which keeps a line index per
// file, whereas line_text() and render_block() scan the source on each call. Collector stores
// records as added; diagnostics() sorts and filters a copy on each read, and has_error(),
// exit_code() and render_all() build on that result. Source texts are held by pointer or view, so
// what the lookup returns must stay alive and unchanged during rendering.
Related related_site(std::string file, int line, int col, std::string text) {
  return Related{Site{std::move(file), line, col}, std::move(text)};
}

Diagnostic make(std::string code, Severity sev, std::string file, int line, int col,
                std::string message, std::vector<Related> related) {
  return Diagnostic{std::move(code), sev, Site{std::move(file), line, col}, std::move(message),
                    std::move(related)};
}

Diagnostic error(std::string code, std::string file, int line, int col, std::string message,
                 std::vector<Related> related) {
  return make(std::move(code), Severity::error, std::move(file), line, col, std::move(message),
              std::move(related));
}

Diagnostic warning(std::string code, std::string file, int line, int col, std::string message,
                   std::vector<Related> related) {
  return make(std::move(code), Severity::warning, std::move(file), line, col, std::move(message),
              std::move(related));
}

const char* severity_word(Severity sev) { return sev == Severity::error ? "error" : "warning"; }

namespace {

// Line starts of one source text, built on first use: starts[k] is the offset
// of line k + 1. A line ends at the next newline byte or the end of the text.
struct LineIndex {
  const std::string* src = nullptr;
  std::vector<size_t> starts;

  // For "ab\ncd\n" the starts are 0, 3 and 6: the newlines at 2 and 5 each open a line, the last
  // one empty.
  explicit LineIndex(const std::string* s) : src(s) {
    starts.push_back(0);
    const char* b = s->data();
    const char* e = b + s->size();
    for (const char* p = b; (p = static_cast<const char*>(memchr(p, '\n', size_t(e - p)))); ++p)
      starts.push_back(size_t(p - b) + 1);
  }
  bool line(int n, std::string_view* out) const {
    if (n < 1 || size_t(n) > starts.size()) return false;
    size_t b = starts[size_t(n) - 1];
    size_t e = size_t(n) < starts.size() ? starts[size_t(n)] - 1 : src->size();
    *out = std::string_view(*src).substr(b, e - b);
    return true;
  }
};

// Renders many diagnostics against one lookup, indexing each file once.
struct Renderer {
  const SourceLookup& lookup;
  std::unordered_map<std::string, std::unique_ptr<LineIndex>> files;  // null: unknown file

  bool line_of(const Site& site, std::string_view* out) {
    if (site.line < 1 || !lookup) return false;
    auto it = files.find(site.file);
    if (it == files.end()) {
      const std::string* src = lookup(site.file);
      // An unknown path is stored as null too, so the lookup is asked once per file for the life
      // of this Renderer.
      it = files.emplace(site.file, src ? std::make_unique<LineIndex>(src) : nullptr).first;
    }
    return it->second && it->second->line(site.line, out);
  }
  // Leaves off the final newline, so callers place the separators. Without a source line, just the
  // header line is written.
  void block(std::string& out, const Site& site, std::string_view header, bool indent) {
    // Two 32-bit ints with signs take at most 26 characters with the punctuation, so n stays below
    // the buffer size.
    char nums[48];
    int n = snprintf(nums, sizeof nums, ":%d:%d: ", site.line, site.col);
    if (indent) out += "  ";
    out += site.file;
    out.append(nums, size_t(n));
    out += header;
    std::string_view src;
    if (line_of(site, &src)) {
      out += '\n';
      if (indent) out += "  ";
      out += src;
      out += '\n';
      if (indent) out += "  ";
      out += caret_line(site.col);
    }
  }
  void diagnostic(std::string& out, const Diagnostic& d) {
    std::string header = std::string(severity_word(d.severity)) + " " + d.code + ": " + d.message;
    block(out, d.site, header, false);
    for (const Related& r : d.related) {
      out += '\n';
      block(out, r.site, r.text, true);
    }
  }
};

}  // namespace

bool line_text(const SourceLookup& lookup, const Site& site, std::string_view* out) {
  if (site.line < 1 || !lookup) return false;
  const std::string* src = lookup(site.file);
  if (!src) return false;
  // Lines split at newline bytes only; the text after the last newline is a
  // line too (empty when the file ends with one).
  size_t start = 0;
  for (int n = 1; n < site.line; ++n) {
    size_t nl = src->find('\n', start);
    if (nl == std::string::npos) return false;
    start = nl + 1;
  }
  size_t end = src->find('\n', start);
  if (end == std::string::npos) end = src->size();
  *out = std::string_view(*src).substr(start, end - start);
  return true;
}

std::string caret_line(int col) {
  // Column 5 gives four spaces before the caret; columns of 1 or less put it at the start, which
  // also keeps the cast from a negative count.
  std::string s(col > 1 ? size_t(col - 1) : 0, ' ');
  s += '^';
  return s;
}

// Gives the same text as an unindented Renderer::block(), split into lines, so a change of layout
// has to be made in both.
std::vector<std::string> render_block(const SourceLookup& lookup, const Site& site,
                                      const std::string& header) {
  std::vector<std::string> lines;
  char nums[48];
  snprintf(nums, sizeof nums, ":%d:%d: ", site.line, site.col);
  lines.push_back(site.file + nums + header);
  std::string_view src;
  if (line_text(lookup, site, &src)) {
    lines.emplace_back(src);
    lines.push_back(caret_line(site.col));
  }
  return lines;
}

std::string render(const SourceLookup& lookup, const Diagnostic& d) {
  Renderer r{lookup, {}};
  std::string out;
  r.diagnostic(out, d);
  return out;
}

std::string render_list(const SourceLookup& lookup, const std::vector<Diagnostic>& ds) {
  std::string out;
  render_list_to(lookup, ds, [&out](std::string_view piece) { out += piece; });
  return out;
}

void render_list_to(const SourceLookup& lookup, const std::vector<Diagnostic>& ds,
                    const std::function<void(std::string_view)>& sink) {
  Renderer r{lookup, {}};
  std::string buf;
  for (size_t i = 0; i < ds.size(); ++i) {
    buf.clear();
    // The separator leads each piece after the first, so the pieces joined in order have none at
    // the end.
    if (i) buf += "\n\n";
    r.diagnostic(buf, ds[i]);
    // buf is reused for the next diagnostic, so a sink that keeps the text must copy it.
    sink(buf);
  }
}

std::vector<Diagnostic> Collector::diagnostics() const {
  std::vector<const Diagnostic*> order;
  order.reserve(items_.size());
  // Sorting pointers avoids moving whole records; just the kept ones are copied below.
  for (const Diagnostic& d : items_) order.push_back(&d);
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::stable_sort(order.begin(), order.end(), [](const Diagnostic* a, const Diagnostic* b) {
    int c = a->site.file.compare(b->site.file);
    if (c != 0) return c < 0;
    if (a->site.line != b->site.line) return a->site.line < b->site.line;
    return a->site.col < b->site.col;
  });
  // Equal sites are adjacent after the sort, so a duplicate (same code, file,
  // line, column) can only sit in the current run of equal sites.
  std::vector<Diagnostic> out;
  out.reserve(order.size());
  size_t run_start = 0;  // index in out of the first kept diagnostic of the current site
  for (const Diagnostic* d : order) {
    if (!out.empty()) {
      const Site& last = out.back().site;
      if (last.line != d->site.line || last.col != d->site.col || last.file != d->site.file)
        run_start = out.size();
    }
    bool dup = false;
    // With KS-E201, KS-E203 and KS-E201 at one site, the third is dropped even if its message
    // differs. The stable sort makes the survivor the one added first.
    for (size_t i = run_start; i < out.size() && !dup; ++i) dup = out[i].code == d->code;
    if (!dup) out.push_back(*d);
  }
  return out;
}

// Judges the filtered list, so each call costs a sort and a copy.
bool Collector::has_error() const {
  for (const Diagnostic& d : diagnostics())
    if (d.severity == Severity::error) return true;
  return false;
}

std::string Collector::render_all(const SourceLookup& lookup) const {
  return render_list(lookup, diagnostics());
}

}  // namespace Diag
