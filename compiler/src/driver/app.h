// app.h — Single executables: a copy of ksvm, the image, and the 20-byte
// trailer that tells ksvm where the image lies (the layout is common/
// ks_image.h's). Also the one way the driver replaces a file: write a
// temporary file beside it and rename it, so a failed or interrupted build
// never leaves a half-written or empty file at the final path. Each
// temporary name is this process's own (a random part, created exclusively),
// so builds that race for one output never touch each other's files; and an
// output is refused when replacing it would destroy something that is no
// earlier output (a device, a directory, the compiler, the runtime, a source).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/discover.h"

namespace Main {

// The temporary file beside PATH is PATH + temp_infix + 12 random hexadecimal
// digits + temp_end, PATH's last component cut short when the whole would
// pass the longest name a directory entry may have.
inline constexpr const char* temp_infix = ".ksc-build.";
inline constexpr const char* temp_end = ".tmp";

// How a replaced file survives a crash of the machine. A build output can be
// made again and is not synced (a sync takes longer than a small compile);
// a record the run cannot make again is synced with its directory before
// replace_file returns.
enum class Durability { Rebuildable, Synced };

// Writes the concatenated parts to a fresh temporary file beside PATH
// (created exclusively with `mode` before the umask) and renames it over
// PATH, syncing both first when `durability` says so. False with the
// system's error text ("PATH: reason") in *err; the temporary file is
// removed on every failure.
bool replace_file(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode,
                  std::string* err, Durability durability = Durability::Rebuildable);

// A file an output may not replace, and what it is to the run.
struct Protected {
  std::string path;
  const char* role;  // "the runtime being copied", "one of the files this build reads"
};
// True when OUT may be replaced: it does not exist, or it is a regular file
// that is neither the running compiler nor one of `keep` (compared by device and inode, so another name of
// the same file counts). Else false with the failure text in *err: "OUT: Is a
// directory", "OUT: exists and is not a regular file ...", or "OUT: is ROLE
// (PATH) ...", "OUT: is the compiler itself (PATH) ...".
bool output_ok(const std::string& out, const std::vector<Protected>& keep, std::string* err);
// The files a compile of ROOT reads and no output may replace: every one of
// its sources, and ROOT's manifest and lock file when ROOT is a project.
std::vector<Protected> inputs_of(const std::string& root, const FileList& files);

// The 20 trailer bytes.
std::string trailer_bytes(uint64_t payload_offset, uint64_t payload_length);
// The bytes before the payload when B ends with a valid trailer, else all of B.
std::string_view strip_existing_trailer(std::string_view b);
// KS_RUNTIME when set and not empty; else "ksvm" beside this executable when
// it exists and is no directory; else "runtime/ksvm".
std::string default_runtime_path();
// The image header's entry method as a signed value: -1 for none (or for an
// image too short to have a header).
int64_t entry_index(std::string_view image);

}  // namespace Main
