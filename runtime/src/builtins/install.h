// install.h — Fills the interpreter's hooks (vm_hooks.h) with the floors
// above it: the BUILTIN dispatcher, the engine and the actors. A program
// calls it once, before any shard runs.
#pragma once

void ks_runtime_install(void);
