// app.cpp — Trailer bytes, the default runtime, and replacing a file by rename.
#include "driver/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

bool replace_file(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode,
                  bool keep_on_rename_failure, std::string* err) {
  const std::string tmp = path + temp_suffix;
  unlink(tmp.c_str());
  // O_EXCL: a file or link planted at the temporary name after the unlink is
  // never written through.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = sys_error(tmp, errno);
    return false;
  }
  bool ok = true;
  for (std::string_view p : parts)
    if (ok && !write_all(fd, p)) ok = false;
  if (ok && fsync(fd) != 0) ok = false;
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *err = sys_error(tmp, e);
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    if (!keep_on_rename_failure) unlink(tmp.c_str());
    *err = sys_error(path, e);
    return false;
  }
  sync_dir(dir_of(path));
  return true;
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
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && size_t(n) < self.size()) {
    self.resize(size_t(n));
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
