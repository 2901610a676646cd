// builtin.h — The BUILTIN instruction: one dispatcher and a table indexed by
// builtin id that sends each id to its family (builtin_family.h is what a
// family file sees). The families are listed in ks_image.h (KS_BUILTIN_FAMILIES)
// and every id names its family there; family FILE lives in
// runtime/src/builtins/builtin_FILE.cpp (the actor family in engine/) as
// ks_builtin_FILE, a plain source: a family without its file fails to link.
// ks_runtime_install (install.h) makes ks_builtin the interpreter's BUILTIN.
//
// Protocol: a built-in reads its arguments from registers B, B+1, ... of the
// caller's window (for multi_new and map_new B is the element kinds), writes
// its result into register A (0 when it has none) and returns 0, a park or
// stop request, or a trap code with *msg pointing to a static text. The
// interpreter presets *msg to "builtin failed". Arguments are lent unless
// the compiler moved them; every new object comes from the calling shard's
// heap and allocation failure traps 4 "out of memory" after freeing what the
// built-in had made.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "ks_image.h"
#include "obj.h"
#include "vm_hooks.h"

struct shard_vm;


// Runs the BUILTIN word ins with the register window regs of the current frame.
int ks_builtin(shard_vm* sh, uint64_t* regs, uint32_t ins, const char** msg);

// ---- shared with other modules ----

// The errno of the first failed print to standard output, 0 when none.
int ks_print_errno(void);

// Shortest text that reads back to x: writes at most size bytes with the
// terminator (as snprintf) and returns the length it would have.
int ks_float_text(char* buf, size_t size, double x);
// Decodes padded base64 into a new Bytes: 0 with *out set, -1 invalid input,
// -2 when the Bytes cannot be allocated; *out is null unless 0.
int ks_base64_to_bytes(shard_runtime* rt, const uint8_t* p, uint32_t len, text_obj** out);
// The Text order: nil below every Text, then bytewise unsigned, shorter first on a tie.
int elem_cmp(const text_obj* a, const text_obj* b);
