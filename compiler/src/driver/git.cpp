// git.cpp — Spawning git, capturing its first output line, removing checkouts.
#include "driver/git.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "driver/deps.h"

extern char** environ;

namespace Main {

namespace {

// Variables that point git at a repository, index or object store other than
// the one a command names; inherited from a hook or script, they would make
// `git -C CHECKOUT checkout` act on the caller's repository.
constexpr std::string_view repo_vars[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_DIR",
    "GIT_GRAFT_FILE", "GIT_IMPLICIT_WORK_TREE", "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS", "GIT_OBJECT_DIRECTORY", "GIT_PREFIX",
    "GIT_REPLACE_REF_BASE", "GIT_SHALLOW_FILE", "GIT_WORK_TREE",
};

// Variables every git command gets from us, whatever the caller set: no
// prompt for credentials (a build never waits on a terminal), and only the
// transports a dependency URL may name (no `ext::` command, no `fd::` pipe).
constexpr const char* fixed_vars[] = {
    "GIT_TERMINAL_PROMPT=0",
    "GIT_ALLOW_PROTOCOL=file:git:ssh:http:https",
};

bool var_named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// True for an entry of the caller's environment that git does not inherit.
bool dropped_var(const char* entry) {
  std::string_view e(entry);
  for (std::string_view v : repo_vars)
    if (var_named(e, v)) return true;
  for (std::string_view f : fixed_vars)
    if (var_named(e, f.substr(0, f.find('=')))) return true;
  return false;
}

// Options before every command: neither hooks nor a file-system monitor run,
// whatever a checkout's own configuration says.
constexpr const char* safety_options[] = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};

// Exit status of git, or -1 when it could not be started. Standard input is
// /dev/null, standard output goes to out_fd (or /dev/null when negative),
// standard error to /dev/null.
int spawn_git(const std::vector<GitArg>& args, int out_fd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + std::size(safety_options) + 2);
  static char git_name[] = "git";
  argv.push_back(git_name);
  for (const char* o : safety_options) argv.push_back(const_cast<char*>(o));
  for (const GitArg& a : args) argv.push_back(const_cast<char*>(a.value.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!dropped_var(*e)) envp.push_back(*e);
  for (const char* f : fixed_vars) envp.push_back(const_cast<char*>(f));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = out_fd >= 0 ? posix_spawn_file_actions_adddup2(&fa, out_fd, 1)
                     : posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n' || c == '\v'; }

}  // namespace

GitArg git_word(const std::string& w) { return GitArg{w, w}; }
GitArg git_quoted(const std::string& s) { return GitArg{s, shell_quote(s)}; }
GitArg git_url(const std::string& url) { return GitArg{url, shell_quote(redact_url(url))}; }
GitArg git_end_of_options() { return GitArg{"--", ""}; }

std::string git_shown(const std::vector<GitArg>& args) {
  std::string s = "git";
  for (const GitArg& a : args)
    if (!a.shown.empty()) s += " " + a.shown;
  return s + " >/dev/null 2>&1";
}

bool git_run(const std::vector<GitArg>& args) { return spawn_git(args, -1) == 0; }

bool git_output(const std::vector<GitArg>& args, std::string* out) {
  // mkostemps creates the file with O_EXCL and mode 0600. A TMPDIR that
  // cannot take it falls back to /tmp rather than failing the read.
  const char* t = getenv("TMPDIR");
  std::string tmpl;
  int fd = -1;
  for (const char* dir : {t && *t ? t : "/tmp", "/tmp"}) {
    tmpl = std::string(dir) + "/ks-gitXXXXXX.out";
    fd = mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd >= 0) break;
  }
  if (fd < 0) return false;
  int status = spawn_git(args, fd);
  std::string text;
  if (status == 0 && lseek(fd, 0, SEEK_SET) == 0) {
    char buf[4096];
    while (text.size() < git_output_limit) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    if (text.size() > git_output_limit) text.resize(git_output_limit);
  }
  close(fd);
  unlink(tmpl.c_str());
  if (status != 0) return false;
  *out = std::move(text);
  return true;
}

bool git_read(const std::vector<GitArg>& args, std::string* out) {
  std::string text;
  if (!git_output(args, &text)) return false;
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b == e) return false;
  *out = text.substr(b, e - b);
  return true;
}

bool git_available() { return spawn_git({git_word("--version")}, -1) == 0; }

static int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // FTW_PHYS: links are reported as links and removed as such, never entered.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace Main
