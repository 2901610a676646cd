// preprocess.h — The build-flag filter as a state machine, shared by the
// whole-list preprocessor and the streaming lexer. Private to the lexer.
#pragma once

#include <string>
#include <vector>

#include "lexer/lexer.h"

namespace Lexer {

class Preproc {
 public:
  Preproc(Diag::Collector& diag, const std::string& path) : diag_(diag), path_(path) {}
  // Takes the next token in order; true when it is kept. Directives, the flag
  // name after #if and the tokens of inactive regions are dropped. EOF is
  // always kept.
  bool feed(Token& t);
  // After the last token: reports a section left open (the innermost only).
  void finish();

 private:
  struct Section {
    bool active;
    bool seen_else;
    int line, col;  // of the section's #if
  };
  void error(int line, int col, const char* msg);
  void open_section(bool active, int line, int col);

  Diag::Collector& diag_;
  const std::string& path_;
  std::vector<Section> open_;  // innermost last
  int inactive_ = 0;           // open sections that are not active; tokens pass only at 0
  bool pending_if_ = false;    // the previous token was #if
  int if_line_ = 0, if_col_ = 0;
};

}  // namespace Lexer
