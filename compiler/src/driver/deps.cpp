// deps.cpp — Resolving dependencies: names, pins, checkouts, the lock file.
#include "driver/deps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/app.h"
#include "driver/git.h"

namespace Main {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n' || c == '\v'; }

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Control bytes of a value the user wrote, shown as \xNN in our own messages.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Built by appends: operator+ on a literal trips a false -Wrestrict in g++ 12.
std::string tick(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

[[noreturn]] void dep_fail(const std::string& m, const std::string& msg) {
  fail(m + ": error " + dep_fail_code + ": " + msg);
}

enum class Kind { missing, dir, link, other };

Kind kind_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return S_ISDIR(st.st_mode) ? Kind::dir : Kind::other;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The commit a checkout's own .git directory names for HEAD, when it says so
// plainly: a detached HEAD, or a symbolic HEAD whose branch is a loose ref.
// `outside`: the file that would say (its path in *out) is a link that leads
// out of the checkout, which no clone makes; neither we nor git read it.
enum class Head { found, not_checkout, ask_git, outside };

// Reads the file P of checkout C; false when it cannot be read, or when it
// leads out of C (then `outside` is set).
bool read_in_checkout(const std::string& c, const std::string& p, std::string* text, bool* outside) {
  if (leads_outside(c, p)) {
    *outside = true;
    return false;
  }
  std::string err;
  return read_source(p, text, &err);
}

Head head_from_files(const std::string& c, std::string* out) {
  const std::string git_dir = c + "/.git";
  // Only a .git directory of the checkout's own is read or handed to git:
  // without one git would find an enclosing repository, and a `gitdir:` file
  // or a link would point it at another one.
  if (kind_of(git_dir) != Kind::dir) return Head::not_checkout;
  std::string text;
  bool outside = false;
  const std::string head_file = git_dir + "/HEAD";
  if (!read_in_checkout(c, head_file, &text, &outside)) {
    if (!outside) return Head::ask_git;
    *out = head_file;
    return Head::outside;
  }
  std::string_view head = trim(text);
  if (commit_id_ok(head)) {
    *out = head;
    return Head::found;
  }
  constexpr std::string_view ref_prefix = "ref: ";
  if (head.compare(0, ref_prefix.size(), ref_prefix) != 0) return Head::ask_git;
  std::string_view ref = trim(head.substr(ref_prefix.size()));
  if (ref.compare(0, 5, "refs/") != 0 || ref.find("..") != std::string_view::npos) return Head::ask_git;
  for (char ch : ref)
    if (static_cast<unsigned char>(ch) < 0x21 || ch == 0x7f || ch == '\\') return Head::ask_git;
  const std::string ref_file = git_dir + "/" + std::string(ref);
  if (!read_in_checkout(c, ref_file, &text, &outside)) {
    if (!outside) return Head::ask_git;
    *out = ref_file;
    return Head::outside;
  }
  std::string_view id = trim(text);
  if (!commit_id_ok(id)) return Head::ask_git;
  *out = id;
  return Head::found;
}

// The options that run git in checkout C and nowhere else: the repository is
// C/.git and the working tree C itself, whatever C/.git/config says
// (core.worktree) and whatever lies around C; no submodule is entered.
std::vector<GitArg> in_checkout(const std::string& c) {
  return {git_word("-C"), git_quoted(c), git_word("--git-dir=.git"), git_word("--work-tree=."),
          git_word("-c"), git_word("submodule.recurse=false")};
}

// The filter drivers a checkout's own configuration (.git/config and what
// it includes) defines, from the keys "filter.NAME.KEY" that git lists;
// false when one cannot be switched off by name on git's command line.
bool local_filters(const std::string& listing, std::vector<std::string>* names) {
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    std::string key = listing.substr(pos, nl - pos);
    pos = nl + 1;
    constexpr std::string_view prefix = "filter.";
    size_t dot = key.rfind('.');
    if (key.compare(0, prefix.size(), prefix) != 0 || dot < prefix.size()) continue;
    std::string name = key.substr(prefix.size(), dot - prefix.size());
    for (char ch : name)
      if (ch == '=' || static_cast<unsigned char>(ch) < 0x20) return false;
    bool seen = false;
    for (const std::string& n : *names) seen = seen || n == name;
    if (!seen) names->push_back(name);
  }
  return true;
}

// The state of one resolve_deps run.
struct Resolver {
  bool update;
  std::string dir, m;  // project directory and manifest path
  const Manifest* manifest;
  Pins pins;
  bool changed = false;
  bool git_checked = false;

  std::string checkout(const std::string& name) const { return join_path(join_path(dir, ".ks-deps"), name); }

  // Before the first git command of the run.
  void need_git() {
    if (git_checked) return;
    if (!git_available()) dep_fail(m, "[deps] present but no `git` binary on PATH");
    git_checked = true;
  }

  // The checkout's current commit, or false.
  bool head(const std::string& name, const std::string& c, std::string* out) {
    Head h = head_from_files(c, out);
    if (h == Head::outside) dep_fail(m, "dependency " + tick(name) + ": " + outside_link_text(*out, c));
    if (h != Head::ask_git) return h == Head::found;
    need_git();
    std::vector<GitArg> args = in_checkout(c);
    args.push_back(git_word("rev-parse"));
    args.push_back(git_word("HEAD"));
    return git_read(args, out);
  }

  void fetch(const std::string& name, const std::string& url, const std::string& c) {
    need_git();
    const std::string deps_dir = join_path(dir, ".ks-deps");
    if (kind_of(deps_dir) == Kind::missing && mkdir(deps_dir.c_str(), 0755) != 0)
      fail(deps_dir + ": " + strerror(errno));
    std::vector<GitArg> args = {git_word("clone"), git_end_of_options(), git_url(url), git_quoted(c)};
    if (!git_run(args)) dep_fail(m, "dependency " + tick(name) + ": fetch failed (" + git_shown(args) + ")");
  }

  // "--" after the revision: it is a commit, never a path. The revision itself
  // was refused earlier when it starts with "-".
  // Selects REV in C. A checkout this run did not fetch may carry filter
  // drivers in its own configuration, which a checkout would run: each one
  // is switched off by name first.
  bool select(const std::string& name, const std::string& c, const std::string& rev, bool fetched) {
    need_git();
    std::vector<GitArg> args = in_checkout(c);
    if (!fetched) {
      std::vector<GitArg> list = in_checkout(c);
      for (const char* w : {"config", "--local", "--includes", "--name-only", "--get-regexp", "^filter\\."})
        list.push_back(git_word(w));
      std::string listing;
      std::vector<std::string> filters;
      git_output(list, &listing);  // status 1: no such key
      if (!local_filters(listing, &filters))
        dep_fail(m, "dependency " + tick(name) + ": .ks-deps/" + name +
                        "/.git/config names a filter driver that cannot be switched off; remove .ks-deps/" + name);
      for (const std::string& f : filters)
        for (const char* k : {".smudge=", ".clean=", ".process=", ".required=false"}) {
          args.push_back(git_word("-c"));
          args.push_back(git_word("filter." + f + k));
        }
    }
    for (GitArg a : {git_word("checkout"), git_word("-q"), git_quoted(rev), git_end_of_options()})
      args.push_back(std::move(a));
    return git_run(args);
  }

  [[noreturn]] void not_checkout(const std::string& name) {
    dep_fail(m, "dependency " + tick(name) + ": .ks-deps/" + name + " is not a git checkout; remove it");
  }

  // An existing checkout is used only when it is a directory of .ks-deps
  // (not a link) whose .git is a directory inside it; anything else is
  // refused before git could run there.
  void check_checkout(const std::string& name, const std::string& c) {
    Kind k = kind_of(c);
    if (k == Kind::link)
      dep_fail(m, "dependency " + tick(name) + ": .ks-deps/" + name +
                      " is a symbolic link; a checkout must be a directory inside .ks-deps — remove it");
    if (k != Kind::dir) not_checkout(name);
    switch (kind_of(c + "/.git")) {
      case Kind::dir:
        return;
      case Kind::missing:
        not_checkout(name);  // git -C would act on an enclosing repository
      case Kind::link:
      case Kind::other:
        dep_fail(m, "dependency " + tick(name) + ": .ks-deps/" + name +
                        "/.git is not a directory inside the checkout (a link or a `gitdir:` file points git "
                        "at another repository); remove .ks-deps/" +
                        name);
    }
  }

  void check_pin(const std::string& name, const std::string& pin) {
    if (!commit_id_ok(pin))
      dep_fail(m, "dependency " + tick(name) + ": ks.lock pins " + tick(shown(pin)) +
                      ", which is not a commit id (40 or 64 lowercase hexadecimal digits); run "
                      "`ksc --update-deps`");
  }

  Dep resolve_one(const std::string& name);
  void check_dep_shape(const std::string& name, const std::string& c);
};

Dep Resolver::resolve_one(const std::string& name) {
  const std::string c = checkout(name);
  if (is_dir(join_path(dir, name)))
    fail(m + ": error " + dep_collision_code + ": dependency " + tick(name) +
         " collides with the local module directory " + tick(name + "/"));
  const std::string& url = *manifest->get("deps." + name + ".git");
  const std::string& rev = *manifest->get("deps." + name + ".rev");
  // A link is refused before an update could remove it, too: the entry is
  // not the checkout this build made.
  if (kind_of(c) == Kind::link) check_checkout(name, c);
  if (update && kind_of(c) != Kind::missing) remove_tree(c);
  bool e = kind_of(c) != Kind::missing;
  if (e) check_checkout(name, c);
  auto pin = pins.find(name);
  if (pin != pins.end()) {
    const std::string p = pin->second;
    if (e) {
      std::string h;
      if (!head(name, c, &h)) not_checkout(name);
      if (h != p)
        dep_fail(m, "dependency " + tick(name) + ": lock drift — ks.lock pins " + p + " but .ks-deps has " +
                        h + " (a moved `rev`?); run `ksc --update-deps` or remove .ks-deps/" + name);
    } else {
      fetch(name, url, c);
      if (!select(name, c, p, true))
        dep_fail(m, "dependency " + tick(name) + ": locked commit " + p +
                        " is not in the remote — the history moved; run `ksc --update-deps` if that is "
                        "intended");
    }
  } else {
    if (!e) fetch(name, url, c);
    if (!select(name, c, rev, !e))
      dep_fail(m, "dependency " + tick(name) + ": rev " + tick(rev) + " not found in " + redact_url(url));
    std::string h;
    if (!head(name, c, &h)) dep_fail(m, "dependency " + tick(name) + ": cannot read the checkout's HEAD");
    pins[name] = h;
    changed = true;
  }
  check_dep_shape(name, c);
  return Dep{name, c};
}

void Resolver::check_dep_shape(const std::string& name, const std::string& c) {
  const std::string toml = join_path(c, "ks.toml");
  if (leads_outside(c, toml)) dep_fail(m, "dependency " + tick(name) + ": " + outside_link_text(toml, c));
  if (!exists(toml))
    dep_fail(m, "dependency " + tick(name) + " is not a kestrune project (no ks.toml at its root)");
  Manifest dm = manifest_parse(toml);
  if (!dm.has("name")) dep_fail(m, "dependency " + tick(name) + ": its ks.toml declares no `name`");
  if (!dep_names(dm).empty())
    dep_fail(m, "dependency " + tick(name) +
                    " declares its own [deps] — transitive dependencies are not supported (flat-only)");
}

}  // namespace

bool dep_name_ok(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool commit_id_ok(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (char c : id)
    if (!is_hex_lower(c)) return false;
  return true;
}

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The length of a leading "NAME" of scheme characters that `sep` follows
// ("https" of "https://...", "ext" of "ext::..."), or 0.
size_t scheme_before(std::string_view url, std::string_view sep) {
  size_t at = url.find(sep);
  if (at == std::string_view::npos || at == 0) return 0;
  for (size_t i = 0; i < at; ++i)
    if (!scheme_char(url[i])) return 0;
  return at;
}

// Every value of the query in S (from its "?" to a "#" or the end) as "***".
std::string redact_query(std::string_view s) {
  size_t q = s.find('?');
  if (q == std::string_view::npos) return std::string(s);
  size_t end = s.find('#', q);
  if (end == std::string_view::npos) end = s.size();
  std::string out(s.substr(0, q + 1));
  size_t p = q + 1;
  while (p <= end) {
    size_t amp = s.find('&', p);
    if (amp == std::string_view::npos || amp > end) amp = end;
    std::string_view param = s.substr(p, amp - p);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos)
      out += std::string(param.substr(0, eq + 1)) + "***";
    else if (!param.empty())
      out += "***";
    if (amp < end) out += '&';
    p = amp + 1;
  }
  out += s.substr(end);
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  if (size_t sl = scheme_before(url, "://")) {
    size_t start = sl + 3;
    // The user-information ends at the last "@" of the authority. Without one
    // there, an "@" further on may still end it: a password that holds a raw
    // "/", "?" or "#" cuts the authority short. Everything before the last
    // "@" is hidden then (more than needed when a path holds the "@").
    size_t auth_end = url.find_first_of("/?#", start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    size_t at = std::string_view::npos;
    for (size_t i = start; i < auth_end; ++i)
      if (url[i] == '@') at = i;
    if (at == std::string_view::npos) {
      size_t last = url.rfind('@');
      if (last != std::string_view::npos && last >= start) at = last;
    }
    if (at == std::string_view::npos) return std::string(url.substr(0, start)) + redact_query(url.substr(start));
    return std::string(url.substr(0, start)) + "***" + redact_query(url.substr(at));
  }
  // The scp form [USER[:PASSWORD]@]HOST:PATH (a ":" before any "/"): a
  // password is hidden with its user name, up to the last "@".
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
    return std::string(url);
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || url.substr(0, at).find(':') == std::string_view::npos)
    return std::string(url);
  return "***" + std::string(url.substr(at));
}

bool url_transport_ok(std::string_view url, std::string* transport) {
  // TRANSPORT::ADDRESS hands the address to a remote helper (`ext::` runs a
  // command, `fd::` talks over a descriptor): never a repository URL here.
  if (size_t n = scheme_before(url, "::"); n && url.find(':') == n) {
    *transport = url.substr(0, n);
    return false;
  }
  if (size_t n = scheme_before(url, "://"); n && url.find(':') == n) {
    std::string_view scheme = url.substr(0, n);
    for (std::string_view ok : {"file", "git", "ssh", "http", "https", "git+ssh", "ssh+git"})
      if (scheme == ok) return true;
    *transport = scheme;
    return false;
  }
  return true;  // a local path (file) or the scp form (ssh)
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool read_lock(const std::string& path, Pins* out, std::string* err) {
  out->clear();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string text;
  if (!read_source(path, &text, err)) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    (*out)[std::string(line.substr(0, sp))] = std::string(trim(line.substr(sp + 1)));
  }
  return true;
}

std::string lock_text(const Pins& pins) {
  std::string s = "# ks.lock — written by ksc; pins [deps] revs to commit SHAs. Do not edit.\n";
  for (const auto& [name, id] : pins) s += name + " " + id + "\n";
  return s;
}

bool write_lock(const std::string& path, const Pins& pins, std::string* err) {
  std::string text = lock_text(pins);
  return replace_file(path, {text}, 0666, err, Durability::Synced);
}

DepList resolve_deps(bool update, const std::string& dir, const std::string& m_path, const Manifest& m) {
  std::vector<std::string> names = dep_names(m);
  if (names.empty()) return {};
  // Every value that names a directory or reaches git is checked before
  // anything runs.
  for (const std::string& n : names) {
    if (!dep_name_ok(n))
      dep_fail(m_path, "dependency name " + tick(shown(n)) +
                           " is not one plain directory name (no `/`, blanks or control characters; "
                           "not `.` or `..`)");
    const std::string& url = *m.get("deps." + n + ".git");
    const std::string& rev = *m.get("deps." + n + ".rev");
    if (url[0] == '-')
      dep_fail(m_path, "dependency " + tick(n) + ": git URL " + tick(shown(redact_url(url))) +
                           " starts with `-`, which git would take for an option");
    if (rev[0] == '-')
      dep_fail(m_path, "dependency " + tick(n) + ": rev " + tick(shown(rev)) +
                           " starts with `-`, which git would take for an option");
    if (url.find('\0') != std::string::npos || rev.find('\0') != std::string::npos)
      dep_fail(m_path, "dependency " + tick(n) + ": its git URL or rev holds a NUL byte");
    std::string transport;
    if (!url_transport_ok(url, &transport))
      dep_fail(m_path, "dependency " + tick(n) + ": git URL " + tick(shown(redact_url(url))) +
                           " names the transport " + tick(shown(transport)) +
                           "; only file, git, ssh, http and https are allowed");
  }
  Resolver r;
  r.update = update;
  r.dir = dir;
  r.m = m_path;
  r.manifest = &m;
  const std::string deps_dir = join_path(dir, ".ks-deps");
  // A link could take checkouts, and their removal by --update-deps, out of
  // the project. A missing directory is made before the first fetch.
  switch (kind_of(deps_dir)) {
    case Kind::missing:
    case Kind::dir:
      break;
    case Kind::link:
      dep_fail(m_path, ".ks-deps is a symbolic link; checkouts must stay inside the project — remove it");
    case Kind::other:
      dep_fail(m_path, ".ks-deps is not a directory; remove it");
  }
  const std::string lock = join_path(dir, "ks.lock");
  if (leads_outside(dir, lock)) fail(outside_link_text(lock, dir));
  if (!update) {
    std::string err;
    if (!read_lock(lock, &r.pins, &err)) fail(err);
    // Pins reach git as revisions: all of them are checked before any runs.
    for (const std::string& n : names) {
      auto pin = r.pins.find(n);
      if (pin != r.pins.end()) r.check_pin(n, pin->second);
    }
  }
  r.changed = update;
  DepList out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(r.resolve_one(n));
  if (r.changed) {
    std::string err;
    if (!write_lock(lock, r.pins, &err)) fail(err);
  }
  return out;
}

}  // namespace Main
