// app.cpp — Trailer bytes, the default runtime, and replacing a file by rename.
#include "driver/app.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ks_image.h"

namespace Main {

namespace {

std::string sys_error(const std::string& path, int e) { return path + ": " + strerror(e); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable; a directory that cannot be synced is left
// as it is (the file's own data already is).
void sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Twelve hexadecimal digits from the kernel's random source; the process id
// and the attempt number when it cannot give them (the exclusive create
// keeps two processes apart then as well).
std::string random_part(unsigned attempt) {
  unsigned char b[6] = {};
  ssize_t n = getrandom(b, sizeof b, GRND_NONBLOCK);
  if (n != ssize_t(sizeof b)) {
    uint64_t v = (uint64_t(getpid()) << 16) ^ uint64_t(attempt);
    for (unsigned char& c : b) {
      c = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// The part of PATH's last component that its temporary name keeps: all of
// it, or as much as leaves room for the suffix within one directory entry's
// length, so every output name the directory can hold gets a temporary name.
std::string temp_stem(const std::string& path, size_t suffix) {
  constexpr size_t name_max = NAME_MAX;
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t keep = suffix < name_max ? name_max - suffix : 0;
  if (path.size() - base <= keep) return path;
  return path.substr(0, base + keep);
}

// Creates a temporary file beside PATH exclusively (O_EXCL: never an
// existing file, never through a link). The descriptor, or -1 with errno set.
int create_temp(const std::string& path, mode_t mode, std::string* tmp) {
  const std::string stem = temp_stem(path, strlen(temp_infix) + 12 + strlen(temp_end));
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    *tmp = stem + temp_infix + random_part(attempt) + temp_end;
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The running compiler's own executable as the kernel names it, or empty.
std::string self_path() {
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || size_t(n) >= self.size()) return {};
  self.resize(size_t(n));
  return self;
}

// True when OUT's file (ST) is KEEP's, by device and inode.
bool same_file(const struct stat& st, const std::string& keep) {
  struct stat ks;
  return stat(keep.c_str(), &ks) == 0 && ks.st_dev == st.st_dev && ks.st_ino == st.st_ino;
}

// Publishes TMP at PATH by swapping the two names, then removes the file
// that was at PATH (now at TMP): true when both steps succeed. False, with
// everything as before, when PATH does not exist, the file system cannot swap
// names, or the old entry cannot be removed (a directory): the caller renames
// then. A plain rename over an existing file makes some file systems (ext4)
// write the new file's data out before the rename returns, which costs more
// than a small compile; a rebuildable output takes no such care (it is not
// synced either), and the swap is as atomic as the rename: PATH always names
// one complete file.
bool exchange_in(const std::string& tmp, const std::string& path) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
  if (unlink(tmp.c_str()) == 0) return true;
  // Swapped back, the caller's rename fails as it would have at first. Should
  // the swap back fail, the new file is published and the old entry keeps
  // the temporary name.
  return renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0;
}

}  // namespace

bool replace_file(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode,
                  std::string* err, Durability durability) {
  const bool sync = durability == Durability::Synced;
  std::string tmp;
  int fd = create_temp(path, mode, &tmp);
  if (fd < 0) {
    *err = sys_error(path, errno);
    return false;
  }
  bool ok = true;
  for (std::string_view p : parts)
    if (ok && !write_all(fd, p)) ok = false;
  if (ok && sync && fsync(fd) != 0) ok = false;
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *err = sys_error(path, e);
    return false;
  }
  // Only this process's own file is renamed, so a concurrent build to the
  // same path publishes its own complete file or nothing.
  if (!sync && exchange_in(tmp, path)) return true;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    unlink(tmp.c_str());
    *err = sys_error(path, e);
    return false;
  }
  if (sync) sync_dir(dir_of(path));
  return true;
}

bool output_ok(const std::string& out, const std::vector<Protected>& keep, std::string* err) {
  struct stat st;
  if (stat(out.c_str(), &st) != 0) return true;  // nothing there (or a dangling link, which the rename replaces)
  if (S_ISDIR(st.st_mode)) {
    *err = sys_error(out, EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = out + ": exists and is not a regular file; choose another output";
    return false;
  }
  for (const Protected& k : keep) {
    if (same_file(st, k.path)) {
      *err = out + ": is " + k.role + " (" + k.path + "); choose another output";
      return false;
    }
  }
  // Whatever the caller keeps, no output replaces the compiler that runs.
  const std::string self = self_path();
  if (!self.empty() && same_file(st, self)) {
    *err = out + ": is the compiler itself (" + self + "); choose another output";
    return false;
  }
  return true;
}

std::vector<Protected> inputs_of(const std::string& root, const FileList& files) {
  std::vector<Protected> keep;
  keep.reserve(files.size() + 3);
  for (const SourceFile& f : files) keep.push_back(Protected{f.path, "one of the sources"});
  // Named whether or not they exist: a missing file matches no output.
  keep.push_back(Protected{join_path(root, "ks.toml"), "the project's manifest"});
  keep.push_back(Protected{join_path(root, "ks.lock"), "the project's lock file"});
  return keep;
}

std::string trailer_bytes(uint64_t payload_offset, uint64_t payload_length) {
  uint8_t t[KS_TRAILER_SIZE];
  ks_trailer_encode(t, payload_offset, payload_length);
  return std::string(reinterpret_cast<const char*>(t), KS_TRAILER_SIZE);
}

std::string_view strip_existing_trailer(std::string_view b) {
  if (b.size() < KS_TRAILER_SIZE) return b;
  trailer t{};
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(b.data()) + b.size() - KS_TRAILER_SIZE;
  if (ks_trailer_decode(tail, b.size(), &t) != KS_TRAILER_OK) return b;
  return b.substr(0, size_t(t.payload_offset));
}

std::string default_runtime_path() {
  const char* env = getenv("KS_RUNTIME");
  if (env && *env) return env;
  const std::string self = self_path();
  if (!self.empty()) {
    std::string beside = dir_of(self) + "/ksvm";
    struct stat st;
    if (stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  }
  return "runtime/ksvm";
}

int64_t entry_index(std::string_view image) {
  if (image.size() < KS_HEADER_SIZE) return -1;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
  return int64_t(int32_t(ks_rd_u32(p + KS_HDR_ENTRY_METHOD)));
}

}  // namespace Main
