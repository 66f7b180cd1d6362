/*
 * Checks the GLib holders by counting what they give back. A Probe watches a bare GObject through
 * a weak reference, so a test can read how many references remain and whether the object is gone.
 * The table test hands one reference over in several ways, each on a fresh Probe, and then drops
 * what is left. The later tests cover replacing a held object, holders built on a free function,
 * and one error holder used for two failures in a row.
 */
#include "platform/gtk/gobject_ref.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using buildloft::platform::gtk::GBytesPtr;
using buildloft::platform::gtk::GErrorHolder;
using buildloft::platform::gtk::GObjectRef;
using buildloft::platform::gtk::GPtr;

// A plain GObject that records when it is finalized.
struct Probe {
  GObject* obj = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool finalized = false;
  Probe() {
    // The weak reference keeps the address of finalized, so a Probe has to stay where it was
    // built; with copying deleted below it cannot move either.
    g_object_weak_ref(obj, [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  }
  Probe(const Probe&) = delete;
  // After finalization obj points to freed memory, so the flag is tested before the count is read.
  guint refs() const { return finalized ? 0 : g_atomic_int_get(&obj->ref_count); }
};

TEST(GObjectRef, GivesBackEachReferenceOnce) {
  // Each case starts from one reference owned by the test and ends with the
  // number of references left, which the test then drops.
  struct Case {
    const char* name;
    std::function<void(Probe&)> run;
    guint left;
  };
  // left is 0 where the holder dropped the starting reference, and 1 where it took one of its own
  // or gave the pointer back through release().
  const std::vector<Case> cases = {
      {"adopted, then out of scope", [](Probe& p) { GObjectRef<GObject> r(p.obj); }, 0},
      {"ref() takes one of its own",
       [](Probe& p) {
         auto r = GObjectRef<GObject>::ref(p.obj);
         EXPECT_EQ(p.refs(), 2u);
       },
       1},
      {"moved twice",
       [](Probe& p) {
         GObjectRef<GObject> a(p.obj);
         GObjectRef<GObject> b(std::move(a));
         GObjectRef<GObject> c;
         c = std::move(b);
         EXPECT_FALSE(a);
         EXPECT_FALSE(b);
         EXPECT_EQ(c.get(), p.obj);
         EXPECT_EQ(p.refs(), 1u);
       },
       0},
      {"moved onto itself",
       [](Probe& p) {
         GObjectRef<GObject> a(p.obj);
         auto& same = a;
         a = std::move(same);
         EXPECT_EQ(a.get(), p.obj);
         EXPECT_EQ(p.refs(), 1u);
       },
       0},
      {"released",
       [](Probe& p) {
         GObjectRef<GObject> r(p.obj);
         EXPECT_EQ(r.release(), p.obj);
       },
       1},
      {"reset at once",
       [](Probe& p) {
         GObjectRef<GObject> r(p.obj);
         r.reset();
         EXPECT_TRUE(p.finalized);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    c.run(p);
    EXPECT_EQ(p.refs(), c.left);
    while (!p.finalized) g_object_unref(p.obj);
  }
}

TEST(GObjectRef, MoveAssignmentGivesBackTheOldObject) {
  Probe first, second;
  GObjectRef<GObject> r(first.obj);
  // The first object has to go during this assignment, not when r leaves its scope.
  r = GObjectRef<GObject>(second.obj);
  EXPECT_TRUE(first.finalized);
  EXPECT_FALSE(second.finalized);
  r.reset();
  EXPECT_TRUE(second.finalized);
}

// A global, because count_free is a template argument and gets no data pointer.
int frees = 0;
void count_free(int*) { ++frees; }

TEST(GPtr, CallsItsFreeFunctionOnce) {
  int value = 0;
  frees = 0;
  {
    GPtr<int, count_free> a(&value);
    GPtr<int, count_free> b(std::move(a));
  }
  EXPECT_EQ(frees, 1);

  bool freed = false;
  {
    GBytesPtr bytes(g_bytes_new_with_free_func("abc", 3, [](gpointer flag) { *static_cast<bool*>(flag) = true; },
                                               &freed));
    EXPECT_EQ(g_bytes_get_size(bytes.get()), 3u);
  }
  EXPECT_TRUE(freed);
}

TEST(GErrorHolder, EachCallGetsAFreshError) {
  GErrorHolder error;
  EXPECT_EQ(error.text(), "unknown error");
  // A second failure must not land on the first error (GLib would keep the
  // first and warn).
  for (const std::string missing : {"/nonexistent/first", "/nonexistent/second"}) {
    gchar* contents = nullptr;
    // On the second round out() is called while the first error is still held.
    ASSERT_FALSE(g_file_get_contents(missing.c_str(), &contents, nullptr, error.out()));
    EXPECT_NE(error.text().find(missing), std::string::npos) << error.text();
  }
}

}  // namespace
