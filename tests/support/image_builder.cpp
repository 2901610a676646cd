// image_builder.cpp — byte layout of the test image builder.
#include "image_builder.h"

#include <cstdio>
#include <cstdlib>

namespace TestImage {

namespace {

// Ends the whole process instead of recording a test failure, so the code after a call to it can
// rely on the check having held.
[[noreturn]] void die(const char* what) {
  fprintf(stderr, "image_builder: %s\n", what);
  abort();
}

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
// The old size is kept as an index, and data() is read only after the resize, because growing the
// vector may move its storage.
void put16(Bytes& b, uint16_t v) {
  size_t at = b.size();
  b.resize(at + 2);
  ks_wr_u16(b.data() + at, v);
}
void put32(Bytes& b, uint32_t v) {
  size_t at = b.size();
  b.resize(at + 4);
  ks_wr_u32(b.data() + at, v);
}
void put64(Bytes& b, uint64_t v) {
  size_t at = b.size();
  b.resize(at + 8);
  ks_wr_u64(b.data() + at, v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Method

Method& Method::line(uint32_t source_line) {
  lines.push_back({pc(), source_line});
  return *this;
}

Method& Method::drop_masks(uint64_t owned, uint64_t gc) {
  drops.push_back({pc(), owned, gc});
  return *this;
}

// The id is the label's position in label_pc_, where -1 means not yet bound, so a jump may name a
// label before its place is known.
Label Method::label() {
  label_pc_.push_back(-1);
  return Label{(int)label_pc_.size() - 1, this};
}

// Binding the same label again overwrites the earlier pc; jumps not yet resolved then all go to
// the last place bound.
Method& Method::bind(Label l) {
  if (l.method != this || l.id < 0 || (size_t)l.id >= label_pc_.size())
    die("bind of a label of another method");
  label_pc_[l.id] = pc();
  return *this;
}

uint32_t Method::raw(uint32_t word) {
  code.push_back(word);
  return pc() - 1;
}
uint32_t Method::abc(uint32_t op, uint32_t a, uint32_t b, uint32_t c) {
  return raw(ks_ins_abc(op, a, b, c));
}
uint32_t Method::abx(uint32_t op, uint32_t a, uint32_t bx) { return raw(ks_ins_abx(op, a, bx)); }
uint32_t Method::asbx(uint32_t op, uint32_t a, int32_t disp) {
  return raw(ks_ins_asbx(op, a, disp));
}

// Interns through owner_, which Builder::method sets, so these loaders work only on methods
// created by a Builder.
uint32_t Method::load_int(uint32_t a, int64_t v) { return loadk(a, owner_->k_int(v)); }
uint32_t Method::load_text(uint32_t a, std::string_view v) { return loadk(a, owner_->k_text(v)); }
uint32_t Method::load_float(uint32_t a, double v) { return loadk(a, owner_->k_float(v)); }

// A jump's label must come from the same method; its target is patched in resolve.
void Method::fixup(Label l) {
  if (l.method != this) die("jump to a label of another method");
  // Records pc() as the position of the jump itself, so this must run before the jump word is
  // appended.
  fixups_.push_back({pc(), l.id});
}

// The bias alone encodes a displacement of zero; it holds the place until resolve writes the real
// one.
uint32_t Method::jmp(Label l) {
  fixup(l);
  return abx(OP_JMP, 0, KS_SBX_BIAS);
}
uint32_t Method::jz(uint32_t a, Label l) {
  fixup(l);
  return abx(OP_JZ, a, KS_SBX_BIAS);
}
uint32_t Method::try_(uint32_t a, Label handler) {
  fixup(handler);
  return abx(OP_TRY, a, KS_SBX_BIAS);
}

void Method::resolve() {
  for (auto [at, id] : fixups_) {
    if (id < 0 || (size_t)id >= label_pc_.size() || label_pc_[id] < 0) die("jump to an unbound label");
    // Displacements count from the instruction after the jump. A jump at pc 2 to a label at pc 5
    // gets 5 - 3 = 2; a jump at pc 5 back to pc 2 gets 2 - 6 = -4.
    int64_t d = label_pc_[id] - ((int64_t)at + 1);
    if (d < -32768 || d > 32767) die("jump displacement out of range");
    uint32_t w = code[at];
    // Keeps the low half of the word as it was emitted and replaces only the high half, which
    // holds the biased displacement.
    code[at] = (w & 0xFFFFu) | (uint32_t)(d + KS_SBX_BIAS) << 16;
  }
  // Patched jumps are forgotten, so a second build leaves them alone and handles only jumps added
  // since; rebinding a label after a build no longer moves the old ones.
  fixups_.clear();
}

// ---------------------------------------------------------------------------
// Builder: constants

uint32_t Builder::k_int_raw(int64_t v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  consts_.push_back({CONST_INT, bits, {}, {}});
  return (uint32_t)consts_.size() - 1;
}
uint32_t Builder::k_text_raw(std::string_view v) {
  consts_.push_back({CONST_TEXT, 0, std::string(v), {}});
  return (uint32_t)consts_.size() - 1;
}
uint32_t Builder::k_float_raw(uint64_t bits) {
  consts_.push_back({CONST_FLOAT, bits, {}, {}});
  return (uint32_t)consts_.size() - 1;
}
// The payload is written only for a tag other than int, float or text; with one of those three,
// bytes() ignores it and writes the zero bits or empty text stored here.
uint32_t Builder::k_bad_tag(uint8_t tag, const Bytes& payload) {
  consts_.push_back({tag, 0, {}, payload});
  return (uint32_t)consts_.size() - 1;
}

// Raw constants never enter the lookup maps, so k_int(5) after k_int_raw(5) still adds a second
// record.
uint32_t Builder::k_int(int64_t v) {
  auto it = ints_.find(v);
  if (it != ints_.end()) return it->second;
  return ints_[v] = k_int_raw(v);
}
uint32_t Builder::k_text(std::string_view v) {
  auto it = texts_.find(v);
  if (it != texts_.end()) return it->second;
  uint32_t k = k_text_raw(v);
  texts_.emplace(std::string(v), k);
  return k;
}
uint32_t Builder::k_float(double v) { return k_float_bits(ks_double_bits(v)); }
// Keying by bit pattern keeps 0.0 and -0.0 apart and lets a NaN be found again, which ordering by
// double value could not do.
uint32_t Builder::k_float_bits(uint64_t bits) {
  auto it = floats_.find(bits);
  if (it != floats_.end()) return it->second;
  return floats_[bits] = k_float_raw(bits);
}

uint32_t Builder::name_const(const std::string& name, uint32_t k) {
  named_[name] = k;
  return k;
}
uint32_t Builder::k(const std::string& name) const {
  auto it = named_.find(name);
  if (it == named_.end()) die("unknown named constant");
  return it->second;
}

// ---------------------------------------------------------------------------
// Builder: classes, interfaces, methods

uint32_t Builder::add_class(Class c) {
  // Name indexes are fixed here; changing a name later through cls() does not change the constant
  // that gets written.
  c.name_k = k_text(c.name);
  for (Field& f : c.fields) f.name_k = f.unnamed ? NO_INDEX : k_text(f.name);
  classes_.push_back(std::move(c));
  return (uint32_t)classes_.size() - 1;
}

uint32_t Builder::add_interface(const std::string& name, uint32_t method_count) {
  uint32_t nk = k_text(name);
  ifaces_.push_back({name, method_count, nk});
  return (uint32_t)ifaces_.size() - 1;
}

// Slots are numbered through the interfaces in the order added: with method counts 2, 3 and 1,
// interface 2 starts at slot 5. An index past the end gives the total.
uint32_t Builder::slot_base(uint32_t iface) const {
  uint32_t base = 0;
  for (uint32_t i = 0; i < iface && i < ifaces_.size(); i++) base += ifaces_[i].method_count;
  return base;
}

void Builder::add_vtable_row(uint32_t cls, uint32_t iface, std::vector<uint32_t> methods) {
  rows_.push_back({cls, iface, std::move(methods)});
}

Method& Builder::method(const std::string& name, uint8_t arg_count, uint8_t reg_count,
                        uint32_t cls) {
  // methods_ is a deque, so appending here leaves references to earlier methods valid.
  methods_.emplace_back();
  Method& m = methods_.back();
  m.name = name;
  m.name_k = k_text(name);
  m.arg_count = arg_count;
  m.reg_count = reg_count;
  m.cls = cls;
  m.index = (uint32_t)methods_.size() - 1;
  m.owner_ = this;
  return m;
}

// ---------------------------------------------------------------------------
// Builder: bytes

Bytes Builder::bytes(Layout* layout) {
  Layout lay;
  // Header space is reserved first and filled last, because the section offsets are known only
  // once everything behind it is written.
  Bytes out(KS_HEADER_SIZE, 0);

  lay.const_offset = (uint32_t)out.size();
  for (const Const& c : consts_) {
    lay.constant.push_back((uint32_t)out.size());
    put8(out, c.tag);
    if (c.tag == CONST_INT || c.tag == CONST_FLOAT) {
      put64(out, c.bits);
    } else if (c.tag == CONST_TEXT) {
      put32(out, (uint32_t)c.text.size());
      out.insert(out.end(), c.text.begin(), c.text.end());
    } else {
      out.insert(out.end(), c.raw.begin(), c.raw.end());
    }
  }

  lay.class_offset = (uint32_t)out.size();
  for (const Class& c : classes_) {
    size_t start = out.size();
    lay.cls.push_back((uint32_t)start);
    put32(out, c.name_k);
    put32(out, c.flags);
    put32(out, (uint32_t)c.fields.size());
    // Kinds take one byte each, then padding brings the record to a multiple of four, counted from
    // its own start since text constants can leave the section unaligned. Three fields: 12 + 3 =
    // 15, so one pad byte.
    for (const Field& f : c.fields) put8(out, (uint8_t)f.kind);
    while ((out.size() - start) % 4 != 0) put8(out, c.pad_byte);
    for (const Field& f : c.fields) put32(out, f.name_k);
    for (const Field& f : c.fields) put32(out, f.field_class);
    for (const Field& f : c.fields) put32(out, f.elem);
    put32(out, (uint32_t)c.indexes.size());
    for (const Index& ix : c.indexes) {
      put32(out, ix.flags);
      put32(out, (uint32_t)ix.columns.size());
      for (uint32_t col : ix.columns) put32(out, col);
    }
    // Sets given without the flag are left out; the flag with no sets still writes a count of
    // zero.
    if (c.flags & CLASS_FIELD_SETS) {
      put32(out, (uint32_t)c.sets.size());
      for (const FieldSet& fs : c.sets) {
        put32(out, fs.field);
        put32(out, (uint32_t)fs.members.size());
        for (uint32_t mem : fs.members) put32(out, mem);
      }
    }
  }

  lay.iface_offset = (uint32_t)out.size();
  for (const Interface& i : ifaces_) {
    lay.iface.push_back((uint32_t)out.size());
    put32(out, i.name_k);
    put32(out, i.method_count);
  }
  lay.vtable_offset = (uint32_t)out.size();
  // The row count is stored in the section itself, as the header gets no field for it. A row
  // carries no length of its own, so its method list is written exactly as given.
  put32(out, (uint32_t)rows_.size());
  for (const VtableRow& r : rows_) {
    lay.row.push_back((uint32_t)out.size());
    put32(out, r.cls);
    put32(out, r.iface);
    for (uint32_t m : r.methods) put32(out, m);
  }

  lay.method_offset = (uint32_t)out.size();
  for (Method& m : methods_) {
    // Must come before the code words are copied out, or jumps would keep their placeholder
    // displacement.
    m.resolve();
    lay.method.push_back((uint32_t)out.size());
    put32(out, m.name_k);
    put32(out, m.cls);
    put8(out, m.arg_count);
    put8(out, m.reg_count);
    put16(out, m.reserved);
    // Code length is in bytes, not instructions: three instructions give 12.
    put32(out, (uint32_t)(m.code.size() * 4));
    lay.code.push_back((uint32_t)out.size());
    for (uint32_t w : m.code) put32(out, w);
    put32(out, (uint32_t)m.lines.size());
    for (auto [pc, ln] : m.lines) {
      put32(out, pc);
      put32(out, ln);
    }
    put32(out, (uint32_t)m.drops.size());
    for (const DropEntry& d : m.drops) {
      put32(out, d.pc);
      put64(out, d.owned_mask);
      put64(out, d.gc_mask);
    }
  }
  lay.size = (uint32_t)out.size();

  image_header h;
  // An override changes only the header; the sections stay where they are and the reported layout
  // keeps the true offsets.
  h.magic = header.magic.value_or(KS_IMAGE_MAGIC_U32);
  h.version = header.version.value_or(KS_IMAGE_VERSION);
  h.const_offset = header.const_offset.value_or(lay.const_offset);
  h.const_count = header.const_count.value_or((uint32_t)consts_.size());
  h.class_offset = header.class_offset.value_or(lay.class_offset);
  h.class_count = header.class_count.value_or((uint32_t)classes_.size());
  h.iface_offset = header.iface_offset.value_or(lay.iface_offset);
  h.iface_count = header.iface_count.value_or((uint32_t)ifaces_.size());
  h.method_offset = header.method_offset.value_or(lay.method_offset);
  h.method_count = header.method_count.value_or((uint32_t)methods_.size());
  h.entry_method = entry_;
  ks_header_encode(out.data(), &h);

  // Moved out last, since the header fields above still read from it.
  if (layout) *layout = std::move(lay);
  return out;
}

// ---------------------------------------------------------------------------
// Byte surgery

void patch_u8(Bytes& b, size_t off, uint8_t v) {
  if (off + 1 > b.size()) die("patch out of range");
  b[off] = v;
}
void patch_u16(Bytes& b, size_t off, uint16_t v) {
  if (off + 2 > b.size()) die("patch out of range");
  ks_wr_u16(b.data() + off, v);
}
void patch_u32(Bytes& b, size_t off, uint32_t v) {
  if (off + 4 > b.size()) die("patch out of range");
  ks_wr_u32(b.data() + off, v);
}
void patch_u64(Bytes& b, size_t off, uint64_t v) {
  if (off + 8 > b.size()) die("patch out of range");
  ks_wr_u64(b.data() + off, v);
}
Bytes truncated(const Bytes& b, size_t n) {
  // Asking for more bytes than there are returns a full copy.
  return Bytes(b.begin(), b.begin() + (ptrdiff_t)(n < b.size() ? n : b.size()));
}

Bytes with_trailer(const Bytes& runtime, const Bytes& image) {
  Bytes out = runtime;
  out.insert(out.end(), image.begin(), image.end());
  uint8_t t[KS_TRAILER_SIZE];
  // Stores both part sizes; the trailer goes last, at a fixed size, so it can be located from the
  // end of the file.
  ks_trailer_encode(t, runtime.size(), image.size());
  out.insert(out.end(), t, t + KS_TRAILER_SIZE);
  return out;
}

bool write_file(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector's data() may be null, which fwrite must not be given.
  bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose comes first in the test so the file is closed even after a short write, and because
  // buffered data may fail to reach the file only at that point.
  return fclose(f) == 0 && ok;
}

}  // namespace TestImage
