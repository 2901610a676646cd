// table_schema.h — Class tables written by hand for table-store and log
// tests: each class as its field kinds, field classes and indexes, turned
// into the vm_class records the loader would make. Tests only.
#pragma once

#include <cstdint>
#include <vector>

#include "loader.h"

namespace TestTables {

// Class tables written by hand: fields by kind, field class and indexes.
struct ClassSpec {
  std::vector<uint8_t> kinds;
  std::vector<uint32_t> fclass;       // FIELD_NO_CLASS when empty
  std::vector<std::vector<uint32_t>> indexes;  // per index: flags, then columns
  std::vector<uint32_t> felem = {};   // element kinds, 0 when empty
  std::vector<std::vector<uint32_t>> sets = {};  // per field set, by field: field, then members
};

struct Schema {
  std::vector<vm_class> classes;
  std::vector<std::vector<uint8_t>> kinds;
  std::vector<std::vector<uint32_t>> fclass, felem, names, words, set_words;

  explicit Schema(const std::vector<ClassSpec>& specs);
};

}  // namespace TestTables
