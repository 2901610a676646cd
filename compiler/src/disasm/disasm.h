// disasm.h — Turns a .ksb image into the text listing of `ksc --dump-bc`:
// constants, classes with their fields, interfaces, vtable rows, every method
// with its line table, drop table and instructions, and the entry method.
//
// It reads far less strictly than the VM's loader: it checks only what it
// needs to walk the bytes. Every read is bounded by the bytes that remain, and
// every count or length is checked against them before anything is reserved,
// so a hostile image yields Bad("truncated") rather than a large allocation.
// The listing is built whole and returned; a malformed image gives no partial
// listing. The opcode forms, builtin names and kinds come from ks_image.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Disasm {

// A malformed image; what() is the one message ("truncated", "bad magic", ...).
class Bad : public std::runtime_error {
 public:
  explicit Bad(const std::string& msg) : std::runtime_error(msg) {}
};

// The listing of an image; throws Bad. Every line ends with '\n'.
std::string dump(std::string_view image);
inline std::string dump(const uint8_t* data, size_t len) {
  return dump(std::string_view(reinterpret_cast<const char*>(data), len));
}

// Little-endian reads at offset off; Bad("truncated") when they would pass the end.
uint8_t u8(std::string_view bytes, uint64_t off);
uint16_t u16(std::string_view bytes, uint64_t off);
uint32_t u32(std::string_view bytes, uint64_t off);
int64_t i64(std::string_view bytes, uint64_t off);

// Fields of an instruction word, extracted by the shared header's macros.
uint32_t op(uint32_t w);
uint32_t a(uint32_t w);
uint32_t b(uint32_t w);
uint32_t c(uint32_t w);
uint32_t bx(uint32_t w);
int32_t sbx(uint32_t w);  // Bx - 32768

// "now" ... "variant_tag" for ids 0-14, "builtin%d" for every other id.
std::string builtin_name(uint32_t id);
// "SCALAR" ... "MAP" for 0-5, "KIND%d" otherwise (FLOAT prints as KIND6).
std::string kind_name(uint32_t kind);
// The text in double quotes with \" \\ \n \t and \xNN for other bytes below 0x20.
std::string quote(std::string_view text);
// "{}" or "{r0,r3}": the set bits in ascending order.
std::string mask_str(uint64_t mask);
// One instruction at index pc: the mnemonic padded to ten columns, then operands.
std::string ins_str(uint32_t word, uint32_t pc);

}  // namespace Disasm
