// app.h — Single executables: a copy of ksvm, the image, and the 20-byte
// trailer that tells ksvm where the image lies (the layout is common/
// ks_image.h's). Also the one way the driver replaces a file: write a
// temporary file beside it, fsync, rename, so a failed or interrupted build
// never leaves a half-written or empty file at the final path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Main {

// Suffix of the temporary file beside the path being replaced.
inline constexpr const char* temp_suffix = ".ksc-build.tmp";

// Writes the concatenated parts to PATH + temp_suffix (an old one removed
// first, the new one created exclusively with `mode` before the umask),
// fsyncs it and renames it over PATH. False with the system's error text
// ("FILE: reason") in *err; the temporary file is removed on a write failure,
// and on a rename failure only unless `keep_on_rename_failure`.
bool replace_file(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode,
                  bool keep_on_rename_failure, std::string* err);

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
