// check_fuzz.cpp — libFuzzer target over the whole plain check of one file:
// parsing, declaration collection and module checks, collector inference,
// type checking and the ownership pass, then the ownership-table and
// collector dumps and the rendering of every diagnostic. Any crash,
// sanitizer report, hang or stack overflow is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/diag.h"
#include "driver/road.h"
#include "dump/dump.h"
#include "gcinfer/gcinfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Main::FileList files(1);
  files[0].path = "fuzz.ks";
  files[0].text.assign(reinterpret_cast<const char*>(data), size);
  Diag::Collector diag;
  Main::Program p = Main::check_road(diag, files[0].path, {}, files, Main::OwnerTrees::as_checked);
  std::string out;
  for (const Owner::Tables& t : p.owners) out += Dump::dump_owner(t);
  out += Gcinfer::render_final(p.checked.global);
  out += diag.render_all(Main::build_lookup(files));
  return out.empty() ? 0 : 0;
}
