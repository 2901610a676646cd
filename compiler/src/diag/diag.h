// diag.h — Diagnostics of the user's program: the records every phase builds,
// their text rendering with source line and caret, and the per-run collector
// that sorts and de-duplicates them when read. Failures of the environment
// (files, manifest, build) are not diagnostics; the driver prints those.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Diag {

enum class Severity { error, warning };

// A source position with its file: the path exactly as the driver handed it
// to the phase; line and column count from 1, the column in bytes.
struct Site {
  std::string file;
  int line = 0;
  int col = 0;
};

struct Related {
  Site site;
  std::string text;
};

struct Diagnostic {
  std::string code;  // e.g. "KS-E201"
  Severity severity = Severity::error;
  Site site;
  std::string message;
  std::vector<Related> related;  // in the order given; usually empty
};

// Maps a file path to its source text, or nullptr when the path is unknown.
using SourceLookup = std::function<const std::string*(const std::string&)>;

// Code prefixes: every phase forms its codes by appending digits (two after
// an error prefix, three after the warning prefix).
inline constexpr const char* lexer_prefix = "KS-E0";
inline constexpr const char* parser_prefix = "KS-E1";
inline constexpr const char* types_prefix = "KS-E2";
inline constexpr const char* owner_prefix = "KS-E3";
inline constexpr const char* emit_prefix = "KS-E4";
inline constexpr const char* warning_prefix = "KS-W";

Related related_site(std::string file, int line, int col, std::string text);
Diagnostic make(std::string code, Severity sev, std::string file, int line, int col,
                std::string message, std::vector<Related> related = {});
Diagnostic error(std::string code, std::string file, int line, int col, std::string message,
                 std::vector<Related> related = {});
Diagnostic warning(std::string code, std::string file, int line, int col, std::string message,
                   std::vector<Related> related = {});

const char* severity_word(Severity sev);
// The site's source line (without its newline); false when there is none.
bool line_text(const SourceLookup& lookup, const Site& site, std::string_view* out);
std::string caret_line(int col);
// One line (the header) or three (header, source line, caret).
std::vector<std::string> render_block(const SourceLookup& lookup, const Site& site,
                                      const std::string& header);
// The diagnostic's text: lines joined by "\n", no final newline.
std::string render(const SourceLookup& lookup, const Diagnostic& d);
// The texts of a list of diagnostics joined by "\n\n" ("" for none). Each
// file's line starts are indexed once, so the cost is linear in the output.
std::string render_list(const SourceLookup& lookup, const std::vector<Diagnostic>& ds);
// The same text handed to `sink` in pieces (one per diagnostic, separators
// included), so output far larger than memory never has to be held at once.
void render_list_to(const SourceLookup& lookup, const std::vector<Diagnostic>& ds,
                    const std::function<void(std::string_view)>& sink);

// The diagnostics of one run, in the order added. Reading sorts stably by
// site (file bytes, line, column) and keeps the first of each
// (code, file, line, column); the stored sequence never changes by reading.
class Collector {
 public:
  void add(Diagnostic d) { items_.push_back(std::move(d)); }
  const std::vector<Diagnostic>& added() const { return items_; }
  std::vector<Diagnostic> diagnostics() const;
  bool has_error() const;
  int exit_code() const { return has_error() ? 1 : 0; }
  std::string render_all(const SourceLookup& lookup) const;

 private:
  std::vector<Diagnostic> items_;
};

}  // namespace Diag
