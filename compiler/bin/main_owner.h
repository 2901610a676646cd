// main_owner.h — The driver's side of the ownership pass: running it over
// every checked file with the module-aware resolver, and the --dump-owner and
// --dump-gc modes (declared with the other modes in main.h).
#pragma once

#include <vector>

#include "diag/diag.h"
#include "main_parse.h"
#include "main_types.h"
#include "owner/owner.h"

namespace Main {

// Owner::analyze on every file in order, without a demand callback, against
// the global environment; each file's functions are found through its own
// module, its uses and the recorded `using` extension calls.
std::vector<Owner::Tables> owner_all(Diag::Collector& diag, const Checked& checked,
                                     const ParsedList& parsed);

}  // namespace Main
