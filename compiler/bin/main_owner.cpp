// main_owner.cpp — The ownership road of the driver and its two dumps.
#include "main_owner.h"

#include "dump/dump.h"
#include "gcinfer/gcinfer.h"
#include "main.h"

namespace Main {

// Runs the ownership analysis over checked files, and prints its tables or a rendering of the
// checked global environment. Each file gets its own function scope; the resolver only points to
// that scope and to the shared module tables, so both must outlive the analyze call. The dump
// modes print without testing diag for errors and then hand it to finish.
std::vector<Owner::Tables> owner_all(Diag::Collector& diag, const Checked& checked,
                                     const ParsedList& parsed) {
  std::vector<Owner::Tables> out;
  out.reserve(parsed.size());
  for (const auto& [path, prog] : parsed) {
    Types::FnScope scope = Types::fn_scope_of(path, checked.module_of, checked.modules, prog);
    Owner::Resolver res;
    res.scope = &scope;
    res.modules = &checked.modules;
    // Results keep the order of parsed, because compile_image pairs tables[i] with parsed[i].
    out.push_back(Owner::analyze(path, nullptr, prog, checked.global, diag, res));
  }
  return out;
}

int dump_owner(const std::string& path) {
  FileList files = discover_and_read(path);
  Diag::Collector diag;
  ParsedList parsed = parse_all(diag, files);
  Checked checked = typecheck_all(diag, path, {}, parsed);
  bool headers = parsed.size() > 1;
  for (const auto& [file, prog] : parsed) {
    Types::FnScope scope = Types::fn_scope_of(file, checked.module_of, checked.modules, prog);
    Owner::Resolver res;
    res.scope = &scope;
    res.modules = &checked.modules;
    // This reads the trees as parse_all returned them, without the `using` rewrite that
    // compile_image applies before its ownership pass.
    Owner::Tables t = Owner::analyze(file, nullptr, prog, checked.global, diag, res);
    if (headers) write_out(Dump::file_header(file));
    write_out(Dump::dump_owner(t));
  }
  return finish(diag, build_lookup(files));
}

int dump_gc(const std::string& path) {
  FileList files = discover_and_read(path);
  Diag::Collector diag;
  ParsedList parsed = parse_all(diag, files);
  Checked checked = typecheck_all(diag, path, {}, parsed);
  write_out(Gcinfer::render_final(checked.global));
  return finish(diag, build_lookup(files));
}

}  // namespace Main
