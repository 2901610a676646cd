// discover.h — Finding and reading the sources of one compile, and the module of
// each file. A path is a single file of any name or a directory tree of .ks
// files; paths are kept exactly as built here (never normalised), since every
// phase, diagnostic and module computation keys on the same text. Failures of
// the environment end the process with one "ksc:" line and status 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "diag/diag.h"

namespace Main {

struct SourceFile {
  std::string path;  // as every phase knows the file
  std::string text;  // the file's bytes, unchanged
};
using FileList = std::vector<SourceFile>;

// A dependency checkout: its name and directory (sorted by name).
struct Dep {
  std::string name;
  std::string dir;
};
using DepList = std::vector<Dep>;

// Prints "ksc: MSG\n" to standard error and exits with status 2.
[[noreturn]] void fail(const std::string& msg);

// The file's whole content into *out; false with the system's error text
// ("PATH: reason") in *err.
bool read_source(const std::string& path, std::string* out, std::string* err);
// True for entries skipped at every depth: dot-names, target, data, node_modules.
bool skip_name(const std::string& name);
// a + "/" + b, without doubling a trailing "/" of a.
std::string join_path(const std::string& a, const std::string& b);
// Paths of every .ks file below root, sorted by relative path as bytes.
// Symbolic links are followed; a directory already on the current walk
// (same device and inode) is skipped, so link cycles end. Under a project
// root (one that holds a ks.toml: a project or a dependency checkout) a link
// is followed only when its target lies inside the root: any other ends the
// process with outside_link_text, and nothing is read through it.
std::vector<std::string> discover_dir(const std::string& root);
// True when PATH exists and, with every link resolved, lies outside the tree
// ROOT (also resolved).
bool leads_outside(const std::string& root, const std::string& path);
// "LINK: symbolic link leads outside TREE; nothing is read through it".
std::string outside_link_text(const std::string& link, const std::string& tree);
// The source paths of a path, or false with "no such file or directory: PATH".
bool discover_files(const std::string& path, std::vector<std::string>* out, std::string* err);
// Discovery and reading; exits with status 2 on any failure.
FileList discover_and_read(const std::string& path);
// The most bytes one discover_and_read may return, 0 (the start) for no
// bound. A process that chose its thread's stack after seeing only sources
// this small sets it before the run: a larger read means a file grew since,
// and the read fails ("PATH: changed while ksc read it") instead of
// compiling input that stack was not sized for.
void set_source_limit(size_t bytes);
// The lookup over a file list (a later pair of one path wins). The returned
// function points into the list's texts: the list must outlive it.
Diag::SourceLookup build_lookup(const FileList& files);

// "." for the root directory (and for every file in single-file mode),
// else the file's directory relative to the root, e.g. "a/b".
std::string module_of_file(const std::string& root, const std::string& file);
// As module_of_file, with files inside a dependency checkout named from the
// dependency: "N" or "N/sub".
std::string module_of_multi(const std::string& root, const DepList& deps, const std::string& file);
// True when the file lies outside every dependency checkout.
bool entry_ok(const DepList& deps, const std::string& file);

using ModuleFn = std::function<std::string(const std::string&)>;
// module_of_multi bound to one run's root and dependencies (the root's kind is
// examined once).
ModuleFn module_fn(const std::string& root, const DepList& deps);

}  // namespace Main
