// image_builder.h — Assembles .ksb images for tests, before and beside the
// emitter: constants (interned or raw), classes with fields and indexes,
// interfaces, vtable rows, and methods written instruction by instruction with
// labels for jumps, line and drop tables. It writes valid images in the
// writer's layout, and reports where every record landed so a test can patch
// bytes, truncate or override header fields to make deliberately broken ones.
//
// Tests only; never linked into ksc or ksvm. It does no checking of its own
// beyond resolving labels: an out-of-range operand is written as given, which
// is what loader tests need. All numbers come from ks_image.h.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_image.h"

namespace TestImage {

using Bytes = std::vector<uint8_t>;

class Builder;

struct Field {
  std::string name;                    // interned as a Text constant when the class is added
  uint32_t kind = SCALAR;              // value_kind byte (any value, for broken images)
  uint32_t field_class = FIELD_NO_CLASS;
  uint32_t elem = 0;                   // elem_kinds of a container field
  bool unnamed = false;                // write NO_INDEX as the name
  uint32_t name_k = 0;                 // set by Builder::add_class (unless unnamed)
};

struct Index {
  uint32_t flags = 0;                  // INDEX_UNIQUE or 0
  std::vector<uint32_t> columns;       // field numbers
};

// The classes a value of one field may be of (a union's or an interface's).
struct FieldSet {
  uint32_t field = 0;
  std::vector<uint32_t> members;       // class indexes
};

struct Class {
  std::string name;
  uint32_t flags = 0;                  // CLASS_GC, CLASS_FIELD_SETS or 0
  std::vector<Field> fields;
  std::vector<Index> indexes;
  uint8_t pad_byte = 0;                // value of the pad bytes (non-zero for broken images)
  uint32_t name_k = 0;                 // set by Builder::add_class
  std::vector<FieldSet> sets = {};     // written when flags has CLASS_FIELD_SETS
};

struct Interface {
  std::string name;
  uint32_t method_count = 1;
  uint32_t name_k = 0;                 // set by Builder::add_interface
};

struct VtableRow {
  uint32_t cls = 0;
  uint32_t iface = 0;
  std::vector<uint32_t> methods;
};

// A jump target inside one method; create with Method::label, place with bind.
struct Label {
  int id = -1;
  const void* method = nullptr;  // the Method that made it; a jump or bind elsewhere stops the test
};

struct DropEntry {
  uint32_t pc;
  uint64_t owned_mask;
  uint64_t gc_mask;
};

// One method record. Instruction helpers append a word and return its pc.
class Method {
 public:
  std::string name;
  uint32_t name_k = 0;                 // Text constant of the name
  uint32_t cls = NO_INDEX;             // declaring class, NO_INDEX for a free fn
  uint8_t arg_count = 0;
  uint8_t reg_count = 1;
  uint16_t reserved = 0;
  std::vector<uint32_t> code;
  std::vector<std::pair<uint32_t, uint32_t>> lines;  // {pc, line}
  std::vector<DropEntry> drops;
  uint32_t index = 0;                  // method index in the image

  uint32_t pc() const { return (uint32_t)code.size(); }

  // A line entry / drop entry at the current pc (the next instruction).
  Method& line(uint32_t source_line);
  Method& drop_masks(uint64_t owned, uint64_t gc);

  Label label();
  Method& bind(Label l);  // the label names the next instruction

  uint32_t raw(uint32_t word);
  uint32_t abc(uint32_t op, uint32_t a, uint32_t b, uint32_t c);
  uint32_t abx(uint32_t op, uint32_t a, uint32_t bx);
  uint32_t asbx(uint32_t op, uint32_t a, int32_t disp);  // raw displacement

  uint32_t nop() { return abc(OP_NOP, 0, 0, 0); }
  uint32_t loadk(uint32_t a, uint32_t k) { return abx(OP_LOADK, a, k); }
  uint32_t load_int(uint32_t a, int64_t v);       // interns the constant
  uint32_t load_text(uint32_t a, std::string_view v);
  uint32_t load_float(uint32_t a, double v);
  uint32_t move(uint32_t a, uint32_t b) { return abc(OP_MOVE, a, b, 0); }
  uint32_t op3(uint32_t op, uint32_t a, uint32_t b, uint32_t c) { return abc(op, a, b, c); }
  uint32_t op2(uint32_t op, uint32_t a, uint32_t b) { return abc(op, a, b, 0); }
  uint32_t op1(uint32_t op, uint32_t a) { return abc(op, a, 0, 0); }
  uint32_t jmp(Label l);
  uint32_t jz(uint32_t a, Label l);
  uint32_t try_(uint32_t a, Label handler);
  uint32_t endtry() { return abc(OP_ENDTRY, 0, 0, 0); }
  uint32_t call(uint32_t a, uint32_t method) { return abx(OP_CALL, a, method); }
  uint32_t icall(uint32_t a, uint32_t slot) { return abx(OP_ICALL, a, slot); }
  uint32_t ret(uint32_t a) { return abc(OP_RET, a, 0, 0); }
  uint32_t ret0() { return abc(OP_RET0, 0, 0, 0); }
  uint32_t new_(uint32_t a, uint32_t cls_index) { return abx(OP_NEW, a, cls_index); }
  uint32_t getf(uint32_t a, uint32_t obj, uint32_t field) { return abc(OP_GETF, a, obj, field); }
  uint32_t setf(uint32_t obj, uint32_t field, uint32_t v) { return abc(OP_SETF, obj, field, v); }
  uint32_t drop(uint32_t a) { return abc(OP_DROP, a, 0, 0); }
  uint32_t builtin(uint32_t a, uint32_t b, uint32_t id) { return abc(OP_BUILTIN, a, b, id); }
  uint32_t db_stub() { return abc(OP_DB_STUB, 0, 0, 0); }
  uint32_t trap(uint32_t code16) { return abx(OP_TRAP, 0, code16); }

 private:
  friend class Builder;
  Builder* owner_ = nullptr;
  std::vector<int64_t> label_pc_;                 // -1 until bound
  std::vector<std::pair<uint32_t, int>> fixups_;  // {pc, label id}
  void fixup(Label l);
  void resolve();
};

// Where each record landed in the bytes of the last build, for patching.
struct Layout {
  uint32_t const_offset = 0, class_offset = 0, iface_offset = 0, vtable_offset = 0,
           method_offset = 0, size = 0;
  std::vector<uint32_t> constant;   // start of each constant record (its tag byte)
  std::vector<uint32_t> cls;        // start of each class record
  std::vector<uint32_t> iface;      // start of each interface record
  std::vector<uint32_t> row;        // start of each vtable row
  std::vector<uint32_t> method;     // start of each method record
  std::vector<uint32_t> code;       // first instruction word of each method
};

// Header fields to write instead of the computed ones (broken images).
struct HeaderOverride {
  std::optional<uint32_t> magic, version, const_offset, const_count, class_offset, class_count,
      iface_offset, iface_count, method_offset, method_count;
};

class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Interned constants: the same value gives the same index (floats by bits).
  uint32_t k_int(int64_t v);
  uint32_t k_text(std::string_view v);
  uint32_t k_float(double v);
  uint32_t k_float_bits(uint64_t bits);
  // A new record every time.
  uint32_t k_int_raw(int64_t v);
  uint32_t k_text_raw(std::string_view v);
  uint32_t k_float_raw(uint64_t bits);
  // A constant with an unknown tag and the given payload bytes (broken images).
  uint32_t k_bad_tag(uint8_t tag, const Bytes& payload = {});
  uint32_t const_count() const { return (uint32_t)consts_.size(); }

  // Named constants: remember a constant index under a name for later lookups.
  uint32_t name_const(const std::string& name, uint32_t k);
  uint32_t k(const std::string& name) const;  // aborts when the name is unknown

  // Adds a class; interns its name and then its field names (unnamed fields
  // excepted) in order; returns its class index.
  uint32_t add_class(Class c);
  Class& cls(uint32_t index) { return classes_[index]; }
  uint32_t class_count() const { return (uint32_t)classes_.size(); }

  uint32_t add_interface(const std::string& name, uint32_t method_count);
  uint32_t slot_base(uint32_t iface) const;
  void add_vtable_row(uint32_t cls, uint32_t iface, std::vector<uint32_t> methods);

  // A new method record (name interned now); the reference stays valid.
  Method& method(const std::string& name, uint8_t arg_count = 0, uint8_t reg_count = 1,
                 uint32_t cls = NO_INDEX);
  Method& method_at(uint32_t index) { return methods_[index]; }
  uint32_t method_count() const { return (uint32_t)methods_.size(); }

  void set_entry(uint32_t method_index) { entry_ = method_index; }
  HeaderOverride header;

  // The image: header, then the four sections in order. Resolves labels.
  Bytes bytes(Layout* layout = nullptr);

 private:
  struct Const {
    uint8_t tag;
    uint64_t bits;
    std::string text;
    Bytes raw;  // payload of a bad tag
  };
  std::vector<Const> consts_;
  std::map<int64_t, uint32_t> ints_;
  std::map<uint64_t, uint32_t> floats_;
  std::map<std::string, uint32_t, std::less<>> texts_;
  std::map<std::string, uint32_t> named_;
  std::deque<Class> classes_;
  std::deque<Interface> ifaces_;
  std::vector<VtableRow> rows_;
  std::deque<Method> methods_;
  uint32_t entry_ = NO_INDEX;
};

// Byte surgery on built images.
void patch_u8(Bytes& b, size_t off, uint8_t v);
void patch_u16(Bytes& b, size_t off, uint16_t v);
void patch_u32(Bytes& b, size_t off, uint32_t v);
void patch_u64(Bytes& b, size_t off, uint64_t v);
Bytes truncated(const Bytes& b, size_t n);  // the first n bytes

// A single executable: runtime bytes, the image, then the 20-byte trailer.
Bytes with_trailer(const Bytes& runtime, const Bytes& image);
// Writes bytes to a file; returns false on failure.
bool write_file(const std::string& path, const Bytes& b);
// The bytes as a string_view (for readers that take one).
inline std::string_view view(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace TestImage
