// main_emit.cpp — The full road and the two modes that end in an image.
#include "main_emit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disasm/disasm.h"
#include "emit/emit.h"
#include "main.h"
#include "main_owner.h"
#include "main_parse.h"
#include "main_types.h"

namespace Main {

// Takes a source path through the compile phases, then either prints the image's disassembly or
// writes the image to a file. Both modes fill one Compiled, whose collector gathers diagnostics
// across the phases; errors in it do not stop the later phases here, so each mode tests has_error
// before it uses the image. Type checking sees the trees before the `using` rewrite, ownership and
// emission after it.
void compile_image(const std::string& path, Compiled* out) {
  out->files = discover_and_read(path);
  ParsedList parsed = parse_all(out->diag, out->files);
  Checked checked = typecheck_all(out->diag, path, {}, parsed);
  for (auto& [file, prog] : parsed) prog = Types::apply_using_rewrites(file, prog);
  std::vector<Owner::Tables> tables = owner_all(out->diag, checked, parsed);
  std::vector<Emit::FileInput> inputs;
  // Each input holds pointers into parsed and tables, matched by index, so neither vector may be
  // resized until emit returns.
  for (size_t i = 0; i < parsed.size(); ++i)
    inputs.push_back(Emit::FileInput{parsed[i].first, &parsed[i].second, &tables[i]});
  out->image = Emit::emit(nullptr, checked.global, checked.module_of, checked.modules, out->diag,
                          inputs);
}

[[noreturn]] static void write_failed(const std::string& what, int e, const std::string& tmp) {
  if (!tmp.empty()) unlink(tmp.c_str());
  fail(what + ": " + strerror(e));
}

void write_file(const std::string& out, const std::string& bytes) {
  std::string dir = ".";
  size_t slash = out.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : out.substr(0, slash);
  // The temporary sits in the target's own directory because rename cannot cross file systems.
  std::string tmpl = join_path(dir, ".ksc-image-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) write_failed(out, errno, "");
  std::string tmp(name.data());
  // Permission bits as a plain create would give them (0666 less the umask).
  mode_t mask = umask(0);
  // The mask can only be read by setting it, so the old one goes back at once; with 022 the file
  // gets 0644 instead of mkstemp's 0600.
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    int e = errno;
    close(fd);
    write_failed(out, e, tmp);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      write_failed(out, e, tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) write_failed(out, errno, tmp);
  // The target name changes only here, so a failure in any earlier step leaves a file already at
  // that path as it was.
  if (rename(tmp.c_str(), out.c_str()) != 0) write_failed(out, errno, tmp);
}

int dump_bc(const std::string& path) {
  Compiled c;
  compile_image(path, &c);
  if (!c.diag.has_error()) {
    try {
      write_out(Disasm::dump(c.image));
    } catch (const Disasm::Bad& b) {
      fail(std::string("internal error: the emitted image does not disassemble: ") + b.what());
    }
  }
  return finish(c.diag, build_lookup(c.files));
}

int emit_mode(const std::string& path, const std::string& out) {
  Compiled c;
  compile_image(path, &c);
  if (!c.diag.has_error()) write_file(out, c.image);
  return finish(c.diag, build_lookup(c.files));
}

}  // namespace Main
