// main_parse.h — The driver's parse step: lex and parse every file, then
// substitute the top-level constants of all files into every file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "driver/driver.h"

namespace Main {

// (path, program) in compile order.
using ParsedList = std::vector<std::pair<std::string, Ast::Program>>;

// Every file lexed and parsed in order; then one constant map folded over
// the files in order (a later file's constant replaces an earlier one of the
// same name, silently) and, when it is not empty, substituted into every
// program.
ParsedList parse_all(Diag::Collector& diag, const FileList& files);

}  // namespace Main
