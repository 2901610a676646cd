// text_find.h — Substring search for index_of, last_index_of and split: the
// first or the last occurrence of a pattern in a text, in time linear in
// both lengths and with constant extra memory, so a search that a program
// runs over texts from outside (a request and a boundary both chosen by a
// client) never holds its shard for the product of the two lengths.
//
// The Two-Way algorithm of Crochemore and Perrin: the pattern is cut at a
// critical factorisation (from its two maximal suffixes), the right part
// is matched left to right, then the left part right to left, and a
// mismatch shifts by what the factorisation allows. The last occurrence is
// the first occurrence in both byte strings read backwards, so one matcher
// serves both directions.
#pragma once
#include <stdint.h>

// Offset of the first (backward: the last) occurrence of p (m bytes) in s
// (n bytes), or -1 when there is none. An empty pattern occurs at 0
// (backward: at n).
int64_t ks_text_find(const uint8_t* s, uint32_t n, const uint8_t* p, uint32_t m, int backward);
