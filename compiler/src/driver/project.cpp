// project.cpp — The build modes: `ksc build` makes one executable from a
// directory; `ksc DIR` on a project reads its manifest, resolves the
// dependencies, checks the toolchain version and either builds the program
// into the target directory or, for a library, only compiles it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/app.h"
#include "driver/deps.h"
#include "driver/manifest.h"
#include "driver/modes.h"

namespace Main {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void print_err(const std::string& line) {
  fflush(stdout);
  fwrite(line.data(), 1, line.size(), stderr);
}

// The manifest M of project DIR, never read through a link out of DIR.
Manifest project_manifest(const std::string& dir, const std::string& m) {
  if (leads_outside(dir, m)) fail(outside_link_text(m, dir));
  return manifest_parse(m);
}

// A runtime is copied into the executable only when it is a regular file
// that may be executed: a device, a FIFO or /proc/self/environ is no runtime.
bool runtime_executable(const std::string& rt, const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && access(rt.c_str(), X_OK) == 0;
}

// The files an executable at APP may not replace: the runtime and what the
// compile read.
std::vector<Protected> build_inputs_of(const std::string& dir, const std::string& rt, const FileList& files) {
  std::vector<Protected> keep = inputs_of(dir, files);
  keep.push_back(Protected{rt, "the runtime being copied"});
  return keep;
}

// The build of one executable at APP from DIR and its dependencies; runtime
// null: the default runtime.
int build_app(const DepList& deps, const std::string* runtime, const std::string& dir,
              const std::string& app) {
  Compiled c = compile_image(dir, deps);
  Diag::SourceLookup lookup = build_lookup(c.files);
  if (c.diag.has_error()) return finish(c.diag, lookup);
  if (entry_index(c.image) == -1) {
    print_err("ksc: " + dir +
              ": no `main` entry point found; `build` requires a zero-argument free fn named `main`\n");
    const std::string m = join_path(dir, "ks.toml");
    if (exists(m)) {
      Manifest manifest = project_manifest(dir, m);
      const std::string* kind = manifest.get("kind");
      if (kind && *kind == "library")
        print_err("ksc: " + m +
                  ": this project declares `kind = \"library\"` — add a `main` for a demo binary, or check "
                  "it with `ksc " +
                  dir + "`\n");
    }
    fflush(stderr);
    exit(2);
  }
  const std::string rt = runtime ? *runtime : default_runtime_path();
  struct stat st;
  // A NUL byte (possible in a manifest value) would cut the path short.
  if (rt.find('\0') != std::string::npos || stat(rt.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    fail("runtime binary not found at '" + rt + "' -- build it with: make -C runtime ksvm");
  if (!runtime_executable(rt, st)) fail("runtime binary at '" + rt + "' is not a regular executable file");
  std::string bytes, err;
  if (!read_source(rt, &bytes, &err)) fail(err);
  // An executable built earlier and used as the runtime carries an image
  // already: copy only its ksvm part, so images never stack.
  std::string_view vm = strip_existing_trailer(bytes);
  std::string trailer = trailer_bytes(vm.size(), c.image.size());
  if (!output_ok(app, build_inputs_of(dir, rt, c.files), &err)) fail(err);
  if (!replace_file(app, {vm, c.image, trailer}, 0755, &err)) fail(err);
  return finish(c.diag, lookup);
}

// One directory entry: "." and ".." would name the target directory or the
// one above it.
bool bare_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// True when the relative path P never climbs above its start: not absolute,
// and no ".." that leaves what the components before it entered.
bool stays_below(const std::string& p) {
  if (!p.empty() && p[0] == '/') return false;
  size_t depth = 0, pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(pos, slash - pos);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = slash + 1;
  }
  return true;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// The target directory TARGET (the manifest's value T) of project DIR: inside
// the project as written, and where links lead; made when missing.
void make_target(const std::string& m, const std::string& dir, const std::string& t, const std::string& target) {
  if (target.find('\0') != std::string::npos) fail(target + ": " + strerror(EINVAL));
  if (!stays_below(t) || leads_outside(dir, target) || (!exists(target) && leads_outside(dir, parent_of(target))))
    fail(m + ": error " + dep_collision_code + ": [build] target `" + t +
         "` leaves the project directory; give a path inside it");
  if (!exists(target) && mkdir(target.c_str(), 0755) != 0) fail(target + ": " + strerror(errno));
}

}  // namespace

int build_mode(const std::string& dir, const std::string& app, const std::string* runtime) {
  return build_app({}, runtime, dir, app);
}

int project_build(const std::string& dir, bool update_deps) {
  const std::string m = join_path(dir, "ks.toml");
  Manifest manifest = project_manifest(dir, m);
  // Dependencies come first: a manifest without a name still updates ks.lock.
  DepList deps = resolve_deps(update_deps, dir, m, manifest);
  std::string err;
  if (const std::string* ks = manifest.get("runtime.ks"))
    if (!runtime_constraint_ok(m, *ks, &err)) fail(err);
  const std::string* name = manifest.get("name");
  if (!name) fail(m + ": `name` is required");
  if (!bare_file_name(*name)) fail(m + ": `name` must be a bare file name");
  const std::string* kind = manifest.get("kind");
  if (kind && *kind == "library") {
    Compiled c = compile_image(dir, deps);
    if (c.diag.has_error()) return finish(c.diag, build_lookup(c.files));
    return 0;
  }
  if (kind && *kind != "program")
    fail(m + ": error " + kind_code + ": unknown `kind` value `" + *kind +
         "` — expected \"program\" (the default) or \"library\"");
  std::string runtime;
  const std::string* rt = manifest.get("build.runtime");
  if (rt) runtime = resolve(dir, *rt);
  const std::string* t = manifest.get("build.target");
  const std::string written = t && !t->empty() ? *t : std::string("target");
  const std::string target = resolve(dir, written);
  make_target(m, dir, written, target);
  return build_app(deps, rt ? &runtime : nullptr, dir, join_path(target, *name));
}

}  // namespace Main
