// The deletion barrier of the built-ins that hand values back out of a
// container (pop, shift) or replace or remove them (multi_set, map_set,
// remove) while the collector marks: a collected instance that leaves a
// container, directly or inside an owned value, is shaded, so hiding it in a
// register and storing it into an already black object cannot get it swept.
#include <gtest/gtest.h>

#include "builtin_harness.h"
#include "cont.h"

using namespace TestImage;

namespace {

enum { C_G = 0, C_BOX = 1 };

struct Barrier {
  Builder b;
  Harness* h;
  Barrier() {
    b.add_class({"G", CLASS_GC, {{"next", GCREF, C_G, 0, false, 0}}, {}, 0, 0});
    b.add_class({"Box", 0, {{"g", GCREF, C_G, 0, false, 0}}, {}, 0, 0});
    h = new Harness(b);
  }
  ~Barrier() { delete h; }
  instance_obj* g() { return ks_obj_new(h->rt(), C_G); }
  static bool white(const instance_obj* o) { return !(o->h.flags & (FLAG_GRAY | FLAG_BLACK)); }
};

uint64_t slot(const void* p) { return (uint64_t)(uintptr_t)p; }

TEST(Barrier, ValuesLeavingContainersWhileMarking) {
  struct Case {
    const char* name;
    uint32_t id;
    bool boxed;  // the collected instance sits inside an owned Box
  } cases[] = {
      {"pop of a GCREF item", BI_POP, false},
      {"shift of a GCREF item", BI_SHIFT, false},
      {"pop of an owned value leading to one", BI_POP, true},
      {"shift of an owned value leading to one", BI_SHIFT, true},
      {"multi_set replacing a GCREF item", BI_MULTI_SET, false},
      {"map_set replacing a GCREF value", BI_MAP_SET, false},
      {"remove of a GCREF value", BI_REMOVE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Barrier t;
    shard_runtime* rt = t.h->rt();
    instance_obj* g = t.g();
    uint64_t item = slot(g);
    instance_obj* box = nullptr;
    if (c.boxed) {
      box = ks_obj_new(rt, C_BOX);
      box->fields[0] = slot(g);
      item = slot(box);
    }
    uint64_t container;
    if (c.id == BI_MAP_SET || c.id == BI_REMOVE) {
      map_obj* m = ks_map_new(rt, SCALAR, GCREF);
      uint64_t old;
      ks_map_set(m, 7, item, &old);
      container = slot(m);
    } else {
      multi_obj* m = ks_multi_new(rt, c.boxed ? OWNED : GCREF);
      ks_multi_push(m, item);
      container = slot(m);
    }
    ks_gc_begin(rt);
    ASSERT_TRUE(Barrier::white(g));
    t.h->R[1] = container;
    t.h->R[2] = c.id == BI_MULTI_SET ? 0 : 7;
    t.h->R[3] = 0;  // the replacing value
    ASSERT_EQ(t.h->call(c.id), 0) << t.h->msg;
    EXPECT_FALSE(Barrier::white(g));
    if (c.boxed) t.h->drop(t.h->R[0]);  // the popped Box is the caller's
    t.h->drop(container);
    while (rt->gc.phase != GC_IDLE) ks_gc_slice(rt, 64);
  }
}

}  // namespace
