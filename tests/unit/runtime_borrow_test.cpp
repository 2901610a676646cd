// Borrow counter states, and collector-tracked instances whose header word
// (the tracked-list link) borrows never touch.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "borrow.h"
#include "obj.h"

namespace {

enum Op { BS, BX, RS, RX };

TEST(Borrow, CounterStates) {
  struct Step {
    Op op;
    int rc;        // expected result of a borrow (ignored for releases)
    int32_t after; // counter afterwards
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"two shared, then exclusive fails until both are released",
       {{BS, 0, 1}, {BS, 0, 2}, {BX, -1, 2}, {RS, 0, 1}, {BX, -1, 1}, {RS, 0, 0}, {BX, 0, -1}}},
      {"exclusive blocks shared and exclusive until released",
       {{BX, 0, -1}, {BS, -1, -1}, {BX, -1, -1}, {RX, 0, 0}, {BS, 0, 1}}},
  };
  for (const Case& c : cases) {
    obj_header o;
    memset(&o, 0, sizeof o);
    o.kind = OBJ_TEXT;
    for (const Step& s : c.steps) {
      int rc = 0;
      switch (s.op) {
        case BS: rc = ks_borrow_shared(&o); break;
        case BX: rc = ks_borrow_excl(&o); break;
        case RS: ks_release_shared(&o); break;
        case RX: ks_release_excl(&o); break;
      }
      EXPECT_EQ(rc, s.rc) << c.what;
      EXPECT_EQ(o.borrows, s.after) << c.what;
    }
  }
}

TEST(Borrow, SharedCounterNeverWraps) {
  obj_header o;
  memset(&o, 0, sizeof o);
  o.borrows = INT32_MAX;
  EXPECT_EQ(ks_borrow_shared(&o), -1);
  EXPECT_EQ(o.borrows, INT32_MAX);
}

TEST(Borrow, TrackedInstancesKeepTheirLink) {
  obj_header next, o;
  memset(&o, 0, sizeof o);
  o.flags = FLAG_GC;
  o.gc_next = &next;
  EXPECT_EQ(ks_borrow_excl(&o), 0);
  EXPECT_EQ(ks_borrow_shared(&o), 0);
  EXPECT_EQ(ks_borrow_excl(&o), 0);
  ks_release_shared(&o);
  ks_release_excl(&o);
  EXPECT_EQ(o.gc_next, &next);
  o.flags = FLAG_GC | FLAG_BLACK;
  EXPECT_EQ(ks_borrow_shared(&o), 0);
  EXPECT_EQ(o.gc_next, &next);
}

TEST(Borrow, StaticTextsHaveNoCounter) {
  // A constant text is shared read-only by every shard: borrows of it never
  // write the header, and two exclusive borrows of one constant both succeed.
  text_obj* t = ks_static_text_new("abc", 3);
  ASSERT_NE(t, nullptr);
  obj_header before = t->h;
  EXPECT_EQ(ks_borrow_excl(&t->h), 0);
  EXPECT_EQ(ks_borrow_excl(&t->h), 0);
  EXPECT_EQ(ks_borrow_shared(&t->h), 0);
  ks_release_shared(&t->h);
  ks_release_excl(&t->h);
  EXPECT_EQ(memcmp(&before, &t->h, sizeof before), 0);
  ks_static_text_free(t);
}

}  // namespace
