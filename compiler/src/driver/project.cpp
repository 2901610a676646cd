// project.cpp — The build modes: `ksc build` makes one executable from a
// directory; `ksc DIR` on a project reads its manifest, resolves the
// dependencies, checks the toolchain version and either builds the program
// into the target directory or, for a library, only compiles it.
#include <sys/stat.h>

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
      Manifest manifest = manifest_parse(m);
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
  std::string bytes, err;
  if (!read_source(rt, &bytes, &err)) fail(err);
  // An executable built earlier and used as the runtime carries an image
  // already: copy only its ksvm part, so images never stack.
  std::string_view vm = strip_existing_trailer(bytes);
  std::string trailer = trailer_bytes(vm.size(), c.image.size());
  if (!replace_file(app, {vm, c.image, trailer}, 0755, true, &err)) fail(err);
  return finish(c.diag, lookup);
}

bool bare_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

int build_mode(const std::string& dir, const std::string& app, const std::string* runtime) {
  return build_app({}, runtime, dir, app);
}

int project_build(const std::string& dir, bool update_deps) {
  const std::string m = join_path(dir, "ks.toml");
  Manifest manifest = manifest_parse(m);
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
  const std::string target = resolve(dir, t && !t->empty() ? *t : std::string("target"));
  if (target.find('\0') != std::string::npos) fail(target + ": " + strerror(EINVAL));
  if (!exists(target) && mkdir(target.c_str(), 0755) != 0) fail(target + ": " + strerror(errno));
  return build_app(deps, rt ? &runtime : nullptr, dir, join_path(target, *name));
}

}  // namespace Main
