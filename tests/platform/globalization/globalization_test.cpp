/*
 * Checks culture names, culture-aware case-insensitive comparison and number parsing with tables
 * of cases. The current culture and the LC_ALL and LANG variables belong to the whole process, so
 * the fixture records them before each test and puts them back afterwards. The comparison and
 * parsing tests pass the culture explicitly, then set it as current and call the overload without
 * a culture argument, so both routes are covered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/exception.h"
#include "platform/globalization/compare.h"
#include "platform/globalization/culture.h"
#include "platform/globalization/number_parse.h"

namespace {

using namespace platform::globalization;

// Restores the culture and the locale environment after each test.
class Globalization : public ::testing::Test {
 protected:
  // Each value is copied into a string because the pointer from getenv may become invalid once a
  // test calls setenv. An unset variable is kept as nullopt, apart from one that is set but empty.
  void SetUp() override {
    saved_ = CurrentCultureName();
    for (const char* name : {"LC_ALL", "LANG"}) {
      const char* v = std::getenv(name);
      env_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // The names must stand in the same order as in SetUp, since env_ is matched by index. The
  // culture is restored by its saved name, so the result does not depend on reading the
  // environment again.
  void TearDown() override {
    const char* names[] = {"LC_ALL", "LANG"};
    for (std::size_t i = 0; i < 2; ++i) {
      if (env_[i])
        setenv(names[i], env_[i]->c_str(), 1);
      else
        unsetenv(names[i]);
    }
    SetCurrentCulture(saved_);
  }

 private:
  std::string saved_;
  std::vector<std::optional<std::string>> env_;
};

TEST_F(Globalization, CultureNameComesFromThePosixLocaleWithoutCharsetOrModifier) {
  struct Case {
    const char* locale;
    const char* culture;
  } cases[] = {{"tr_TR.UTF-8", "tr-TR"}, {"en_US", "en-US"},   {"de_DE@euro", "de-DE"},
               {"fr_FR.ISO-8859-1", "fr-FR"}, {"C", ""},      {"POSIX", ""},
               {"C.UTF-8", ""},          {"", ""}};
  // The charset after the dot and the modifier after the at sign are dropped and the underscore
  // becomes a hyphen, so de_DE@euro gives de-DE. C, POSIX and the empty locale give the empty
  // name, with or without a charset.
  for (const Case& c : cases) EXPECT_EQ(CultureNameFromPosixLocale(c.locale), c.culture) << c.locale;
}

TEST_F(Globalization, CurrentCultureComesFromLcAllThenLang) {
  struct Case {
    const char* lcAll;  // nullptr: unset
    const char* lang;
    const char* culture;
  } cases[] = {{"tr_TR.UTF-8", "en_US.UTF-8", "tr-TR"},
               {nullptr, "de_DE.UTF-8", "de-DE"},
               {"", "fr_FR.UTF-8", "fr-FR"},
               {"C", "de_DE.UTF-8", ""},
               {nullptr, "POSIX", ""},
               {nullptr, nullptr, ""}};
  for (const Case& c : cases) {
    // A null entry removes the variable, while an empty string sets it to nothing. An empty LC_ALL
    // still falls through to LANG, but C in LC_ALL counts as an answer and yields the empty
    // culture even when LANG is de_DE.
    c.lcAll ? setenv("LC_ALL", c.lcAll, 1) : unsetenv("LC_ALL");
    c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
    ResetCurrentCultureFromEnvironment();
    EXPECT_EQ(CurrentCultureName(), c.culture) << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST_F(Globalization, SetCurrentCultureRefusesAMalformedNameAndKeepsTheCulture) {
  // The name is accepted with an underscore and reads back with a hyphen.
  SetCurrentCulture("de_DE");
  EXPECT_EQ(CurrentCultureName(), "de-DE");
  SetCurrentCulture("");
  EXPECT_EQ(CurrentCultureName(), "");
  try {
    SetCurrentCulture("not a culture!");
    FAIL() << "malformed culture accepted";
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
  // The refused call must leave the empty culture set just before it.
  EXPECT_EQ(CurrentCultureName(), "");
}

// Case rules of the published locale data: Turkish pairs I with dotless i and
// dotted I with i.
TEST_F(Globalization, CompareIgnoreCaseFollowsTheCultureCaseRules) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    const char* culture;
    int sign;
  } cases[] = {
      {u"CameraLight", u"CameraLight", "en-US", 0},
      {u"cameralight", u"CameraLight", "en-US", 0},
      {u"CAMERALIGHT", u"CameraLight", "en-US", 0},
      {u"CAMERALIGHT", u"CameraLight", "", 0},
      {u"CameraLight", u"CameraLight", "tr-TR", 0},
      {u"cameralight", u"CameraLight", "tr-TR", 0},
      {u"CAMERAL\u0130GHT", u"CameraLight", "tr-TR", 0},
      {u"CAMERALIGHT", u"CameraLight", "tr-TR", -1},
      {u"SETCAMERALIGHTON", u"SetCameraLightOn", "tr-TR", -1},
      {u"SETCAMERALIGHTON", u"SetCameraLightOn", "en-US", 0},
      {u"CameraLight ", u"CameraLight", "en-US", 1},
      {u"Camera Light", u"CameraLight", "en-US", -1},
      {u"", u"CameraLight", "en-US", -1},
      {u"Cam\u00E9raLight", u"CameraLight", "en-US", 1},
      {u"a", u"B", "en-US", -1},
      {u"B", u"a", "en-US", 1},
  };
  for (const Case& c : cases) {
    int r = CompareIgnoreCase(c.a, c.b, c.culture);
    // Reduces any result to -1, 0 or 1: for r = -7 it is 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.culture << " " << r;
    SetCurrentCulture(c.culture);
    EXPECT_EQ(CompareIgnoreCase(c.a, c.b), r) << c.culture;
  }
}

TEST_F(Globalization, TryParseSingleReadsTheCultureNumberFormat) {
  // An empty value means that parsing must fail. Group separators are accepted without checking
  // group sizes, so 1,2,3 is 123 in en-US and 1.0 is 10 in de-DE. Underflow gives zero, as in
  // 1e-50, but overflow such as 3.5e38 is a failure, and a zero mantissa stays zero whatever its
  // exponent.
  struct Case {
    const char16_t* text;
    const char* culture;
    std::optional<float> value;
  } cases[] = {
      {u"1", "en-US", 1.0f},
      {u"1.0", "en-US", 1.0f},
      {u"  -1.5e3\t", "en-US", -1500.0f},
      {u"+2", "en-US", 2.0f},
      {u"1,234.5", "en-US", 1234.5f},
      {u"1,2,3", "en-US", 123.0f},
      {u"1e+2", "en-US", 100.0f},
      {u"1E-2", "en-US", 0.01f},
      {u".5", "en-US", 0.5f},
      {u"5.", "en-US", 5.0f},
      {u"3.4028235e38", "en-US", 3.4028235e38f},
      {u"1e-50", "en-US", 0.0f},
      {u"0e999999999999999999", "en-US", 0.0f},
      {u"v1", "en-US", std::nullopt},
      {u"", "en-US", std::nullopt},
      {u"   ", "en-US", std::nullopt},
      {u".", "en-US", std::nullopt},
      {u",1", "en-US", std::nullopt},
      {u"1e", "en-US", std::nullopt},
      {u"- 1", "en-US", std::nullopt},
      {u"1-", "en-US", std::nullopt},
      {u"1.5.2", "en-US", std::nullopt},
      {u"1 000", "en-US", std::nullopt},
      {u"0x10", "en-US", std::nullopt},
      {u"1\u00A0", "en-US", std::nullopt},
      {u"3.5e38", "en-US", std::nullopt},
      {u"-3.5e38", "en-US", std::nullopt},
      {u"1e99999999999999999999", "en-US", std::nullopt},
      {u"Infinity", "en-US", std::nullopt},
      {u"NaN", "en-US", std::nullopt},
      {u"1", "de-DE", 1.0f},
      {u"1,5", "de-DE", 1.5f},
      {u"1.0", "de-DE", 10.0f},
      {u"1.234,5", "de-DE", 1234.5f},
      {u"1,5", "fr-FR", 1.5f},
      {u"1.0", "fr-FR", std::nullopt},
      {u"1\u202F234,5", "fr-FR", 1234.5f},
      {u"1 234,5", "fr-FR", 1234.5f},
      {u"\u22121", "sv-SE", -1.0f},
      {u"-1", "sv-SE", -1.0f},
      {u"1.5", "", 1.5f},
  };
  for (const Case& c : cases) {
    // The marker 42 shows that a failed parse leaves the output variable as it was.
    float v = 42.0f;
    bool ok = TryParseSingle(c.text, v, c.culture);
    EXPECT_EQ(ok, c.value.has_value()) << c.culture << " " << testing::PrintToString(std::u16string(c.text));
    EXPECT_EQ(v, c.value.value_or(42.0f)) << c.culture;
  }
  SetCurrentCulture("de-DE");
  float v = 0;
  EXPECT_TRUE(TryParseSingle(u"2,5", v));
  EXPECT_EQ(v, 2.5f);
}

}  // namespace
