// manifest.cpp — Reading ks.toml, dependency names, the toolchain version check.
#include "driver/manifest.h"

#include <algorithm>
#include <limits>

#include "driver/discover.h"

namespace Main {

// Turns the text of a project manifest into an ordered list of key and value strings and answers
// questions about it. manifest_parse reads the file and passes the text to manifest_parse_text,
// which walks it line by line, remembers the current section and hands content lines to
// parse_dep_line or parse_value_line. Those two append to entries and return an error text, empty
// on success, which the caller prefixes with path and line number. Lookups scan entries from the
// back, so a later line of a key overrides an earlier one.
const std::string* Manifest::get(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Built by appends: operator+ on a literal trips a false -Wrestrict in g++ 12.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

// Both share sections count as known although manifest_parse_text skips their content lines, so a
// manifest that has them still parses.
bool known_section(std::string_view s) {
  return s == "runtime" || s == "build" || s == "share" || s == "share.clients" || s == "deps";
}

// An empty section means the top level. The deps section has no case because its lines go to
// parse_dep_line and are checked there.
bool key_allowed(std::string_view section, std::string_view key) {
  if (section.empty()) return key == "name" || key == "version" || key == "description" || key == "kind";
  if (section == "runtime") return key == "ks";
  if (section == "build") return key == "runtime" || key == "target";
  return false;
}

// One manifest line of the deps section: NAME = { git = "...", rev = "..." }.
// Empty on success, else the message.
std::string parse_dep_line(std::string_view t, Manifest* out) {
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return "expected `name = { git = \"...\", rev = \"...\" }`";
  std::string name(trim(t.substr(0, eq)));
  if (name.empty()) return "dependency name is empty";
  // The .git key doubles as the mark of a declared dependency. It is stored together with its
  // .rev, so testing this one key is enough to find a repeat.
  std::string git_key = "deps." + name + ".git";
  if (out->has(git_key)) return "dependency " + quoted(name) + " declared twice";
  std::string_view rest = trim(t.substr(eq + 1));
  // The size test comes first because front() and back() need a non-empty view and the substr
  // below subtracts 2 from the size.
  if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}')
    return quoted(name) + ": a dependency is an inline table `{ git = \"...\", rev = \"...\" }`";
  std::string_view in = rest.substr(1, rest.size() - 2);
  std::string git, rev;
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < in.size() && is_blank(in[i])) ++i;
  };
  // Each pass reads one key and its quoted value. The table may end before a key, which allows a
  // trailing comma, or right after a value.
  for (;;) {
    skip_blanks();
    if (i >= in.size()) break;
    // The key stops at a blank or at the equals sign, so git="x" and git = "x" give the same key.
    size_t k = i;
    while (i < in.size() && !is_blank(in[i]) && in[i] != '=') ++i;
    std::string_view key = in.substr(k, i - k);
    skip_blanks();
    if (i >= in.size() || in[i] != '=')
      return "expected `=` after " + quoted(key) + " in dependency table";
    ++i;
    skip_blanks();
    if (i >= in.size() || in[i] != '"') return "dependency values must be quoted strings";
    ++i;
    size_t close = in.find('"', i);
    if (close == std::string_view::npos) return "unterminated string in dependency table";
    std::string_view value = in.substr(i, close - i);
    i = close + 1;
    if (key == "git")
      git = value;
    else if (key == "rev")
      rev = value;
    else
      return "unknown key " + quoted(key) + " in dependency table (git, rev exist)";
    skip_blanks();
    if (i >= in.size()) break;
    if (in[i] != ',') return "expected `,` between dependency table entries";
    ++i;
  }
  // Tested after the loop because the two keys may come in either order. An empty string counts as
  // missing, and an empty table ends up here too.
  if (git.empty() || rev.empty())
    return "dependency " + quoted(name) + " needs both `git` and `rev` (exact tag or SHA)";
  // Entries are added only once the whole line has been accepted, so a rejected line leaves
  // nothing behind.
  out->entries.emplace_back(git_key, std::move(git));
  out->entries.emplace_back("deps." + name + ".rev", std::move(rev));
  return "";
}

// One `key = "value"` line of the top level or of [runtime] / [build].
std::string parse_value_line(std::string_view t, const std::string& section, Manifest* out) {
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return "expected `key = \"value\"`";
  std::string_view key = trim(t.substr(0, eq));
  std::string_view raw = trim(t.substr(eq + 1));
  // A lone quote is both first and last character, so without the size test it would pass and size
  // - 2 would wrap around.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return quoted(key) + ": only quoted string values are supported";
  std::string value(raw.substr(1, raw.size() - 2));
  if (!key_allowed(section, key)) {
    if (section.empty()) return "unknown key " + quoted(key) + " (name, version, description, kind exist)";
    return "unknown key " + quoted(key) + " in [" + section + "]";
  }
  // Under [build], target = "out" is stored as build.target, while a top-level name stays plain
  // name.
  out->entries.emplace_back(section.empty() ? std::string(key) : section + "." + std::string(key),
                            std::move(value));
  return "";
}

}  // namespace

bool manifest_parse_text(const std::string& path, std::string_view text, Manifest* out,
                         std::string* err) {
  out->entries.clear();
  std::string section;  // empty: the top level
  size_t line_no = 0;
  size_t pos = 0;
  // After a final newline pos equals the text size, which gives one more, empty line. Empty text
  // also takes a single pass.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Trimming also drops a carriage return, so CRLF files parse like LF files.
    std::string_view t = trim(text.substr(pos, end - pos));
    ++line_no;
    pos = end + 1;
    std::string msg;
    if (t.empty() || t[0] == '#') {
    } else if (t[0] == '[') {
      if (t.back() != ']' || t.size() < 2) {
        msg = "malformed section header";
      } else {
        std::string_view name = t.substr(1, t.size() - 2);
        // Double brackets are reduced to single ones, so [[share.clients]] names the same section
        // as [share.clients].
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
          name = name.substr(1, name.size() - 2);
        section = name;
        if (!known_section(name))
          msg = "unknown section [" + section + "] (runtime, build and deps exist)";
      }
    } else if (section == "share" || section == "share.clients") {
    } else if (section == "deps") {
      msg = parse_dep_line(t, out);
    } else {
      msg = parse_value_line(t, section, out);
    }
    if (!msg.empty()) {
      *err = path + ":" + std::to_string(line_no) + ": " + msg;
      return false;
    }
    if (nl == std::string_view::npos) break;
  }
  return true;
}

Manifest manifest_parse(const std::string& path) {
  std::string text, err;
  if (!read_source(path, &text, &err)) fail(err);
  Manifest m;
  if (!manifest_parse_text(path, text, &m, &err)) fail(err);
  return m;
}

std::vector<std::string> dep_names(const Manifest& m) {
  static constexpr std::string_view pre = "deps.", suf = ".git";
  std::vector<std::string> names;
  // For deps.json.git the size is 13, and 13 - 5 - 4 leaves the 4 letters of json. The strict size
  // test keeps out deps.git, where prefix and suffix would share a dot.
  for (const auto& [key, value] : m.entries)
    if (key.size() > pre.size() + suf.size() && starts_with(key, pre) && ends_with(key, suf))
      names.emplace_back(key.substr(pre.size(), key.size() - pre.size() - suf.size()));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Parts that are not whole numbers are passed over and take no slot: 1.x.2 gives (1, 2, 0).
VerTriple ver_triple(std::string_view v) {
  uint64_t parts[3] = {0, 0, 0};
  int kept = 0;
  size_t pos = 0;
  while (kept < 3) {
    size_t dot = v.find('.', pos);
    std::string_view part = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    bool number = !part.empty();
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      uint64_t d = uint64_t(c - '0');
      // The limit is tested before multiplying, since unsigned overflow would wrap a huge number
      // to a small one. Once n is at the maximum, further digits keep it there.
      n = n > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max()
                                                              : n * 10 + d;
    }
    if (number) parts[kept++] = n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return VerTriple{parts[0], parts[1], parts[2]};
}

// Fields compare as numbers from the most significant down, so 0.9.5 is less than 0.10.0.
bool operator<(const VerTriple& a, const VerTriple& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

bool runtime_constraint_ok(const std::string& m, std::string_view c, std::string* err) {
  std::string_view t = trim(c);
  std::string_view required;
  if (starts_with(t, ">="))
    required = trim(t.substr(2));
  else if (!t.empty() && t[0] >= '0' && t[0] <= '9')
    required = t;
  else
    return true;
  // Equal versions pass. With toolchain 0.1.0, >=0.1 becomes (0, 1, 0) and is met, while 0.2 or
  // >=0.2 becomes (0, 2, 0) and fails.
  if (!(ver_triple(toolchain_version) < ver_triple(required))) return true;
  *err = m + ": project requires kestrune " + std::string(t) + ", but this toolchain is " +
         toolchain_version + " -- upgrade the toolchain";
  return false;
}

std::string resolve(const std::string& dir, const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  return join_path(dir, p);
}

}  // namespace Main
