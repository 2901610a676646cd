// Built-ins of text, containers, numbers and bytes, run through BUILTIN
// instructions: each case prints what it computed, or traps.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "builtin.h"
#include "gc.h"
#include "image_builder.h"
#include "run_image.h"
#include "loader.h"
#include "text_find.h"
#include "vm.h"

using namespace TestImage;

namespace {


// Helpers over a main of 16 registers. pi/pt print register r as an Int or
// a Text.
struct M {
  Method& m;
  void t(uint32_t r, std::string_view s) { m.load_text(r, s); }
  void i(uint32_t r, int64_t v) { m.load_int(r, v); }
  void f(uint32_t r, double v) { m.load_float(r, v); }
  // `a` is the result register. `b` is the first of the consecutive registers the built-in reads,
  // so `bi(3, 1, BI_SPLIT)` takes r1 and r2 and leaves its result in r3. For `BI_MULTI_NEW` and
  // `BI_MAP_NEW`, `b` is no register but the element kinds themselves.
  void bi(uint32_t a, uint32_t b, uint32_t id) { m.builtin(a, b, id); }
  // r15 takes the unused result of a print, so a case must not keep a live value there.
  void pi(uint32_t r) { m.builtin(15, r, BI_PRINT_INT); }
  void pt(uint32_t r) { m.builtin(15, r, BI_PRINT); }
};

// One program body and its expected outcome. Where a case ends in a trap, `want_out` still lists
// what was printed before it.
struct Case {
  const char* name;
  std::function<void(M&)> body;
  // A `std::string` rather than a C string, so that expected output can hold a NUL byte, as the
  // first case does with an explicit length of 7.
  std::string want_out;
  // 0 when the body is to run to its end, with `trap_msg` then null.
  int trap_code;
  const char* trap_msg;
};

TEST(Builtins, TextContainersNumbersBytes) {
  Case cases[] = {
      {"print and print_int", [](M& x) { x.t(0, std::string("a\0b", 3)); x.pt(0); x.i(1, -5); x.pi(1); },
       std::string("a\0b\n-5\n", 7), 0, nullptr},
      {"words", [](M& x) { x.t(0, " a  b\tc\n"); x.bi(1, 0, BI_WORDS); x.pi(1); x.t(0, "a\fb\vc"); x.bi(1, 0, BI_WORDS); x.pi(1); x.t(0, ""); x.bi(1, 0, BI_WORDS); x.pi(1); },
       "3\n1\n0\n", 0, nullptr},
      {"split keeps empty pieces", [](M& x) {
         x.t(1, "a,b,");
         x.t(2, ",");
         x.bi(3, 1, BI_SPLIT);
         x.bi(4, 3, BI_COUNT);
         x.pi(4);
         x.t(5, "|");
         // `join` reads its two arguments from neighbouring registers, so the pieces are moved
         // next to the separator in r5, over the count that has already been printed. r3 still
         // names the same multi, and the one drop goes through it.
         x.m.move(4, 3);
         x.bi(6, 4, BI_JOIN);  // join(r4 = the pieces, r5 = "|")
         x.pt(6);
         x.m.drop(3);
       }, "3\na|b|\n", 0, nullptr},
      {"split of empty text gives one piece", [](M& x) { x.t(1, ""); x.t(2, ","); x.bi(3, 1, BI_SPLIT); x.bi(4, 3, BI_COUNT); x.pi(4); x.m.drop(3); },
       "1\n", 0, nullptr},
      {"split with empty separator", [](M& x) { x.t(1, "a"); x.t(2, ""); x.bi(3, 1, BI_SPLIT); },
       "", 6, "`split` needs a non-empty separator"},
      {"split_ws", [](M& x) { x.t(1, "  "); x.bi(2, 1, BI_SPLIT_WS); x.bi(3, 2, BI_COUNT); x.pi(3); x.m.drop(2); x.t(1, " x\ty  z "); x.bi(2, 1, BI_SPLIT_WS); x.bi(3, 2, BI_COUNT); x.pi(3); x.m.drop(2); },
       "0\n3\n", 0, nullptr},
      {"substr clamps", [](M& x) {
         // Start 3 with 100 stops at the end of the text. Start -2 becomes 0 before the 2 applies,
         // giving "he". Start 9 lies past the end and gives an empty text, even with a third value
         // so large that adding it to the start would overflow.
         x.t(1, "hello");
         x.i(2, 3); x.i(3, 100); x.bi(4, 1, BI_SUBSTR); x.pt(4);
         x.m.move(5, 1); x.i(6, -2); x.i(7, 2); x.bi(8, 5, BI_SUBSTR); x.pt(8);
         x.m.move(9, 1); x.i(10, 9); x.i(11, INT64_MAX); x.bi(12, 9, BI_SUBSTR); x.pt(12);
       }, "lo\nhe\n\n", 0, nullptr},
      {"index_of and last_index_of", [](M& x) {
         // An empty pattern is found at 0 going forward and at the text's length, 3, going
         // backward. A pattern longer than the text gives -1.
         x.t(1, "abc"); x.t(2, ""); x.bi(3, 1, BI_INDEX_OF); x.pi(3); x.bi(3, 1, BI_LAST_INDEX_OF); x.pi(3);
         x.t(1, "ab"); x.t(2, "abc"); x.bi(3, 1, BI_INDEX_OF); x.pi(3);
         x.t(1, "abab"); x.t(2, "ab"); x.bi(3, 1, BI_LAST_INDEX_OF); x.pi(3);
       }, "0\n3\n-1\n2\n", 0, nullptr},
      {"starts_with ends_with", [](M& x) {
         x.t(1, "hello"); x.t(2, "he"); x.bi(3, 1, BI_STARTS_WITH); x.pi(3);
         x.t(2, "lo"); x.bi(3, 1, BI_ENDS_WITH); x.pi(3);
         x.t(2, "hello!"); x.bi(3, 1, BI_STARTS_WITH); x.pi(3);
       }, "1\n1\n0\n", 0, nullptr},
      {"trim to_lower char_of", [](M& x) {
         x.t(1, "\t A\r\n"); x.bi(2, 1, BI_TRIM); x.pt(2);
         x.t(1, "MiXeD-1"); x.bi(2, 1, BI_TO_LOWER); x.pt(2);
         // The low byte of the value is the one used: 0x141 becomes 0x41, 'A'.
         x.i(1, 0x141); x.bi(2, 1, BI_CHAR_OF); x.pt(2);
       }, "A\nmixed-1\nA\n", 0, nullptr},
      {"parse_int", [](M& x) {
         // Leading blanks are skipped and parsing stops at the first non-digit, so "  -42x" is -42
         // and "12 " is 12. Without a digit, as in "+" or "x1", the result is the marker value
         // -2^62, not a trap.
         x.t(1, "  -42x"); x.bi(2, 1, BI_PARSE_INT); x.pi(2);
         x.t(1, "+"); x.bi(2, 1, BI_PARSE_INT); x.pi(2);
         x.t(1, "x1"); x.bi(2, 1, BI_PARSE_INT); x.pi(2);
         x.t(1, "12 "); x.bi(2, 1, BI_PARSE_INT); x.pi(2);
       }, "-42\n-4611686018427387904\n-4611686018427387904\n12\n", 0, nullptr},
      {"int_to_text and len", [](M& x) { x.i(1, INT64_MIN); x.bi(2, 1, BI_INT_TO_TEXT); x.pt(2); x.bi(3, 2, BI_LEN); x.pi(3); },
       "-9223372036854775808\n20\n", 0, nullptr},
      {"int_to_text and print_int of 0, -7 and the limits", [](M& x) {
         // INT64_MIN is here because its magnitude does not fit an int64_t, so negating it before
         // printing digits would overflow. Both conversions must agree on every value.
         for (int64_t v : {(int64_t)0, (int64_t)-7, INT64_MAX, INT64_MIN}) {
           x.i(1, v); x.bi(2, 1, BI_INT_TO_TEXT); x.pt(2); x.pi(1);
         }
       }, "0\n0\n-7\n-7\n9223372036854775807\n9223372036854775807\n-9223372036854775808\n-9223372036854775808\n", 0, nullptr},
      {"len of a number object", [](M& x) { x.m.new_(1, 0); x.bi(2, 1, BI_LEN); },
       "", 6, "`len` needs a text, a multi, or a map"},
      {"byte_at", [](M& x) { x.t(1, "A"); x.i(2, 0); x.bi(3, 1, BI_BYTE_AT); x.pi(3); x.i(2, -1); x.bi(3, 1, BI_BYTE_AT); },
       "65\n", 6, "byte index out of range"},
      {"multi push get latest pop shift", [](M& x) {
         x.bi(1, TEXT, BI_MULTI_NEW);
         x.t(2, "a"); x.bi(0, 1, BI_MULTI_PUSH);
         x.t(2, "b"); x.bi(0, 1, BI_MULTI_PUSH);
         x.t(2, "c"); x.bi(0, 1, BI_MULTI_PUSH);
         // `latest` and `multi_get` leave the item in the multi, so r3 is not dropped after them.
         // `shift` and `pop` hand the item over, hence the drops that follow those two.
         x.bi(3, 1, BI_LATEST); x.pt(3);
         x.i(2, 1); x.bi(3, 1, BI_MULTI_GET); x.pt(3);
         x.bi(3, 1, BI_SHIFT); x.pt(3); x.m.drop(3);
         x.bi(3, 1, BI_POP); x.pt(3); x.m.drop(3);
         x.bi(3, 1, BI_COUNT); x.pi(3);
         // After "a" was shifted out and "c" popped, "b" is left at index 0, so index 1 is the
         // first one out of range.
         x.i(2, 1);
         x.m.drop_masks(0x2, 0);  // the trap's unwinding releases the multi
         x.bi(3, 1, BI_MULTI_GET);
       }, "c\nb\na\nc\n1\n", 6, "multi index out of range"},
      {"pop of empty", [](M& x) { x.bi(1, SCALAR, BI_MULTI_NEW); x.bi(2, 1, BI_POP); }, "", 6, "`pop` on an empty multi"},
      {"latest of empty", [](M& x) { x.bi(1, SCALAR, BI_MULTI_NEW); x.bi(2, 1, BI_LATEST); }, "", 6, "latest of an empty multi"},
      {"count of a non-container", [](M& x) { x.t(1, "a"); x.bi(2, 1, BI_COUNT); }, "", 6, "count of a non-container"},
      {"push a non-text into a text multi", [](M& x) { x.bi(1, TEXT, BI_MULTI_NEW); x.bi(2, SCALAR, BI_MULTI_NEW); x.bi(0, 1, BI_MULTI_PUSH); },
       "", 6, "not a text value"},
      {"wrong container type", [](M& x) { x.bi(1, 0x33, BI_MAP_NEW); x.i(2, 1); x.bi(3, 1, BI_MULTI_GET); },
       "", 6, "wrong container type"},
      {"null receiver", [](M& x) { x.i(2, 1); x.bi(3, 1, BI_MULTI_GET); }, "", 6, "null receiver"},
      {"sort is stable, reverse, slice", [](M& x) {
         x.bi(1, SCALAR, BI_MULTI_NEW);
         // Sorted this is -3, 0, 5, 9 and reversed 9, 5, 0, -3. The slice from 1 is cut off at the
         // end and holds 5, 0, -3, so its count is 3 and its item 0 is 5, while item 3 of the
         // source is still -3.
         for (int64_t v : {5, -3, 9, 0}) { x.i(2, v); x.bi(0, 1, BI_MULTI_PUSH); }
         x.bi(0, 1, BI_SORT);
         x.bi(0, 1, BI_REVERSE);
         x.i(2, 1); x.i(3, 100); x.bi(4, 1, BI_SLICE);
         x.bi(5, 4, BI_COUNT); x.pi(5);
         x.m.move(6, 4); x.i(7, 0); x.bi(8, 6, BI_MULTI_GET); x.pi(8);
         x.m.move(6, 1); x.i(7, 3); x.bi(8, 6, BI_MULTI_GET); x.pi(8);
         // The slice is a multi of its own, so it and its source are released separately.
         x.m.drop(1);
         x.m.drop(4);
       }, "3\n5\n-3\n", 0, nullptr},
      {"sort texts by elem_cmp", [](M& x) {
         x.bi(1, TEXT, BI_MULTI_NEW);
         // Byte 0xc3 has to sort last. Compared as signed chars it would be negative and come
         // first. "a" before "ab" checks that a prefix orders ahead of the longer text.
         for (const char* s : {"b", "ab", "\xc3", "a"}) { x.t(2, s); x.bi(0, 1, BI_MULTI_PUSH); }
         x.bi(0, 1, BI_SORT);
         x.t(2, ","); x.bi(3, 1, BI_JOIN); x.pt(3);
         x.m.drop(1);
       }, "a,ab,b,\xc3\n", 0, nullptr},
      {"multi_set replaces and a swap keeps both", [](M& x) {
         x.bi(1, TEXT, BI_MULTI_NEW);
         x.t(2, "x"); x.bi(0, 1, BI_MULTI_PUSH);
         x.t(2, "y"); x.bi(0, 1, BI_MULTI_PUSH);
         // swap items 0 and 1 as the order clause does: get both, set both
         x.m.move(4, 1); x.i(5, 0); x.bi(10, 4, BI_MULTI_GET);
         x.i(5, 1); x.bi(11, 4, BI_MULTI_GET);
         // This takes "x" out of slot 0 while r10 still refers to it. The next set stores it into
         // slot 1, so the text must outlive its own replacement for the join to give "y+x".
         x.m.move(6, 1); x.i(7, 0); x.m.move(8, 11); x.bi(0, 6, BI_MULTI_SET);
         x.i(7, 1); x.m.move(8, 10); x.bi(0, 6, BI_MULTI_SET);
         x.t(2, "+"); x.bi(3, 1, BI_JOIN); x.pt(3);
         // Index 2 equals the count: `multi_set` replaces items and does not append.
         x.i(7, 2);
         x.m.drop_masks(0x2, 0);
         x.bi(0, 6, BI_MULTI_SET);
       }, "y+x\n", 6, "multi index out of range"},
      {"map set get has remove key_at val_at", [](M& x) {
         // The key kind and the value kind are packed into the single operand of `BI_MAP_NEW`.
         x.bi(1, ks_elem_kinds_map(TEXT, SCALAR), BI_MAP_NEW);
         x.t(2, "k"); x.i(3, 1); x.bi(0, 1, BI_MAP_SET);
         x.t(2, "j"); x.i(3, 2); x.bi(0, 1, BI_MAP_SET);
         x.t(2, ""); x.t(4, "k"); x.m.op3(OP_CONCAT, 2, 2, 4); x.i(3, 3); x.bi(0, 1, BI_MAP_SET);  // same key, another object
         // Still 2, because keys match by their bytes and not by object: the third set changed the
         // value of "k" from 1 to 3.
         x.bi(5, 1, BI_COUNT); x.pi(5);
         x.m.move(6, 1); x.t(7, "k"); x.bi(8, 6, BI_MAP_GET); x.pi(8);
         // r7 now holds a slot number instead of a key. Slot 0 is still "k", the first key set, so
         // overwriting its value did not move it.
         x.i(7, 0); x.bi(8, 6, BI_VAL_AT); x.pi(8);
         x.bi(8, 6, BI_KEY_AT); x.pt(8);
         // `remove` reports whether the key was there: 1 the first time, 0 the second. With the
         // key gone, `map_get_or_zero` gives 0 where `map_get` traps.
         x.t(7, "k"); x.bi(8, 6, BI_REMOVE); x.pi(8);
         x.bi(8, 6, BI_REMOVE); x.pi(8);
         x.bi(8, 6, BI_MAP_HAS); x.pi(8);
         x.bi(8, 6, BI_MAP_GET_OR_ZERO); x.pi(8);
         x.m.drop_masks(0x2, 0);
         x.bi(8, 6, BI_MAP_GET);
       }, "2\n3\n3\nk\n1\n0\n0\n0\n", 7, "missing map key"},
      // The taken Text and the map are released apart: the sanitizer tree
      // sees a second release of the value if its slot kept it.
      {"map_take moves a value out and keeps the key", [](M& x) {
         x.bi(1, ks_elem_kinds_map(TEXT, TEXT), BI_MAP_NEW);
         x.t(2, "k"); x.t(3, "v"); x.bi(0, 1, BI_MAP_SET);
         x.m.move(6, 1); x.t(7, "k"); x.bi(8, 6, BI_MAP_TAKE); x.pt(8);
         // A second take finds the emptied slot and gives 0, the same answer as for the absent key
         // "j" below. `map_has` is what tells the two apart, and the final count of 1 shows that
         // taking "j" added no entry.
         x.bi(9, 6, BI_MAP_TAKE); x.pi(9);
         x.bi(9, 6, BI_MAP_HAS); x.pi(9);
         x.t(7, "j"); x.bi(9, 6, BI_MAP_TAKE); x.pi(9);
         x.bi(9, 1, BI_COUNT); x.pi(9);
         x.m.drop(8);
         x.m.drop(1);
       }, "v\n0\n1\n0\n1\n", 0, nullptr},
      {"map slot out of range", [](M& x) { x.bi(1, 0, BI_MAP_NEW); x.i(2, 0); x.bi(3, 1, BI_KEY_AT); }, "", 6, "map slot out of range"},
      {"clone_text and text_lt", [](M& x) {
         x.t(1, "ab"); x.bi(2, 1, BI_CLONE_TEXT); x.pt(2);
         // 0 stands for a null text here. Cloning it gives null again, and `text_lt` puts it
         // before the empty text.
         x.i(3, 0); x.bi(4, 3, BI_CLONE_TEXT); x.pi(4);
         x.i(5, 0); x.t(6, ""); x.bi(7, 5, BI_TEXT_LT); x.pi(7);
         x.t(5, "ab"); x.t(6, "abc"); x.bi(7, 5, BI_TEXT_LT); x.pi(7);
         // Bytes compare unsigned, so 0x80 is not less than 'z'.
         x.t(5, "\x80"); x.t(6, "z"); x.bi(7, 5, BI_TEXT_LT); x.pi(7);
       }, "ab\n0\n1\n1\n0\n", 0, nullptr},
      {"variant_tag", [](M& x) { x.m.new_(1, 0); x.bi(2, 1, BI_VARIANT_TAG); x.pi(2); x.t(1, "a"); x.bi(2, 1, BI_VARIANT_TAG); },
       "0\n", 6, "variant tag of a native value"},
      {"float_to_text", [](M& x) {
         // The values sit on both sides of the switches in notation: 1e20 is written out and 1e21
         // takes an exponent, 0.000001 is written out and 1.5e-07 is not. Whole numbers keep a
         // ".0", and negative zero keeps its sign.
         for (double v : {0.1, 100.0, 1e20, 1e21, 1e-6, 1.5e-7, -0.0, 1.0 / 3}) { x.f(1, v); x.bi(2, 1, BI_FLOAT_TO_TEXT); x.pt(2); }
       }, "0.1\n100.0\n100000000000000000000.0\n1e+21\n0.000001\n1.5e-07\n-0.0\n0.3333333333333333\n", 0, nullptr},
      {"float trunc float_cmp", [](M& x) {
         x.i(1, -3); x.bi(2, 1, BI_FLOAT); x.bi(3, 2, BI_FLOAT_TO_TEXT); x.pt(3);
         // Truncation goes towards zero, so -1.9 gives -1 and not -2.
         x.f(1, -1.9); x.bi(2, 1, BI_TRUNC); x.pi(2);
         // NaN orders above 1.0 from either side (1, then -1), which keeps the comparison
         // consistent under swapped operands. The two zeros compare equal.
         x.f(1, NAN); x.f(2, 1.0); x.bi(3, 1, BI_FLOAT_CMP); x.pi(3);
         x.f(1, 1.0); x.f(2, NAN); x.bi(3, 1, BI_FLOAT_CMP); x.pi(3);
         x.f(1, -0.0); x.f(2, 0.0); x.bi(3, 1, BI_FLOAT_CMP); x.pi(3);
         // This is 2^63, one more than INT64_MAX and exactly representable as a double.
         x.f(1, 9223372036854775808.0); x.bi(2, 1, BI_TRUNC);
       }, "-3.0\n-1\n1\n-1\n0\n", 6, "trunc: float has no integer value"},
      {"parse_float", [](M& x) {
         x.t(1, "1.5"); x.bi(2, 1, BI_PARSE_FLOAT); x.bi(3, 2, BI_FLOAT_TO_TEXT); x.pt(3);
         // Unlike `parse_int`, a trailing blank makes the parse fail, and the result is a NaN. It
         // is compared as raw register bits, since a NaN never equals itself as a float.
         x.t(1, "1.5 "); x.bi(2, 1, BI_PARSE_FLOAT); x.i(4, (int64_t)UINT64_C(0xFFF8000000000000)); x.m.op3(OP_EQ, 3, 2, 4); x.pi(3);
       }, "1.5\n1\n", 0, nullptr},
      {"bytes and base64", [](M& x) {
         x.t(1, "QQ=="); x.bi(2, 1, BI_BASE64_DECODE); x.bi(3, 2, BI_BYTES_LEN); x.pi(3);
         x.i(4, 0); x.m.move(5, 2); x.m.move(6, 4); x.bi(7, 5, BI_BYTES_AT); x.pi(7);
         // Bad input gives 0 instead of a trap: here a length that is no multiple of four, next
         // padding before the last group, then padding misplaced inside a group.
         x.t(1, "QQ="); x.bi(3, 1, BI_BASE64_DECODE); x.pi(3);
         x.t(1, "Q===Q==="); x.bi(3, 1, BI_BASE64_DECODE); x.pi(3);
         for (const char* bad : {"QQ=A", "Q=Q=", "A===", "====", "=QQQ"}) {
           x.t(1, bad); x.bi(3, 1, BI_BASE64_DECODE); x.pi(3);
         }
         x.t(1, "QUI="); x.bi(14, 1, BI_BASE64_DECODE); x.bi(3, 14, BI_BYTES_LEN); x.pi(3);
         x.t(1, "hello"); x.bi(8, 1, BI_BYTES_OF_TEXT); x.bi(9, 8, BI_BASE64_ENCODE); x.pt(9);
         // r2 still holds the single byte 65 decoded at the start, so the joined bytes read
         // "helloA".
         x.m.move(10, 8); x.m.move(11, 2); x.bi(12, 10, BI_BYTES_CONCAT); x.bi(13, 12, BI_TEXT_OF_BYTES); x.pt(13);
         x.m.move(11, 8); x.bi(12, 10, BI_BYTES_EQ); x.pi(12);
       }, "1\n65\n0\n0\n0\n0\n0\n0\n0\n2\naGVsbG8=\nhelloA\n1\n", 0, nullptr},
      {"error_record of a caught trap", [](M& x) {
         Label h = x.m.label();
         x.m.try_(1, h);
         x.i(2, 0);
         // r2 is 0, so this is 0 / 0. The trap goes to the handler bound below and the body
         // carries on from there.
         x.m.op3(OP_DIV, 2, 2, 2);
         x.m.bind(h);
         // Class 1 is `Error`, whose four fields the built-in fills. Field 0 is the trap's code, 2
         // the method's name and 3 the message.
         x.m.new_(1, 1);
         x.bi(1, 1, BI_ERROR_RECORD);
         x.m.getf(2, 1, 0); x.pi(2);
         x.m.getf(2, 1, 2); x.pt(2);
         x.m.getf(2, 1, 3); x.pt(2);
         // Class 0, `P`, has one field, so the same built-in refuses it.
         x.m.new_(3, 0);
         x.bi(3, 3, BI_ERROR_RECORD);
       }, "1\nmain\ndivision by zero\n", 6, "error record is not a 4-field class"},
      {"unassigned and later families", [](M& x) { x.bi(1, 0, 89); }, "", 8, "unknown builtin"},
      {"system, JSON and digest built-ins reach their families", [](M& x) {
         x.t(1, "/"); x.bi(2, 1, BI_FS_EXISTS); x.pi(2);
         x.m.move(3, 2); x.i(4, SCALAR); x.bi(5, 3, BI_JSON_ENCODE); x.pt(5);
         // A SHA-1 digest has 20 bytes whatever the length of its input.
         x.t(6, ""); x.bi(6, 6, BI_BYTES_OF_TEXT); x.bi(7, 6, BI_SHA1); x.bi(8, 7, BI_BYTES_LEN); x.pi(8);
       }, "1\n1\n20\n", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    // The bodies name classes by index, so `P` must be added first (0) and `Error` second (1).
    b.add_class(Class{"P", 0, {Field{"x"}}, {}});
    b.add_class(Class{"Error", 0, {Field{"code"}, Field{"line"}, Field{"method", TEXT}, Field{"msg", TEXT}}, {}});
    Method& m = b.method("main", 0, 16);
    b.set_entry(m.index);
    M x{m};
    c.body(x);
    m.ret0();
    expect_outcome(run_image(b), c.name, c.want_out, c.trap_code, c.trap_msg);
  }
}

// The offset a plain scan gives: the first (backward: the last) i with
// s[i, i + m) == p, or -1.
int64_t scan_find(const std::string& s, const std::string& p, bool backward) {
  if (p.size() > s.size()) return -1;
  int64_t r = -1;
  // The bound is inclusive, so an empty pattern also matches at `s.size()`, which is the answer of
  // the backward scan. A backward scan keeps overwriting `r` until the last match.
  for (size_t i = 0; i + p.size() <= s.size(); i++)
    if (s.compare(i, p.size(), p) == 0) {
      r = (int64_t)i;
      if (!backward) break;
    }
  return r;
}

int64_t fast_find(const std::string& s, const std::string& p, bool backward) {
  return ks_text_find((const uint8_t*)s.data(), (uint32_t)s.size(), (const uint8_t*)p.data(),
                      (uint32_t)p.size(), backward);
}

// Every text over {a, b} up to 10 bytes against every pattern up to 6
// bytes (periodic, borderless and everything between), then longer random
// texts over three bytes with patterns cut from them, in both directions.
TEST(Builtins, TextFindAgreesWithAPlainScan) {
  std::vector<std::string> small;
  for (int len = 0; len <= 10; len++)
    for (int bits = 0; bits < (1 << len); bits++) {
      std::string t;
      // Bit i of `bits` picks character i: length 3 with bits 5 gives "bab".
      for (int i = 0; i < len; i++) t += (bits >> i) & 1 ? 'b' : 'a';
      small.push_back(t);
    }
  for (const std::string& s : small)
    for (const std::string& p : small) {
      // `small` is ordered by length, so the first pattern over 6 bytes ends the useful ones. That
      // leaves 2047 texts against 127 patterns.
      if (p.size() > 6) break;
      for (bool back : {false, true}) ASSERT_EQ(fast_find(s, p, back), scan_find(s, p, back)) << s << " / " << p << " " << back;
    }
  // A fixed seed, so that a failing round can be repeated.
  srand(7);
  for (int round = 0; round < 20000; round++) {
    std::string s;
    size_t n = (size_t)(rand() % 200);
    // Odd rounds draw from two letters and even ones from three. The smaller alphabet gives more
    // repeats and partial matches.
    for (size_t i = 0; i < n; i++) s += (char)("abc"[rand() % (round % 2 ? 2 : 3)]);
    std::string p;
    // Testing `n` first also keeps the modulo below from dividing by zero.
    if (n && rand() % 2) {
      size_t at = (size_t)rand() % n;
      p = s.substr(at, (size_t)rand() % (n - at) + 1);
      // Flipping the low bit of one byte ('b' becomes 'c') makes a near miss out of a pattern that
      // was certain to occur.
      if (rand() % 3 == 0) p[(size_t)rand() % p.size()] ^= 1;
    } else {
      // These patterns can be longer than the text, which covers the -1 answer.
      size_t m = (size_t)(rand() % 12) + 1;
      for (size_t i = 0; i < m; i++) p += (char)("ab"[rand() % 2]);
    }
    for (bool back : {false, true}) ASSERT_EQ(fast_find(s, p, back), scan_find(s, p, back)) << s << " / " << p << " " << back;
  }
  // Bytes past 127 order above the others, and a NUL is a byte like any.
  EXPECT_EQ(fast_find(std::string("x\0\xff\0\xff", 5), std::string("\0\xff", 2), true), 3);
  // The 0x80 at offset 1 is followed by 0xff, so it matches just half of the pattern. The full
  // match starts at 3.
  EXPECT_EQ(fast_find(std::string("\xff\x80\xff\x80\x7f", 5), std::string("\x80\x7f", 2), false), 3);
}

}  // namespace
