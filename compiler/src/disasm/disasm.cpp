// disasm.cpp — the .ksb listing. Reads the image in one forward pass per
// section with a bounded cursor; the text grows in one buffer.
#include "disasm/disasm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fmt/fmt.h"
#include "ks_image.h"

namespace Disasm {

namespace {

// A listing larger than this is refused: names are printed raw, so a small
// hostile image could otherwise repeat one long name into gigabytes.
constexpr size_t kMaxListing = size_t(1) << 28;

// Serves the fixed messages; those that carry a number are formatted at the spot and thrown as Bad
// directly.
[[noreturn]] void bad(const char* msg) { throw Bad(msg); }

// Bounded cursor over the image.
struct Cursor {
  std::string_view s;
  // May start past the end, since offsets come straight from the header or a caller.
  uint64_t pos = 0;

  // With 10 bytes and pos 12 the plain subtraction would wrap to a huge count; returning 0 makes
  // the next need() fail instead.
  uint64_t left() const { return pos <= s.size() ? s.size() - pos : 0; }
  // Fails unless n bytes remain; n may be any 64-bit count.
  void need(uint64_t n) const {
    // Compares against the remainder rather than testing pos + n, a sum that could wrap for a
    // large n.
    if (n > left()) bad("truncated");
  }
  // Does no check of its own, so need() comes first. The pointer refers to the image itself and
  // stays usable after pos moves on.
  const uint8_t* at() const { return reinterpret_cast<const uint8_t*>(s.data()) + pos; }
  uint8_t rd8() {
    need(1);
    uint8_t v = at()[0];
    pos += 1;
    return v;
  }
  uint16_t rd16() {
    need(2);
    uint16_t v = ks_rd_u16(at());
    pos += 2;
    return v;
  }
  uint32_t rd32() {
    need(4);
    uint32_t v = ks_rd_u32(at());
    pos += 4;
    return v;
  }
  uint64_t rd64() {
    need(8);
    uint64_t v = ks_rd_u64(at());
    pos += 8;
    return v;
  }
  void skip(uint64_t n) {
    need(n);
    pos += n;
  }
};

// Fixed buffer for one instruction line, filled without printf: the
// instruction loop is the bulk of any listing. The longest line ("  " pc
// "  TRY       r255, handler -> -32767" and the like) is far below its size.
struct Line {
  // The append methods do not test n, so whoever adds a new operand form must keep its longest
  // line within this array.
  char s[112];
  size_t n = 0;

  void str(const char* t) {
    while (*t) s[n++] = *t++;
  }
  void ch(char c) { s[n++] = c; }
  void u(uint64_t v) {
    // Twenty digits hold the largest 64-bit value. They come out lowest first and are then copied
    // in reverse; the do-while makes 0 print as one digit.
    char d[20];
    int k = 0;
    do {
      d[k++] = (char)('0' + v % 10);
      v /= 10;
    } while (v);
    while (k) s[n++] = d[--k];
  }
  // printf's "%04lld": at least four characters, zero-padded after the sign.
  void pc4(int64_t v) {
    // Negating in unsigned arithmetic keeps the most negative value well defined.
    uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    int width = 4;
    if (v < 0) {
      ch('-');
      // The sign takes one of the four places: -7 gives -007, 42 gives 0042, and 12345 is printed
      // in full.
      width = 3;
    }
    int digits = 1;
    for (uint64_t t = m; t >= 10; t /= 10) digits++;
    for (; digits < width; digits++) ch('0');
    u(m);
  }
  void reg(char prefix, uint32_t v) {
    ch(prefix);
    u(v);
  }
  std::string_view view() const { return std::string_view(s, n); }
};

// The mnemonic padded to ten columns.
void mnemonic(Line& l, const char* name) {
  // Padding is counted from here rather than from the start of the line, because methods() has
  // already written the pc in front.
  size_t start = l.n;
  l.str(name);
  while (l.n - start < 10) l.ch(' ');
}

// The text of ins_str into l.
void ins_text(Line& l, uint32_t w, uint32_t pc) {
  uint32_t o = KS_OP(w);
  int form = ks_op_form(o);
  if (form == KS_FORM_INVALID) {
    // An unknown opcode is shown with its number instead of raising an error, so the listing goes
    // on with the next word.
    l.str("?OP");
    l.u(o);
    return;
  }
  const char* name = ks_op_name(o);
  // Returns ahead of mnemonic(), which would leave trailing spaces after a name without operands.
  if (form == KS_FORM_NONE) {
    l.str(name);
    return;
  }
  // Jumps count from the following instruction: at pc 10 an offset of -3 leads to 8, shown as
  // 0008. The 64-bit sum lets a target before the start of the code show as negative.
  int64_t target = (int64_t)pc + 1 + KS_SBX(w);
  mnemonic(l, name);
  switch (form) {
    case KS_FORM_A:
      l.reg('r', KS_A(w));
      break;
    case KS_FORM_AB:
      l.reg('r', KS_A(w));
      l.str(", ");
      l.reg('r', KS_B(w));
      break;
    case KS_FORM_ABC:
      l.reg('r', KS_A(w));
      l.str(", ");
      l.reg('r', KS_B(w));
      l.str(", ");
      l.reg('r', KS_C(w));
      break;
    case KS_FORM_AK:
    case KS_FORM_AM:
    case KS_FORM_AS:
    case KS_FORM_AN:
      l.reg('r', KS_A(w));
      l.str(", ");
      // The letter matches the labels used elsewhere in the listing: k for constants, m for
      // methods, s for interface slots and c for classes.
      l.reg(form == KS_FORM_AK ? 'k' : form == KS_FORM_AM ? 'm' : form == KS_FORM_AS ? 's' : 'c', KS_BX(w));
      break;
    case KS_FORM_J:
      l.str("-> ");
      l.pc4(target);
      break;
    case KS_FORM_AJ:
      l.reg('r', KS_A(w));
      l.str(", -> ");
      l.pc4(target);
      break;
    case KS_FORM_TRY:
      l.reg('r', KS_A(w));
      l.str(", handler -> ");
      l.pc4(target);
      break;
    case KS_FORM_GETF:
      l.reg('r', KS_A(w));
      l.str(", ");
      l.reg('r', KS_B(w));
      l.str(", ");
      // The field number is in C here but in B for KS_FORM_SETF, where C is the register.
      l.reg('f', KS_C(w));
      break;
    case KS_FORM_SETF:
      l.reg('r', KS_A(w));
      l.str(", ");
      l.reg('f', KS_B(w));
      l.str(", ");
      l.reg('r', KS_C(w));
      break;
    case KS_FORM_BUILTIN: {
      static const char hex[] = "0123456789abcdef";
      uint32_t id = KS_C(w);
      l.reg('r', KS_A(w));
      // For these two, B is shown as a pair of hex digits instead of a register: 19 prints as
      // kinds=0x13.
      if (id == BI_MULTI_NEW || id == BI_MAP_NEW) {
        l.str(", kinds=0x");
        l.ch(hex[KS_B(w) >> 4]);
        l.ch(hex[KS_B(w) & 15]);
      } else {
        l.str(", ");
        l.reg('r', KS_B(w));
      }
      l.str(", ");
      // The names end at BI_VARIANT_TAG. builtin_name() applies the same bound, so a builtin added
      // after it needs both changed.
      if (id <= BI_VARIANT_TAG) {
        l.str(ks_builtin_name(id));
      } else {
        l.str("builtin");
        l.u(id);
      }
      break;
    }
    case KS_FORM_TRAP:
      l.u(KS_BX(w));
      break;
  }
}

struct Constant {
  uint8_t tag;
  uint64_t bits;          // the Int's or the Float's 64 bits
  // The image must outlive the constants, as no bytes are copied.
  std::string_view text;  // CONST_TEXT bytes, a view into the image
};

// Output buffer with the size guard.
struct Out {
  std::string text;
  Out() { text.reserve(4096); }
  void add(std::string_view s) {
    // Tested before appending, so the buffer never grows past the limit.
    if (text.size() + s.size() > kMaxListing) bad("listing too large");
    text.append(s);
  }
  void line(std::string_view s) {
    add(s);
    add("\n");
  }
  void addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Out::addf(const char* fmt, ...) {
  // Longer output is cut to 255 characters, which is why names and quoted texts of any length go
  // through add() or line() instead.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  add(std::string_view(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1));
}

// The format must hold a single conversion for a long long, with a result below 64 characters.
std::string fmt(const char* f, long long v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A name field: the constant's text raw, or a stand-in for a bad index.
void add_name(Out& o, const std::vector<Constant>& ks, uint32_t idx) {
  // With 3 constants, index 7 prints as <k7?> and the listing continues.
  if (idx >= ks.size()) {
    o.addf("<k%u?>", idx);
    return;
  }
  const Constant& k = ks[idx];
  switch (k.tag) {
    case CONST_INT:
      o.addf("%lld", (long long)(int64_t)k.bits);
      return;
    case CONST_TEXT:
      o.add(k.text);
      return;
    case CONST_FLOAT:
      o.add(Fmt::hex_float(ks_bits_double(k.bits)));
      return;
  }
  bad("unknown constant tag");  // unreachable: tags are checked when read
}

void read_header(Cursor& cur, image_header& h) {
  uint32_t magic = cur.rd32();
  // Magic and version are tested before the header's full length, so a file of another kind or
  // version gets a message that says so instead of "truncated".
  if (magic != KS_IMAGE_MAGIC_U32) bad("bad magic");
  uint32_t version = cur.rd32();
  if (version != KS_IMAGE_VERSION) {
    char buf[64];
    snprintf(buf, sizeof buf, "unsupported version %u", version);
    throw Bad(buf);
  }
  // Eight bytes are already consumed, so this asks for the rest of the header; the decoder then
  // reads from the start of the image, not from the cursor.
  cur.need(KS_HEADER_SIZE - 8);
  ks_header_decode(reinterpret_cast<const uint8_t*>(cur.s.data()), &h);
}

void constants(std::string_view img, const image_header& h, std::vector<Constant>& ks, Out& o) {
  Cursor cur{img, h.const_offset};
  for (uint32_t i = 0; i < h.const_count; i++) {
    // Each record takes at least 5 bytes, so the vector stays within the image's size.
    Constant k{cur.rd8(), 0, {}};
    if (k.tag == CONST_INT || k.tag == CONST_FLOAT) {
      k.bits = cur.rd64();
    } else if (k.tag == CONST_TEXT) {
      uint32_t len = cur.rd32();
      // The length is tested before the view is taken, since substr() would quietly shorten one
      // that runs past the end.
      if (len > cur.left()) bad("text constant overruns image");
      k.text = img.substr(cur.pos, len);
      cur.pos += len;
    } else {
      char buf[64];
      snprintf(buf, sizeof buf, "constant %u: unknown tag %u", i, (unsigned)k.tag);
      throw Bad(buf);
    }
    // The whole table is read before any of it is printed, and later sections look up their names
    // in it by index.
    ks.push_back(k);
  }
  o.line("== CONSTANTS ==");
  for (uint32_t i = 0; i < ks.size(); i++) {
    const Constant& k = ks[i];
    if (k.tag == CONST_INT) {
      o.addf("k%-3u INT  %lld\n", i, (long long)(int64_t)k.bits);
    } else if (k.tag == CONST_TEXT) {
      o.addf("k%-3u TEXT ", i);
      o.line(quote(k.text));
    } else {
      o.addf("k%-3u FLT  ", i);
      o.line(Fmt::hex_float(ks_bits_double(k.bits)));
    }
  }
}

void classes(std::string_view img, const image_header& h, const std::vector<Constant>& ks, Out& o) {
  o.line("== CLASSES ==");
  Cursor cur{img, h.class_offset};
  for (uint32_t i = 0; i < h.class_count; i++) {
    // Padding is measured from the record's start, not from the start of the image.
    uint64_t start = cur.pos;
    uint32_t name = cur.rd32();
    uint32_t flags = cur.rd32();
    uint32_t n = cur.rd32();
    cur.need(n);
    // Kinds and names are remembered as pointers because the line is printed after the cursor has
    // passed the whole record.
    const uint8_t* kinds = cur.at();
    cur.pos += n;
    // Rounds the record up to a multiple of 4: with 5 fields, 12 + 5 = 17 bytes need 3 more, and
    // with 4 fields none. The outer remainder turns a pad of 4 into 0.
    cur.skip((4 - (cur.pos - start) % 4) % 4);
    // Widened before multiplying, as a 32-bit product could wrap and pass the test with too small
    // a size.
    cur.need((uint64_t)n * 4);
    const uint8_t* names = cur.at();
    cur.pos += (uint64_t)n * 4;
    cur.skip((uint64_t)n * 8);  // field classes and element kinds
    uint32_t nidx = cur.rd32();
    // Each round consumes at least 8 bytes or fails, so a huge count stops at the end of the
    // image. The entries are not listed but must be passed to reach the next class.
    for (uint32_t j = 0; j < nidx; j++) {
      cur.rd32();  // index flags
      uint32_t cols = cur.rd32();
      cur.skip((uint64_t)cols * 4);
    }
    // The sets are present only under this flag; reading them without it would consume the next
    // record.
    if (flags & CLASS_FIELD_SETS) {
      uint32_t nsets = cur.rd32();
      for (uint32_t j = 0; j < nsets; j++) {
        cur.rd32();  // field number
        cur.skip((uint64_t)cur.rd32() * 4);
      }
    }
    o.addf("c%-3u ", i);
    add_name(o, ks, name);
    o.add((flags & CLASS_GC) ? " flags=gc fields=[" : " flags=- fields=[");
    for (uint32_t j = 0; j < n; j++) {
      if (j) o.add(", ");
      uint32_t fname = ks_rd_u32(names + (size_t)j * 4);
      // A field without a name shows its kind alone.
      if (fname != NO_INDEX) {
        add_name(o, ks, fname);
        o.add(":");
      }
      o.add(kind_name(kinds[j]));
    }
    o.line("]");
  }
}

// Interface records, then the vtable rows that follow them.
void interfaces(std::string_view img, const image_header& h, const std::vector<Constant>& ks, Out& o) {
  o.line("== INTERFACES ==");
  Cursor cur{img, h.iface_offset};
  // Each record is 8 bytes, so this bounds the vectors by the image.
  cur.need((uint64_t)h.iface_count * 8);
  std::vector<uint32_t> counts;
  std::vector<uint64_t> bases;
  counts.reserve(h.iface_count);
  bases.reserve(h.iface_count);
  uint64_t base = 0;
  for (uint32_t i = 0; i < h.iface_count; i++) {
    uint32_t name = cur.rd32();
    uint32_t m = cur.rd32();
    o.addf("i%-3u ", i);
    add_name(o, ks, name);
    // Slots are numbered across all interfaces: with 2 and 3 methods the ranges are s0..s1 and
    // s2..s4. The end is signed so that a first interface with no methods prints s0..s-1 rather
    // than a wrapped number.
    o.addf(" methods=%u slots=s%llu..s%lld\n", m, (unsigned long long)base,
           (long long)(base + m) - 1);
    counts.push_back(m);
    bases.push_back(base);
    base += m;
  }
  // The same cursor carries on, since the row count directly follows the last interface record.
  uint32_t rows = cur.rd32();
  o.line("== VTABLES ==");
  for (uint32_t r = 0; r < rows; r++) {
    uint32_t cls = cur.rd32();
    uint32_t j = cur.rd32();
    // An interface number out of range is given no methods, so its row prints empty and counts and
    // bases are not indexed.
    bool known = j < h.iface_count;
    uint32_t m = known ? counts[j] : 0;
    cur.need((uint64_t)m * 4);
    o.addf("c%u i%u slots s%llu.. -> [", cls, j, (unsigned long long)(known ? bases[j] : 0));
    for (uint32_t q = 0; q < m; q++) {
      if (q) o.add(", ");
      o.addf("m%u", cur.rd32());
    }
    o.line("]");
  }
}

void methods(std::string_view img, const image_header& h, const std::vector<Constant>& ks, Out& o) {
  o.line("== METHODS ==");
  Cursor cur{img, h.method_offset};
  for (uint32_t i = 0; i < h.method_count; i++) {
    uint32_t name = cur.rd32();
    uint32_t cls = cur.rd32();
    uint32_t args = cur.rd8();
    uint32_t regs = cur.rd8();
    if (cur.rd16() != 0) bad("reserved method field is not zero");
    uint32_t code_len = cur.rd32();
    // The instruction loop below reads whole 32-bit words.
    if (code_len % 4 != 0) bad("code length is not a multiple of 4");
    cur.need(code_len);
    // Code is stored ahead of the line and drop tables but printed after them, so each part's
    // position is kept until all three are bounded.
    const uint8_t* code = cur.at();
    cur.pos += code_len;
    uint32_t nlines = cur.rd32();
    cur.need((uint64_t)nlines * KS_LINE_ENTRY_SIZE);
    const uint8_t* lines = cur.at();
    cur.pos += (uint64_t)nlines * KS_LINE_ENTRY_SIZE;
    uint32_t ndrops = cur.rd32();
    cur.need((uint64_t)ndrops * KS_DROP_ENTRY_SIZE);
    const uint8_t* drops = cur.at();
    cur.pos += (uint64_t)ndrops * KS_DROP_ENTRY_SIZE;

    o.addf("m%-3u ", i);
    add_name(o, ks, name);
    o.addf(" args=%u regs=%u ", args, regs);
    if (cls == NO_INDEX) {
      o.add("[free fn]");
    } else {
      o.addf("[class c%u]", cls);
    }
    if (i == h.entry_method) o.add(" [ENTRY]");
    o.add("\n  lines: ");
    if (nlines == 0) o.add("(none)");
    for (uint32_t e = 0; e < nlines; e++) {
      const uint8_t* p = lines + (size_t)e * KS_LINE_ENTRY_SIZE;
      Line l;
      if (e) l.ch(' ');
      l.u(ks_rd_u32(p));
      l.str("->");
      l.u(ks_rd_u32(p + 4));
      o.add(l.view());
    }
    o.add("\n");
    if (ndrops == 0) o.line("  drops: (none)");
    for (uint32_t e = 0; e < ndrops; e++) {
      const uint8_t* p = drops + (size_t)e * KS_DROP_ENTRY_SIZE;
      // An entry holds the pc at offset 0, the owned mask at 4 and the gc mask at 12.
      o.addf("  drops: pc %u owned=", ks_rd_u32(p));
      o.add(mask_str(ks_rd_u64(p + 4)));
      o.add(" gc=");
      o.line(mask_str(ks_rd_u64(p + 12)));
    }
    // pc counts instructions, not bytes, which is the unit jump targets are computed in.
    for (uint32_t pc = 0; pc < code_len / 4; pc++) {
      Line l;
      l.str("  ");
      l.pc4(pc);
      l.str("  ");
      ins_text(l, ks_rd_u32(code + (size_t)pc * 4), pc);
      l.ch('\n');
      o.add(l.view());
    }
  }
}

}  // namespace

uint32_t op(uint32_t w) { return KS_OP(w); }
uint32_t a(uint32_t w) { return KS_A(w); }
uint32_t b(uint32_t w) { return KS_B(w); }
uint32_t c(uint32_t w) { return KS_C(w); }
uint32_t bx(uint32_t w) { return KS_BX(w); }
int32_t sbx(uint32_t w) { return KS_SBX(w); }

// These readers make a cursor for one read, so a value reaching past the end throws Bad: in 4
// bytes, u32 works at offset 0 and fails at 1.
uint8_t u8(std::string_view bytes, uint64_t off) { return Cursor{bytes, off}.rd8(); }
uint16_t u16(std::string_view bytes, uint64_t off) { return Cursor{bytes, off}.rd16(); }
uint32_t u32(std::string_view bytes, uint64_t off) { return Cursor{bytes, off}.rd32(); }
int64_t i64(std::string_view bytes, uint64_t off) { return (int64_t)Cursor{bytes, off}.rd64(); }

std::string builtin_name(uint32_t id) {
  if (id <= BI_VARIANT_TAG) return ks_builtin_name(id);
  return fmt("builtin%lld", id);
}

std::string kind_name(uint32_t kind) {
  static const char* const names[] = {"SCALAR", "OWNED", "GCREF", "TEXT", "MULTI", "MAP"};
  // The bound must match the table's length; later kinds print as KIND with their number.
  if (kind < 6) return names[kind];
  return fmt("KIND%lld", kind);
}

std::string quote(std::string_view text) {
  std::string r;
  r.reserve(text.size() + 2);
  r += '"';
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, are copied unchanged instead
  // of comparing below 0x20 where char is signed.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\x%02x", ch);
          r += buf;
        } else {
          r += (char)ch;
        }
    }
  }
  r += '"';
  return r;
}

std::string mask_str(uint64_t mask) {
  std::string r = "{";
  bool first = true;
  for (int bit = 0; bit < 64; bit++) {
    // The shift binds before the &, so this tests a single bit. A mask of 5 gives {r0,r2} and 0
    // gives {}.
    if (!(mask >> bit & 1)) continue;
    if (!first) r += ',';
    first = false;
    r += "r" + std::to_string(bit);
  }
  return r + "}";
}

// The pc matters for jump targets alone and is not part of the text.
std::string ins_str(uint32_t w, uint32_t pc) {
  Line l;
  ins_text(l, w, pc);
  return std::string(l.view());
}

// Constants go first because the class, interface and method sections resolve their names through
// ks. Each section opens its own cursor at the offset from the header, so their order in the image
// does not matter. A Bad thrown anywhere leaves the caller with no partial listing.
std::string dump(std::string_view img) {
  Cursor cur{img, 0};
  image_header h;
  read_header(cur, h);
  Out o;
  std::vector<Constant> ks;
  constants(img, h, ks, o);
  classes(img, h, ks, o);
  interfaces(img, h, ks, o);
  methods(img, h, ks, o);
  o.line("== ENTRY ==");
  if (h.entry_method == NO_INDEX) {
    o.line("(none)");
  } else {
    o.addf("m%u\n", h.entry_method);
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole listing
  // would be copied.
  return std::move(o.text);
}

}  // namespace Disasm
