// json.h — JSON encoding of any value (builtin 57, json.encode) and
// decoding of JSON text into a new instance of a class (builtin 58,
// json.decode), both driven by the value kinds and field metadata of the
// loaded image: field kinds, field names, field class codes and the element
// kinds of container fields. A json.Value field (FIELD_JSON_VALUE) holds raw
// JSON text that is copied through unchanged in both directions.
//
// Lenient by design: the decoder never reports what is wrong with its input,
// it yields nil; the encoder never fails on a value it is given, except that
// a structure nested deeper than KS_JSON_MAX_DEPTH (a cyclic graph of
// collected instances among them) traps 4 instead of recursing without end,
// and a document nested that deep decodes to nil. Both recurse on the C
// stack, bounded by that depth.
//
// The output buffer comes from the system allocator, not the shard's
// arena; only the result Text is a heap object. builtin_json.cpp holds
// both directions (ks_builtin_json of builtin_family.h); another id traps 8
// "unknown json builtin".
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { KS_JSON_MAX_DEPTH = 1000 };  // nesting levels of arrays and objects
