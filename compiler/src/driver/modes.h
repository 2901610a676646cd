// modes.h — The ksc driver: peels -D build flags, picks a mode from the
// remaining arguments, runs that mode's prefix of the compile road (road.h)
// and ends every mode in finish(). Each mode is one function so a later phase
// adds its call in one place. Discovery and reading live in discover.h; the
// process set-up (standard streams, SIGPIPE, the big stack) in ksc's main.
#pragma once

#include <string>
#include <vector>

#include "diag/diag.h"
#include "driver/discover.h"
#include "driver/road.h"

namespace Main {

inline constexpr const char* version = "0.1.0";

// Runs one mode over the process arguments (without the program name) and
// returns the exit status; environment failures exit with 2 directly.
int entry(const std::vector<std::string>& args);
// Removes every "-D NAME" pair and adds NAME to the lexer's build flags;
// exits with 2 when a -D has no usable name.
std::vector<std::string> peel_defines(std::vector<std::string> args);
// Renders the diagnostics to standard error and returns the collector's exit
// status (0 or 1); 2 after a failed write of standard output or error.
int finish(const Diag::Collector& diag, const Diag::SourceLookup& lookup);
// Writes bytes to standard output (the dumps); failures surface in finish().
void write_out(const std::string& text);

// The modes.
int check_only(const std::string& path);
int dump_tokens(const std::string& path);
int dump_ast(const std::string& path);
int dump_owner(const std::string& path);
int dump_gc(const std::string& path);
int dump_bc(const std::string& path);
int emit_mode(const std::string& path, const std::string& out);
// Refuses an --emit output of PATH that replacing would destroy: anything but
// a regular file, one of the sources, or PATH's manifest or lock file; one
// "ksc:" line and status 2.
void check_emit_output(const std::string& out, const std::string& path, const FileList& sources);
// Writes the image atomically (a temporary file beside OUT, then a rename); on
// failure prints one "ksc: OUT: reason" line and exits with 2, leaving no file.
void write_file(const std::string& out, const std::string& bytes);
// `ksc build DIR -o APP [--runtime RT]` (runtime null: the default one).
int build_mode(const std::string& dir, const std::string& app, const std::string* runtime);
// `ksc DIR` on a project, and `ksc --update-deps DIR` (update_deps set).
int project_build(const std::string& dir, bool update_deps);

}  // namespace Main
