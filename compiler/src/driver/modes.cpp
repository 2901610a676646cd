// modes.cpp — The modes of ksc, the usage text, the dispatch over the
// arguments and finish(): each mode reads its path, runs its prefix of the
// road (road.h) and ends in finish().
#include "driver/modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disasm/disasm.h"
#include "driver/app.h"
#include "driver/road.h"
#include "dump/dump.h"
#include "gcinfer/gcinfer.h"
#include "lexer/lexer.h"

namespace Main {

namespace {

// Maps the command line of the compiler to one mode and runs it: a check, a dump, an image written
// to disk or a project build. entry first strips the build flags through peel_defines, then picks
// the mode by the number of remaining arguments and their fixed words. The check, dump and emit
// modes load the sources, gather diagnostics in a collector, write any result, and pass the
// collector to finish. finish flushes standard output, prints the diagnostics to standard error
// and yields the exit status, so results have to be written before it runs.
const char* const usage_text =
    "usage: ksc <path>\n"
    "usage: ksc <dir>              (builds when <dir>/ks.toml exists)\n"
    "usage: ksc --emit <path> -o <out.ksb>\n"
    "usage: ksc build <dir> -o <app> [--runtime <path>]\n"
    "usage: ksc version\n"
    "usage: ksc --update-deps <dir>  (re-fetch [deps] at their manifest revs, rewrite ks.lock)\n"
    "usage: ksc --dump-tokens <path>\n"
    "usage: ksc --dump-ast <path>\n"
    "usage: ksc --dump-owner <path>\n"
    "usage: ksc --dump-gc <path>\n"
    "usage: ksc --dump-bc <path>\n"
    "\n"
    "Compiles kestrune (.ks) source. <path> is a single .ks file or a\n"
    "directory: a directory is discovered recursively for every .ks file\n"
    "under it (dot-prefixed entries and target/data/node_modules are\n"
    "skipped, same as `ks run`), sorted by path so discovery order is\n"
    "deterministic. Multiple discovered files compile as one program —\n"
    "declarations in one file are visible to bodies in another.\n"
    "\n"
    "With no flag, <path> is fully compiled (lexed, parsed, typechecked,\n"
    "ownership-checked) and nothing is printed on success; diagnostics,\n"
    "if any, print to stderr. One exception: a directory containing a\n"
    "ks.toml manifest is BUILT instead — `ksc .` inside a project (or\n"
    "`ksc path/to/project` from anywhere) reads the manifest's `name` plus\n"
    "the optional [build] runtime/target keys (paths relative to the\n"
    "manifest) and produces <target>/<name> exactly as `ksc build` would.\n"
    "\n"
    "--dump-tokens prints one line per lexed token to stdout, in source\n"
    "order (\"LINE:COL KIND\" or \"LINE:COL KIND(payload)\"), ending with\n"
    "EOF; lexing diagnostics, if any, print to stderr.\n"
    "\n"
    "--dump-ast prints the declaration- and body-level AST as an indented\n"
    "tree to stdout (class/type/interface/fn declarations, with real\n"
    "statement/expression parsing inside method and free-fn bodies);\n"
    "parsing diagnostics, if any, print to stderr.\n"
    "\n"
    "--dump-owner runs the lexer, parser, typechecker and ownership pass,\n"
    "then prints the ownership pass's four emitter tables to stdout in\n"
    "source order (moves, scope-end drops, @gc rc sites, residual borrow\n"
    "sites — see compiler/src/dump for the format); lexing, parsing,\n"
    "type and ownership (KS-E3xx) diagnostics print to stderr.\n"
    "\n"
    "--emit runs the whole pipeline and writes the `.ksb` v1 image named\n"
    "by -o (docs/image-format.md). Every discovered file\n"
    "contributes to one image; the entry point is the zero-argument free\n"
    "fn `main`, if the program declares one. Nothing is written when any\n"
    "diagnostic is an error — bytecode for a program that does not compile\n"
    "is never produced.\n"
    "\n"
    "--dump-bc emits the same image and prints its disassembly to stdout\n"
    "(compiler/src/disasm). Unlike the other dumps it prints nothing\n"
    "when the compile is not clean: a disassembly of a program that failed\n"
    "to compile would be describing bytecode nobody may run.\n"
    "\n"
    "build compiles <dir> like --emit, then produces one self-contained\n"
    "executable at -o: the ksvm runtime binary (--runtime <path>; else\n"
    "$KS_RUNTIME, a `ksvm` beside this `ksc`, or runtime/ksvm relative to\n"
    "the current directory) with the\n"
    "compiled .ksb image and a fixed-size trailer appended, so the result\n"
    "runs standalone with no separate .ksb file or argument (ksvm finds the\n"
    "embedded image via /proc/self/exe -- see docs/image-format.md's\n"
    "\"single-binary trailer\" section). Nothing is written when the compile\n"
    "has diagnostics, when the program declares no zero-argument free fn\n"
    "named `main`, or when the runtime binary cannot be found.\n"
    "\n"
    "For a directory (or otherwise multi-file) path, every --dump-* flag\n"
    "prints each file's own dump in turn, separated by a header line — see\n"
    "compiler/src/dump's file_header doc comment.\n"
    "\n"
    "Exit codes: 0 clean, 1 diagnostics reported, 2 usage/IO failure.\n";

// Returns the status instead of exiting, so entry can end any unmatched case with it. The text
// goes to standard error, which keeps it out of piped output.
int usage() {
  fputs(usage_text, stderr);
  fflush(stderr);
  return 2;
}

// The second stat reuses st, since only its success matters. A path that does not exist gives
// false, so entry then treats it as a plain source path.
bool is_project_dir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return stat(join_path(path, "ks.toml").c_str(), &st) == 0;
}

// Status 2 with a "ksc:" line when standard output could not be written; a
// closed pipe shows up here as EPIPE (SIGPIPE is ignored).
bool stdout_ok() {
  // The flush forces out buffered bytes, so a full disk or closed pipe shows up here at the
  // latest. ferror also catches an earlier write that failed although this last flush succeeded.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    // Saved at once, because the string work below may change errno.
    int e = errno;
    std::string msg = "cannot write standard output: ";
    // errno can be 0 when only the stream's error flag is set; EIO then stands in, so the message
    // does not report success as the reason.
    msg += strerror(e ? e : EIO);
    msg = "ksc: " + msg + "\n";
    fwrite(msg.data(), 1, msg.size(), stderr);
    fflush(stderr);
    return false;
  }
  return true;
}

// Release builds leave a finished run's structures to the end of the
// process, which takes the memory back at once, where freeing it piece by
// piece costs time. The sanitizer tree frees everything, so its leak check
// still sees real leaks.
template <class T>
void leave_to_exit(T& v) {
#ifdef __SANITIZE_ADDRESS__
  (void)v;
#else
  // The heap object is never deleted on purpose, and the caller's destructor runs on a moved-from
  // value. The call therefore has to be the last use of v.
  new T(std::move(v));
#endif
}

}  // namespace

// The result of fwrite is not checked here because the stream keeps its error flag, which
// stdout_ok reads later.
void write_out(const std::string& text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), stdout);
}

int finish(const Diag::Collector& diag, const Diag::SourceLookup& lookup) {
  // A failed write of the output outranks the diagnostics: the run ends with 2 and they are not
  // rendered.
  if (!stdout_ok()) return 2;
  std::vector<Diag::Diagnostic> reported = diag.diagnostics();
  if (!reported.empty()) {
    // Streamed: one line of stray bytes renders quadratically large text.
    Diag::render_list_to(lookup, reported, [](std::string_view piece) {
      fwrite(piece.data(), 1, piece.size(), stderr);
    });
    fputc('\n', stderr);
    if (fflush(stderr) != 0 || ferror(stderr)) {
      // The diagnostics themselves did not get out; say so once, if we can.
      fputs("ksc: cannot write standard error\n", stderr);
      return 2;
    }
  }
  // Diagnostics below error severity are printed but leave the status at 0; a single error makes
  // it 1.
  for (const Diag::Diagnostic& d : reported)
    if (d.severity == Diag::Severity::error) return 1;
  return 0;
}

// The whole compile in memory, nothing written: what the emitter alone can
// refuse (limits of the image format, forms it cannot lower) is refused here
// as well, with the same diagnostics as --emit.
int check_only(const std::string& path) {
  Compiled c = compile_image(path);
  // finish still reads the files and diagnostics held in c, so it has to run before leave_to_exit
  // moves them away.
  int status = finish(c.diag, build_lookup(c.files));
  leave_to_exit(c);
  return status;
}

int dump_tokens(const std::string& path) {
  FileList files = discover_and_read(path);
  Diag::Collector diag;
  // Headers separate the dumps of several files; a single file is dumped without one.
  bool headers = files.size() > 1;
  // Streamed in batches: the dump of a large file never holds all its tokens
  // or all its text at once.
  const std::function<void(std::string_view)> put = [](std::string_view piece) {
    fwrite(piece.data(), 1, piece.size(), stdout);
  };
  for (const SourceFile& f : files) {
    if (headers) write_out(Dump::file_header(f.path));
    Lexer::tokenize_each(diag, f.path, f.text, [&put](const std::vector<Lexer::Token>& batch) {
      Dump::put_tokens(batch, put);
    });
  }
  return finish(diag, build_lookup(files));
}

int dump_ast(const std::string& path) {
  FileList files = discover_and_read(path);
  Diag::Collector diag;
  ParsedList parsed = parse_all(diag, files);
  bool headers = parsed.size() > 1;
  // There is no test for errors, so trees are printed even when parsing reported some. finish then
  // prints the diagnostics and sets the status.
  for (const auto& [file, prog] : parsed) {
    if (headers) write_out(Dump::file_header(file));
    Dump::dump_ast_to(prog, [](std::string_view piece) {
      fwrite(piece.data(), 1, piece.size(), stdout);
    });
  }
  int status = finish(diag, build_lookup(files));
  leave_to_exit(parsed);
  return status;
}

int dump_owner(const std::string& path) {
  FileList files = discover_and_read(path);
  Diag::Collector diag;
  Program p = check_road(diag, path, {}, files, OwnerTrees::as_checked);
  bool headers = p.parsed.size() > 1;
  // parsed and owners are read by the same index, so owners must hold a table for each parsed
  // file, in the same order.
  for (size_t i = 0; i < p.parsed.size(); ++i) {
    if (headers) write_out(Dump::file_header(p.parsed[i].first));
    write_out(Dump::dump_owner(p.owners[i]));
  }
  int status = finish(diag, build_lookup(files));
  leave_to_exit(p);
  return status;
}

int dump_gc(const std::string& path) {
  FileList files = discover_and_read(path);
  Diag::Collector diag;
  ParsedList parsed = parse_all(diag, files);
  Checked checked = typecheck_all(diag, path, {}, parsed);
  // Rendered once from the global result of the type check rather than per file, which is why this
  // dump has no file headers.
  write_out(Gcinfer::render_final(checked.global));
  return finish(diag, build_lookup(files));
}

// The modes that end in an image: the full road, then the image written or
// disassembled, only when no diagnostic is an error.
int dump_bc(const std::string& path) {
  Compiled c = compile_image(path);
  // Only errors hold the dump back; an image compiled with mere warnings is still disassembled.
  if (!c.diag.has_error()) {
    // The bytes come straight from the emitter, so Bad here means that emitter and disassembler
    // disagree about the format, not that the user's source is at fault. It ends the run through
    // fail rather than as a diagnostic.
    try {
      write_out(Disasm::dump(c.image));
    } catch (const Disasm::Bad& b) {
      fail(std::string("the emitted image does not disassemble: ") + b.what());
    }
  }
  int status = finish(c.diag, build_lookup(c.files));
  leave_to_exit(c);
  return status;
}

int emit_mode(const std::string& path, const std::string& out) {
  Compiled c = compile_image(path);
  if (!c.diag.has_error()) {
    // The check must come before write_file, which replaces whatever is at out. It runs after the
    // compile because it needs the list of source files that the compile found.
    check_emit_output(out, path, c.files);
    write_file(out, c.image);
  }
  int status = finish(c.diag, build_lookup(c.files));
  leave_to_exit(c);
  return status;
}

void check_emit_output(const std::string& out, const std::string& path, const FileList& sources) {
  std::string err;
  if (!output_ok(out, inputs_of(path, sources), &err)) fail(err);
}

void write_file(const std::string& out, const std::string& bytes) {
  std::string err;
  if (!replace_file(out, {bytes}, 0666, &err)) fail(err);
}

// build_mode and project_build: project.cpp.

std::vector<std::string> peel_defines(std::vector<std::string> args) {
  std::vector<std::string> rest;
  rest.reserve(args.size());
  // The flag is recognised at any position, so --emit src -D portable -o out.ksb leaves the four
  // arguments --emit, src, -o and out.ksb in their order.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-D") {
      rest.push_back(std::move(args[i]));
      continue;
    }
    // The bounds and empty tests must precede the look at the first character. Refusing a leading
    // dash keeps -D --emit from swallowing the mode as a flag name.
    if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-')
      fail("-D needs a flag name (ksc -D portable ...)");
    // Registered while arguments are still being peeled, so the flags are set before a mode starts
    // to lex.
    Lexer::add_define(args[i + 1]);
    // Steps over the name; the loop's own increment then moves on to the next argument.
    ++i;
  }
  return rest;
}

int entry(const std::vector<std::string>& argv) {
  // Peeling comes first because the switch counts arguments: -D portable --dump-ast src has four,
  // but only the two left over select the mode.
  std::vector<std::string> a = peel_defines(argv);
  switch (a.size()) {
    case 1:
      // The word is tested before any path, so a directory called version has to be given as
      // ./version.
      if (a[0] == "version" || a[0] == "--version") {
        fprintf(stdout, "kestrune %s linux/amd64\n", version);
        return stdout_ok() ? 0 : 2;
      }
      // The manifest decides between building and checking: a directory with ks.toml is built, and
      // any other path is only checked, with nothing written.
      if (is_project_dir(a[0])) return project_build(a[0], false);
      return check_only(a[0]);
    case 2:
      if (a[0] == "--dump-tokens") return dump_tokens(a[1]);
      if (a[0] == "--dump-ast") return dump_ast(a[1]);
      if (a[0] == "--dump-owner") return dump_owner(a[1]);
      if (a[0] == "--dump-gc") return dump_gc(a[1]);
      if (a[0] == "--dump-bc") return dump_bc(a[1]);
      if (a[0] == "--update-deps") {
        // project_build works from a manifest, so a path without one is turned away here with a
        // message that names the flag.
        if (!is_project_dir(a[1])) fail("--update-deps needs a project directory with a ks.toml");
        return project_build(a[1], true);
      }
      return usage();
    case 4:
      if (a[0] == "--emit" && a[2] == "-o") return emit_mode(a[1], a[3]);
      if (a[0] == "build" && a[2] == "-o") return build_mode(a[1], a[3], nullptr);
      return usage();
    case 6:
      // The two options may come in either order, which swaps the places of the application path
      // and the runtime: a[3] and a[5] here, a[5] and a[3] below. The runtime is passed as a
      // pointer into a, which lives until entry returns.
      if (a[0] == "build" && a[2] == "-o" && a[4] == "--runtime") return build_mode(a[1], a[3], &a[5]);
      if (a[0] == "build" && a[2] == "--runtime" && a[4] == "-o") return build_mode(a[1], a[5], &a[3]);
      return usage();
    default:
      return usage();
  }
}

}  // namespace Main
