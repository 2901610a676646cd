// manifest.h — The project manifest ks.toml: a line-based subset of TOML with
// sections, `key = "value"` lines and one inline table per dependency. The
// reader keeps every value as written (no escapes, no types); lookups take the
// latest line of a key. Failures are "ksc:" lines with status 2, never
// diagnostics: the manifest is the environment of a compile, not its source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Main {

// The toolchain version compared against `[runtime] ks`.
inline constexpr const char* toolchain_version = "0.1.0";

// KS-E109: a manifest `kind` other than "program" or "library" (the code of
// a failure line, not a diagnostic).
//   kind = "tool"
//   -> ksc: ./ks.toml: error KS-E109: unknown `kind` value `tool` — expected ...
inline constexpr const char* kind_code = "KS-E109";

// Keys as stored: "name" at the top level, "build.target" in a section, and
// "deps.N.git" / "deps.N.rev" for dependency N.
struct Manifest {
  std::vector<std::pair<std::string, std::string>> entries;  // in line order

  // The value of the latest line of `key`, or null.
  const std::string* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
};

// Parses the text of the manifest at `path`. False with the failure text
// "PATH:LINE: MESSAGE" in *err at the first error.
bool manifest_parse_text(const std::string& path, std::string_view text, Manifest* out,
                         std::string* err);
// Reads and parses the manifest; ends the process with status 2 on failure.
Manifest manifest_parse(const std::string& path);

// The dependency names of a manifest, sorted by byte order, no repeats.
std::vector<std::string> dep_names(const Manifest& m);

// (major, minor, patch) from the whole-number parts of V; missing ones are 0,
// values beyond 64 bits saturate.
struct VerTriple {
  uint64_t major = 0, minor = 0, patch = 0;
};
VerTriple ver_triple(std::string_view v);
bool operator<(const VerTriple& a, const VerTriple& b);
// True when the toolchain satisfies constraint C of manifest M, else false
// with the failure text in *err ("M: project requires kestrune ...").
bool runtime_constraint_ok(const std::string& m, std::string_view c, std::string* err);
// P unchanged when absolute, else DIR joined with P.
std::string resolve(const std::string& dir, const std::string& p);

}  // namespace Main
