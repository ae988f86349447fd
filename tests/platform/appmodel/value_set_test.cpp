/*
 * Pins down the contract of the string-keyed set and of the typed values it holds. The set tests
 * tell apart the two ways of writing, Add, which refuses an existing key, and Insert, which
 * replaces its value, and check that failures carry the expected code. The value tests cross every
 * kind with the typed readers, then show that a nested set is held as a copy and compared by
 * content.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/appmodel/argument_exception.h"
#include "platform/appmodel/value_set.h"

namespace {

using namespace platform::appmodel;

TEST(ValueSet, AddRefusesANullKeyAndADuplicate) {
  ValueSet set;
  set.Add(rt::hstring(u"k"), PropertyValue::CreateInt32(1));
  try {
    // An empty optional is the null key. FAIL records the failure and returns from the test, so it
    // is not caught by the handler below.
    set.Add(std::nullopt, PropertyValue::CreateInt32(2));
    FAIL() << "null key accepted";
  } catch (const ArgumentNullException& e) {
    EXPECT_EQ(e.ParamName(), "key");
    EXPECT_NE(e.Message().find("'key'"), std::string::npos) << e.Message();
    EXPECT_EQ(e.code(), E_POINTER);
  }
  try {
    set.Add(rt::hstring(u"k"), PropertyValue::CreateInt32(3));
    FAIL() << "duplicate key accepted";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.Message(), "Adding duplicate.");
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
  // Neither refused call changed the set: one entry is left, with the first value 1 and not 2 or
  // 3.
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_EQ(set.Lookup(u"k").GetInt32(), 1);
}

TEST(ValueSet, AbsentKeyIsOutOfBounds) {
  ValueSet set;
  // Stores a null value under a key that differs from the first lookup only in case. That shows
  // keys are case-sensitive, and the last check shows that a present null is not the same as an
  // absent key.
  set.Insert(u"Key", PropertyValue());
  for (const std::function<void()>& op : std::vector<std::function<void()>>{
           [&] { set.Lookup(u"key"); }, [&] { set.Lookup(u""); }, [&] { set.Remove(u"other"); }}) {
    try {
      op();
      FAIL() << "absent key found";
    } catch (const platform::hresult_error& e) {
      EXPECT_EQ(e.code(), E_BOUNDS);
    }
  }
  EXPECT_TRUE(set.Lookup(u"Key").IsNull());
}

TEST(ValueSet, InsertReplacesRemoveDropsAndKeysKeepOrdinalOrder) {
  ValueSet set;
  // Insert returns whether it replaced an entry: false for the three new keys, true for the second
  // "b", after which the size is still 3.
  EXPECT_FALSE(set.Insert(u"b", PropertyValue::CreateString(u"1")));
  EXPECT_FALSE(set.Insert(u"a", PropertyValue()));
  EXPECT_FALSE(set.Insert(u"B", PropertyValue::CreateBoolean(true)));
  EXPECT_TRUE(set.Insert(u"b", PropertyValue::CreateString(u"2")));
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_EQ(set.Lookup(u"b").GetString(), rt::hstring(u"2"));
  std::vector<rt::hstring> keys;
  for (const auto& [key, value] : set) keys.push_back(key);
  // Order follows the UTF-16 code units, not the insertion order b, a, B: B is 0x42, a is 0x61 and
  // b is 0x62.
  EXPECT_EQ(keys, (std::vector<rt::hstring>{u"B", u"a", u"b"}));
  set.Remove(u"a");
  EXPECT_FALSE(set.HasKey(u"a"));
  EXPECT_TRUE(set.HasKey(u"B"));
  EXPECT_EQ(set.Size(), 2u);
}

// Every kind reads back as itself and as no other kind.
TEST(PropertyValue, KindsAreExact) {
  ValueSet nested;
  nested.Insert(u"n", PropertyValue::CreateUInt8(7));
  // The position of a row is also the number of its kind and the index of its reader. A new kind
  // needs a row here and a reader below at the same position.
  const PropertyValue values[] = {
      PropertyValue(),
      PropertyValue::CreateString(u"text"),
      PropertyValue::CreateUInt8(0xFF),
      PropertyValue::CreateInt16(-2),
      PropertyValue::CreateUInt16(0xFFFF),
      PropertyValue::CreateInt32(-4),
      PropertyValue::CreateUInt32(0xFFFFFFFFu),
      PropertyValue::CreateInt64(-6),
      PropertyValue::CreateUInt64(0xFFFFFFFFFFFFFFFFull),
      PropertyValue::CreateSingle(1.5f),
      PropertyValue::CreateDouble(2.25),
      PropertyValue::CreateChar16(u'\u00E9'),
      PropertyValue::CreateBoolean(true),
      PropertyValue::CreateValueSet(nested),
      PropertyValue::CreateArray({PropertyValue::CreateInt64(1), PropertyValue()}),
  };
  // Each reader returns whether what it read equals the value in the table above.
  using Reader = std::function<bool(const PropertyValue&)>;
  const Reader readers[] = {
      [](const PropertyValue& v) { return v.IsNull(); },
      [](const PropertyValue& v) { return v.GetString() == rt::hstring(u"text"); },
      [](const PropertyValue& v) { return v.GetUInt8() == 0xFF; },
      [](const PropertyValue& v) { return v.GetInt16() == -2; },
      [](const PropertyValue& v) { return v.GetUInt16() == 0xFFFF; },
      [](const PropertyValue& v) { return v.GetInt32() == -4; },
      [](const PropertyValue& v) { return v.GetUInt32() == 0xFFFFFFFFu; },
      [](const PropertyValue& v) { return v.GetInt64() == -6; },
      [](const PropertyValue& v) { return v.GetUInt64() == 0xFFFFFFFFFFFFFFFFull; },
      [](const PropertyValue& v) { return v.GetSingle() == 1.5f; },
      [](const PropertyValue& v) { return v.GetDouble() == 2.25; },
      [](const PropertyValue& v) { return v.GetChar16() == u'\u00E9'; },
      [](const PropertyValue& v) { return v.GetBoolean(); },
      [](const PropertyValue& v) { return v.GetValueSet().Lookup(u"n").GetUInt8() == 7; },
      [](const PropertyValue& v) {
        return v.GetArray().size() == 2 && v.GetArray()[0].GetInt64() == 1 && v.GetArray()[1].IsNull();
      },
  };
  static_assert(std::size(values) == std::size(readers));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(values[i].Kind()), i);
    // Starts at 1 because reader 0 asks IsNull, a query and not a typed read, so the mismatch
    // expected below does not apply to it. The null value in row 0 is still tried against all the
    // typed readers.
    for (std::size_t j = 1; j < std::size(readers); ++j) {
      if (i == j) {
        EXPECT_TRUE(readers[j](values[i])) << i;
        continue;
      }
      try {
        // The result is ignored, since merely returning is the failure. No widening is allowed:
        // the UInt8 255 read as Int32 must throw, although it would fit. ADD_FAILURE lets the loop
        // go on to the remaining pairs.
        readers[j](values[i]);
        ADD_FAILURE() << "kind " << i << " read as kind " << j;
      } catch (const platform::hresult_error& e) {
        EXPECT_EQ(e.code(), TYPE_E_TYPEMISMATCH);
      }
    }
    // Compares each pair both ways round; a value equals only itself, so values of different kinds
    // are never equal.
    for (std::size_t j = 0; j < std::size(values); ++j) EXPECT_EQ(values[i] == values[j], i == j) << i << j;
  }
}

TEST(PropertyValue, NestedSetIsCopied) {
  ValueSet nested;
  nested.Insert(u"n", PropertyValue::CreateInt32(1));
  PropertyValue value = PropertyValue::CreateValueSet(nested);
  // Changes the source after wrapping; the wrapped copy must still read 1.
  nested.Insert(u"n", PropertyValue::CreateInt32(2));
  EXPECT_EQ(value.GetValueSet().Lookup(u"n").GetInt32(), 1);
  EXPECT_FALSE(value == PropertyValue::CreateValueSet(nested));
  // Puts the content back to 1. The two sets are separate objects, so the equality that follows
  // can only come from their entries.
  nested.Insert(u"n", PropertyValue::CreateInt32(1));
  EXPECT_TRUE(value == PropertyValue::CreateValueSet(nested));
}

}  // namespace
