// install_at_start.cpp — Compiled into every program that links ks_runtime
// (the tests and benchmarks): the whole runtime is installed before main, as
// ksvm's main does first.
#include "install.h"

[[maybe_unused]] static const int ks_installed = (ks_runtime_install(), 0);
