// main_emit.h — The full compile road of the driver (parse, check, `using`
// rewrite, ownership pass, emitter) and the writing of an image.
#pragma once

#include <string>

#include "diag/diag.h"
#include "driver/driver.h"

namespace Main {

struct Compiled {
  FileList files;  // the sources read (the lookup points into them)
  Diag::Collector diag;
  std::string image;
};

// The full road on PATH without dependencies; fills *out.
void compile_image(const std::string& path, Compiled* out);
// Writes the image atomically (a temporary file beside OUT, then a rename);
// on failure prints one "ksc:" line and exits with status 2, leaving no file.
void write_file(const std::string& out, const std::string& bytes);

}  // namespace Main
