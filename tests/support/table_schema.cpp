// table_schema.cpp — see table_schema.h.
#include "table_schema.h"

namespace TestTables {

// Works in two passes: the first lays each class's tables into this object's vectors, and the
// second fills the vm_class records with pointers into them. The records own nothing, so they hold
// only while this Schema lives and its inner vectors stay as built.
Schema::Schema(const std::vector<ClassSpec>& specs) {
    for (const ClassSpec& s : specs) {
      kinds.push_back(s.kinds);
      std::vector<uint32_t> fc = s.fclass;
      // Pads a short or empty list so that the table has one entry per field.
      fc.resize(s.kinds.size(), FIELD_NO_CLASS);
      fclass.push_back(fc);
      std::vector<uint32_t> fe = s.felem;
      fe.resize(s.kinds.size(), 0);
      felem.push_back(fe);
      names.push_back(std::vector<uint32_t>(s.kinds.size(), NO_INDEX));
      std::vector<uint32_t> w;
      for (const auto& x : s.indexes) {
        // An index given as {1, 0, 3} is stored as 1, 2, 0, 3: flags, column count, columns. An
        // empty x has no flags to read.
        w.push_back(x[0]);
        w.push_back((uint32_t)x.size() - 1);
        w.insert(w.end(), x.begin() + 1, x.end());
      }
      words.push_back(w);
      std::vector<uint32_t> sw;
      for (const auto& x : s.sets) {
        sw.push_back(x[0]);
        sw.push_back((uint32_t)x.size() - 1);
        sw.insert(sw.end(), x.begin() + 1, x.end());
      }
      set_words.push_back(sw);
    }
    for (size_t i = 0; i < specs.size(); i++) {
      vm_class c{};
      c.field_count = (uint32_t)kinds[i].size();
      c.kinds = kinds[i].data();
      c.field_names = names[i].data();
      c.field_class = fclass[i].data();
      c.field_elem = felem[i].data();
      c.index_count = (uint32_t)specs[i].indexes.size();
      c.index_words = words[i].data();
      c.set_count = (uint32_t)specs[i].sets.size();
      c.set_words = set_words[i].data();
      classes.push_back(c);
    }
  }

}  // namespace TestTables
