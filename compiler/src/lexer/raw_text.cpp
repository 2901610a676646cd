// raw_text.cpp — Margin stripping of raw text literals: drops the line break
// after the opening backquote, the common indentation of the lines and the
// blanks before the closing backquote. Interpolated segments count as one
// non-blank byte each; they are never changed.
#include "lexer/lexer.h"

namespace Lexer {

// Joins the segments into one string so that min_indent sees lines that run across segments: a
// line that opens with an interpolation gets indentation 0.
std::string segments_shadow(const std::vector<PartDraft>& parts) {
  std::string s;
  for (const PartDraft& p : parts) {
    if (p.kind == PartKind::TEXT)
      s += p.text;
    else
      s += '\x01';
  }
  return s;
}

// Smallest indentation among lines that hold more than blanks, or 0 when there are none; "
// a\n\n  b" gives 2, the empty line being skipped.
int min_indent(std::string_view text) {
  int best = -1;
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    size_t j = i;
    while (j < nl && is_indent_char((unsigned char)text[j])) ++j;
    if (j < nl) {
      int n = int(j - i);
      if (best < 0 || n < best) best = n;
    }
    i = nl + 1;
  }
  return best < 0 ? 0 : best;
}

std::vector<PartDraft> strip_margin(int m, std::vector<PartDraft> parts) {
  if (m == 0) return parts;
  // Carried across segments, so blanks that follow an interpolation on the same line are kept.
  bool line_start = true;
  for (PartDraft& p : parts) {
    if (p.kind != PartKind::TEXT) {
      line_start = false;
      continue;
    }
    std::string out;
    out.reserve(p.text.size());
    size_t i = 0;
    const std::string& t = p.text;
    while (i < t.size()) {
      if (line_start) {
        int k = 0;
        // Takes at most m characters, and fewer from a blank line that is shorter than the margin.
        while (k < m && i < t.size() && is_indent_char((unsigned char)t[i])) {
          ++i;
          ++k;
        }
        line_start = false;
      } else {
        char c = t[i++];
        out += c;
        if (c == '\n') line_start = true;
      }
    }
    p.text = std::move(out);
  }
  return parts;
}

std::vector<PartDraft> drop_trailing_margin(std::vector<PartDraft> parts) {
  if (parts.empty() || parts.back().kind != PartKind::TEXT) return parts;
  std::string& t = parts.back().text;
  size_t j = t.size();
  while (j > 0 && is_indent_char((unsigned char)t[j - 1])) --j;
  // Cuts only blanks that follow a line break, and keeps the break: "a\n  " becomes "a\n", while
  // "a  " stays as it is.
  if (j < t.size() && j > 0 && t[j - 1] == '\n') t.resize(j);
  return parts;
}

std::vector<PartDraft> dedent(std::vector<PartDraft> parts) {
  bool multi_line = false;
  for (const PartDraft& p : parts)
    if (p.kind == PartKind::TEXT && p.text.find('\n') != std::string::npos) multi_line = true;
  if (!multi_line) return parts;
  if (!parts.empty() && parts[0].kind == PartKind::TEXT && !parts[0].text.empty() &&
      parts[0].text[0] == '\n') {
    // Must precede min_indent and strip_margin; the position moves along with the text, to column
    // 1 of the next line.
    parts[0].text.erase(0, 1);
    ++parts[0].line;
    parts[0].col = 1;
  }
  int m = min_indent(segments_shadow(parts));
  return drop_trailing_margin(strip_margin(m, std::move(parts)));
}

}  // namespace Lexer
