// git.h — Running git for the dependency resolver, private to the driver.
// Commands run from an argument vector through posix_spawnp (no shell) with
// standard input from /dev/null, standard output and error discarded or
// captured, and the caller's repository variables removed from git's
// environment. Every command runs with hooks and the file-system monitor
// switched off (`-c core.hooksPath=/dev/null -c core.fsmonitor=false` before
// its arguments), GIT_TERMINAL_PROMPT=0 and a GIT_ALLOW_PROTOCOL of file, git,
// ssh, http and https: what a checkout's own configuration or a URL asks for
// cannot run a program. The text a failure message shows for a command is the
// shell form "git ARGS >/dev/null 2>&1" with every argument single-quoted and
// URLs redacted (the fixed options are not shown).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Main {

// One argument of a git command: `shown` is its text in messages (quoted,
// redacted), `value` what git receives. A bare `--` that ends git's options
// has an empty `shown`, so messages keep the plain command form.
struct GitArg {
  std::string value;
  std::string shown;
};
GitArg git_word(const std::string& w);        // a fixed word: shown as is
GitArg git_quoted(const std::string& s);      // a path or revision: shown quoted
GitArg git_url(const std::string& url);       // a URL: shown quoted and redacted
GitArg git_end_of_options();                  // "--", not shown

// The command as messages show it: "git " + shown arguments + " >/dev/null 2>&1".
std::string git_shown(const std::vector<GitArg>& args);
// Runs git; true when it exited with status 0. Output and errors are discarded.
bool git_run(const std::vector<GitArg>& args);
// Runs git with standard output into a fresh temporary file (created
// exclusively, mode 0600, in $TMPDIR, else /tmp; removed afterwards); its
// first git_output_limit bytes when git exited with 0.
inline constexpr size_t git_output_limit = size_t(1) << 16;
bool git_output(const std::vector<GitArg>& args, std::string* out);
// The first line of git_output, trimmed, when git printed something.
bool git_read(const std::vector<GitArg>& args, std::string* out);
// True when `git --version` runs and exits with 0.
bool git_available();

// Removes a file or tree without following symbolic links: a link is removed
// itself, never what it points to. Failures are ignored.
void remove_tree(const std::string& path);

}  // namespace Main
