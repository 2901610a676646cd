// discover.cpp — Directory walk, reading, the source lookup and module paths.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "driver/discover.h"

namespace Main {

void fail(const std::string& msg) {
  fflush(stdout);
  std::string line = "ksc: " + msg + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  exit(2);
}

// A large buffer is filled page by page; huge pages make that a few faults
// instead of thousands. Only whole 2 MB blocks inside the buffer are advised;
// failure is harmless.
static void advise_huge(void* p, size_t bytes) {
  const uintptr_t huge = uintptr_t(2) << 20;
  if (bytes < 4 * huge) return;
  uintptr_t b = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

static std::string sys_error(const std::string& path) { return path + ": " + strerror(errno); }

// Opened without blocking (a FIFO would wait for a writer in `open`), and
// only a regular file is read: a FIFO, socket or device is refused.
bool read_source(const std::string& path, std::string* out, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = sys_error(path);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = sys_error(path);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;  // what reading it would say
      *err = sys_error(path);
    } else {
      *err = path + ": not a regular file";
    }
    close(fd);
    return false;
  }
  out->clear();
  size_t size = size_t(st.st_size > 0 ? st.st_size : 0);
  out->reserve(size);
  advise_huge(out->data(), out->capacity());
  out->resize(size);
  size_t got = 0;
  while (got < out->size()) {
    ssize_t r = read(fd, out->data() + got, out->size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = sys_error(path);
      close(fd);
      return false;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  out->resize(got);
  close(fd);
  return true;
}

bool skip_name(const std::string& name) {
  if (!name.empty() && name[0] == '.') return true;
  return name == "target" || name == "data" || name == "node_modules";
}

std::string join_path(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

static bool ends_with_ks(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, ".ks") == 0;
}

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
};

struct Walk {
  std::vector<std::pair<std::string, std::string>> found;  // (relative path, path)
  std::vector<DirId> on_walk;                              // directories being walked
  std::string root;       // the walk's root, as given
  std::string real_root;  // its resolved path when links must stay inside it; empty: follow any link
};

// The resolved path of P, or false with errno set.
bool real_path(const std::string& p, std::string* out) {
  char* r = realpath(p.c_str(), nullptr);
  if (!r) return false;
  *out = r;
  free(r);
  return true;
}

bool within(const std::string& real, const std::string& real_root) {
  if (real == real_root) return true;
  if (real_root == "/") return true;
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

// A link under a contained walk: its target must lie inside the root.
void check_link(const Walk& w, const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) fail(sys_error(p));
  if (!S_ISLNK(st.st_mode)) return;
  std::string real;
  if (!real_path(p, &real)) fail(sys_error(p));
  if (!within(real, w.real_root)) fail(outside_link_text(p, w.root));
}

void walk_dir(Walk& w, const std::string& dir, const std::string& rel) {
  DIR* d = opendir(dir.c_str());
  if (!d) fail(sys_error(dir));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) {
        int saved = errno;
        closedir(d);
        errno = saved;
        fail(sys_error(dir));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  for (const std::string& name : names) {
    if (skip_name(name)) continue;
    std::string p = join_path(dir, name);
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (!w.real_root.empty()) check_link(w, p);
    struct stat st;
    if (stat(p.c_str(), &st) != 0) fail(sys_error(p));
    if (S_ISDIR(st.st_mode)) {
      bool cycle = false;
      for (const DirId& id : w.on_walk)
        if (id.dev == st.st_dev && id.ino == st.st_ino) cycle = true;
      if (cycle) continue;
      w.on_walk.push_back(DirId{st.st_dev, st.st_ino});
      walk_dir(w, p, r);
      w.on_walk.pop_back();
    } else if (S_ISREG(st.st_mode) && ends_with_ks(name)) {
      // A FIFO, socket or device named *.ks is no source.
      w.found.emplace_back(std::move(r), std::move(p));
    }
  }
}

}  // namespace

std::string outside_link_text(const std::string& link, const std::string& tree) {
  return link + ": symbolic link leads outside " + tree + "; nothing is read through it";
}

bool leads_outside(const std::string& root, const std::string& path) {
  std::string real, real_root;
  if (!real_path(path, &real) || !real_path(root, &real_root)) return false;
  return !within(real, real_root);
}

std::vector<std::string> discover_dir(const std::string& root) {
  Walk w;
  w.root = root;
  struct stat st;
  if (lstat(join_path(root, "ks.toml").c_str(), &st) == 0 && !real_path(root, &w.real_root))
    fail(sys_error(root));
  if (stat(root.c_str(), &st) == 0) w.on_walk.push_back(DirId{st.st_dev, st.st_ino});
  walk_dir(w, root, "");
  // std::string compares bytes as unsigned (memcmp order); a prefix sorts first.
  std::stable_sort(w.found.begin(), w.found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(w.found.size());
  for (auto& f : w.found) out.push_back(std::move(f.second));
  return out;
}

bool discover_files(const std::string& path, std::vector<std::string>* out, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = "no such file or directory: " + path;
    return false;
  }
  if (S_ISDIR(st.st_mode))
    *out = discover_dir(path);
  else
    *out = {path};
  return true;
}

// Set once by the process before the run (main thread), read by the run.
static size_t source_limit = 0;

void set_source_limit(size_t bytes) { source_limit = bytes; }

FileList discover_and_read(const std::string& path) {
  std::vector<std::string> paths;
  std::string err;
  if (!discover_files(path, &paths, &err)) fail(err);
  FileList files;
  files.reserve(paths.size());
  size_t total = 0;
  for (std::string& p : paths) {
    SourceFile f;
    if (!read_source(p, &f.text, &err)) fail(err);
    total += f.text.size();
    if (source_limit != 0 && total > source_limit) fail(p + ": changed while ksc read it");
    f.path = std::move(p);
    files.push_back(std::move(f));
  }
  return files;
}

Diag::SourceLookup build_lookup(const FileList& files) {
  auto table = std::make_shared<std::unordered_map<std::string, const std::string*>>(files.size());
  for (const SourceFile& f : files) (*table)[f.path] = &f.text;
  return [table](const std::string& path) -> const std::string* {
    auto it = table->find(path);
    return it == table->end() ? nullptr : it->second;
  };
}

static bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The module of a file under a root known to be a directory.
static std::string module_under(const std::string& root, const std::string& file) {
  std::string r = root;
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string p = r + "/";
  std::string rel = starts_with(file, p) ? file.substr(p.size()) : file;
  size_t end = rel.size();
  while (end > 0 && rel[end - 1] == '/') --end;
  size_t slash = rel.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos || end == 0) return ".";
  size_t dend = slash;
  while (dend > 0 && rel[dend - 1] == '/') --dend;
  if (dend == 0) return ".";
  return rel.substr(0, dend);
}

std::string module_of_file(const std::string& root, const std::string& file) {
  if (!is_dir(root)) return ".";
  return module_under(root, file);
}

static const Dep* dep_of(const DepList& deps, const std::string& file) {
  for (const Dep& d : deps)
    if (starts_with(file, d.dir + "/")) return &d;
  return nullptr;
}

static std::string module_in_dep(const Dep& d, const std::string& file) {
  std::string m = module_of_file(d.dir, file);
  return m == "." ? d.name : d.name + "/" + m;
}

std::string module_of_multi(const std::string& root, const DepList& deps, const std::string& file) {
  if (const Dep* d = dep_of(deps, file)) return module_in_dep(*d, file);
  return module_of_file(root, file);
}

bool entry_ok(const DepList& deps, const std::string& file) { return dep_of(deps, file) == nullptr; }

ModuleFn module_fn(const std::string& root, const DepList& deps) {
  bool root_dir = is_dir(root);
  return [root, deps, root_dir](const std::string& file) -> std::string {
    if (const Dep* d = dep_of(deps, file)) return module_in_dep(*d, file);
    return root_dir ? module_under(root, file) : std::string(".");
  };
}

}  // namespace Main
