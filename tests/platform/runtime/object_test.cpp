/*
 * Checks reference counting, interface queries and weak references on a small test object, then
 * element access on the runtime's vector. The object sets a caller's bool in its destructor, so
 * each test can see exactly when the last strong reference went away.
 */
#include <gtest/gtest.h>

#include "platform/runtime/object.h"
#include "platform/runtime/vector.h"

namespace {

// Virtual inheritance lets a class that implements several of these interfaces share a single
// IInspectable base.
class IThing : public virtual rt::IInspectable {
 public:
  virtual int Id() const = 0;
};
class IOther : public virtual rt::IInspectable {};

// Keeps only a pointer to the flag, so the bool must outlive the object; the tests declare it
// before their references.
class Thing : public rt::implements<Thing, IThing, IOther> {
 public:
  static const char16_t* RuntimeClassName() { return u"Test.Thing"; }
  Thing(int id, bool* ended) : id_(id), ended_(ended) {}
  ~Thing() override { *ended_ = true; }
  int Id() const override { return id_; }

 private:
  int id_;
  bool* ended_;
};

TEST(Object, EndsWithItsLastReference) {
  bool ended = false;
  rt::com_ptr<IThing> a = rt::make<Thing>(7, &ended);
  rt::com_ptr<IOther> b = a.as<IOther>();
  EXPECT_EQ(a->GetRuntimeClassName(), rt::hstring(u"Test.Thing"));
  a = nullptr;
  EXPECT_FALSE(ended);
  // The temporary reference from as() is gone at the end of this statement, so b is again the only
  // one left.
  EXPECT_EQ(b.as<IThing>()->Id(), 7);
  b = nullptr;
  EXPECT_TRUE(ended);
}

TEST(Object, MissingInterfaceIsENoInterface) {
  auto v = rt::single_threaded_vector<int>();
  EXPECT_FALSE(v.try_as<IThing>());
  try {
    v.as<IThing>();
    FAIL();
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_NOINTERFACE);
  }
}

TEST(WeakRef, ExpiresAfterTheLastStrongReference) {
  bool ended = false;
  rt::com_ptr<IThing> strong = rt::make<Thing>(1, &ended);
  rt::weak_ref<IThing> weak(strong);
  rt::weak_ref<IThing> copy = weak;
  // The strong reference that get() returns is a temporary; if it lasted longer, clearing strong
  // would not end the object.
  EXPECT_EQ(weak.get(), strong);
  strong = nullptr;
  EXPECT_TRUE(ended);
  EXPECT_FALSE(weak.get());
  EXPECT_FALSE(copy.get());
}

TEST(WeakRef, ResolvedReferenceKeepsTheObject) {
  bool ended = false;
  rt::com_ptr<IThing> strong = rt::make<Thing>(2, &ended);
  rt::weak_ref<IThing> weak(strong);
  rt::com_ptr<IThing> again = weak.get();
  strong = nullptr;
  EXPECT_FALSE(ended);
  EXPECT_EQ(weak.get()->Id(), 2);
  again = nullptr;
  EXPECT_TRUE(ended);
}

TEST(Vector, ElementsAndBounds) {
  // The braces list elements, so this is one element of value 5 and not five elements.
  auto v = rt::single_threaded_vector<std::uint8_t>({5});
  EXPECT_EQ(v->Size(), 1u);
  v->SetAt(0, 9);
  v->Append(3);
  EXPECT_EQ(v->GetAt(0), 9);
  EXPECT_EQ(v->GetAt(1), 3);
  EXPECT_EQ(v->Size(), 2u);
  // The unary plus turns each lambda into a plain function pointer, giving both the same type so
  // that one list can hold them. Index 2 is the first one past the two elements.
  for (auto access : {+[](rt::IVector<std::uint8_t>& x) { x.GetAt(2); },
                      +[](rt::IVector<std::uint8_t>& x) { x.SetAt(2, 0); }}) {
    try {
      access(*v);
      FAIL();
    } catch (const platform::hresult_error& e) {
      EXPECT_EQ(e.code(), E_BOUNDS);
    }
  }
  // A rejected SetAt must not have grown the vector.
  EXPECT_EQ(v->Size(), 2u);
}

TEST(Vector, OfStrings) {
  auto v = rt::single_threaded_vector<rt::hstring>({rt::hstring()});
  v->SetAt(0, u"model");
  EXPECT_EQ(v->GetAt(0), rt::hstring(u"model"));
  auto empty = rt::single_threaded_vector<rt::hstring>();
  EXPECT_THROW(empty->GetAt(0), platform::hresult_error);
}

}  // namespace
