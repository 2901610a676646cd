// deps.h — Dependencies of a project: checkouts of git repositories under
// DIR/.ks-deps, pinned by commit in DIR/ks.lock, each itself a project without
// dependencies of its own.
//
// git runs from an argument vector (posix_spawnp, no shell), with the
// repository variables of the caller's environment (GIT_DIR, GIT_WORK_TREE,
// ...) removed and, in a checkout, the repository and working tree named
// explicitly, so that no command reaches another repository; hooks and the
// file-system monitor never run (git.h). Values that git could take for
// options, and URLs of other transports than file, git, ssh, http and https,
// are refused before it runs. An existing checkout is used only when it is a
// directory of .ks-deps (never a link) whose .git is a directory inside it;
// a checkout's ks.toml, and the project's ks.lock, are not read through a
// link that leaves their tree. A checkout's commit is
// read from its .git directory when that is plain (a detached or loose-ref
// HEAD), so a project whose dependencies are all pinned and in place builds
// without running git at all; git is asked, and its presence checked, only
// when something must be fetched, selected or read that the files do not tell.
// Every failure is one "ksc:" line and status 2, before anything is compiled.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "driver/discover.h"
#include "driver/manifest.h"

namespace Main {

// The codes of the dependency failure lines (not diagnostics: each stands in
// the one "ksc:" line that ends the run).
// KS-E106: a dependency cannot be fetched, selected, pinned or used.
//   [deps] lib = { git = "/nowhere", rev = "v1" }
//   -> ksc: ./ks.toml: error KS-E106: dependency `lib`: fetch failed (git clone ...)
inline constexpr const char* dep_fail_code = "KS-E106";
// KS-E107: a dependency named like one of the project's own module directories.
//   [deps] util = { ... }  with a directory util/ in the project
//   -> ksc: ./ks.toml: error KS-E107: dependency `util` collides with the local module directory `util/`
inline constexpr const char* dep_collision_code = "KS-E107";

// Pins of ks.lock: one commit id per dependency name.
using Pins = std::map<std::string, std::string>;

// The pins of a lock file; a missing file gives none. False with the system's
// error text in *err when an existing file cannot be read.
bool read_lock(const std::string& path, Pins* out, std::string* err);
// The lock file's text: the header line, then "NAME COMMIT" lines in name order.
std::string lock_text(const Pins& pins);
// Replaces the lock file (temporary file, fsync, rename); false with the
// system's error text in *err.
bool write_lock(const std::string& path, const Pins& pins, std::string* err);

// True when NAME is one plain directory entry: not empty, "." or "..", and
// without "/", blanks or control bytes (which would let a checkout escape
// .ks-deps, or corrupt ks.lock).
bool dep_name_ok(std::string_view name);
// A full commit id: 40 or 64 lowercase hexadecimal digits.
bool commit_id_ok(std::string_view id);
// The URL as messages show it: the user-information (https://user:token@host,
// also when the password holds a raw "/", "?" or "#") and the password of the
// scp form (user:pw@host:path) shown as "***" with their user name, and every
// query value (?access_token=...) as "***".
std::string redact_url(std::string_view url);
// True when git would reach the URL through file, git, ssh, http or https (a
// local path and the scp form included); else false with the transport it
// names in *transport (a TRANSPORT::ADDRESS remote helper such as `ext::` or
// `fd::`, or another URL scheme).
bool url_transport_ok(std::string_view url, std::string* transport);
// The text quoted for a shell: in single quotes, an inner quote as '\''.
std::string shell_quote(std::string_view s);

// Fetches, selects and pins every dependency of manifest M (path m_path) of
// project DIR; with `update`, every checkout is fetched afresh and the lock
// rewritten. Returns (name, checkout directory) in name order; ends the process
// with status 2 on failure.
DepList resolve_deps(bool update, const std::string& dir, const std::string& m_path,
                     const Manifest& m);

}  // namespace Main
