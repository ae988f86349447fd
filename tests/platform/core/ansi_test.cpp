// Conversion to UTF-16 from the ANSI character set, and what a failed conversion leaves behind.
#include "platform/core/ansi.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "platform/core/last_error.h"
#include "tests/support/failing_new.h"
#include "tests/support/param_name.h"

namespace {

// One row: the bytes of in, read in charset, must give the UTF-16 units of out.
struct ConversionCase {
  const char* name;
  const char* charset;
  std::string in;
  std::u16string out;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class AnsiConversion : public ::testing::TestWithParam<ConversionCase> {
 protected:
  // The override outlives a single test, so it is dropped here, which also happens when an
  // assertion has failed.
  void TearDown() override { platform::test::SetAnsiCharset(std::nullopt); }
};

TEST_P(AnsiConversion, ConvertsTheLocaleCharsetAndCountsFirst) {
  const ConversionCase& c = GetParam();
  platform::test::SetAnsiCharset(c.charset);
  WCHAR buf[16] = {};
  // The explicit length leaves the terminator out of the count: the four bytes of the first row
  // give n = 3.
  int n = MultiByteToWideChar(CP_ACP, 0, c.in.data(), int(c.in.size()), buf, 16);
  EXPECT_EQ(std::u16string(buf, buf + n), c.out);
  // A null destination of size 0 asks only for the length, which must match what the real
  // conversion wrote.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.in.data(), int(c.in.size()), nullptr, 0), int(c.out.size()));
}

// The literal "A\xFF" "B" is split because a hex escape would otherwise take the B as another
// digit.
INSTANTIATE_TEST_SUITE_P(
    Ansi, AnsiConversion,
    ::testing::Values(
        ConversionCase{.name = "Utf8TwoByteSequence", .charset = "UTF-8", .in = "AB\xC3\xA9", .out = u"AB\u00E9"},
        ConversionCase{.name = "Utf8BadByteBecomesReplacementCharacter",
                       .charset = "UTF-8",
                       .in = "A\xFF" "B",
                       .out = u"A\uFFFDB"},
        ConversionCase{.name = "Latin1", .charset = "ISO-8859-1", .in = "\xE9", .out = u"\u00E9"},
        ConversionCase{.name = "Windows1252EuroSign", .charset = "windows-1252", .in = "\x80", .out = u"\u20AC"}),
    test_support::RowName());

TEST(Ansi, CountsTheTerminatorAndRefusesAShortDestination) {
  // Left uninitialized, so the zero at index 3 must have been written by the call.
  WCHAR buf[8];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, buf, 8), 4);  // includes the terminator
  EXPECT_EQ(buf[3], u'\0');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, buf, 2), 0);
  EXPECT_EQ(GetLastError(), 122u);
}

// Each allocation of the call fails in turn until one call goes through: the failure is
// thrown, and the converter opened before it is closed (LeakSanitizer reports it otherwise).
TEST(Ansi, AFailedOutputAllocationThrowsAndClosesTheConverter) {
  platform::test::SetAnsiCharset("ISO-8859-1");
  const std::string text = "caf\xE9";
  WCHAR buf[8] = {};
  int failures = 0;
  int converted = 0;
  // Moves the failing allocation one further each round. Once nth exceeds the number the call
  // makes, nothing fails and the conversion ends the loop; 16 only bounds it.
  for (int nth = 1; nth <= 16 && converted == 0; ++nth) {
    test_support::FailNthNew(nth);
    try {
      converted = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), buf, 8);
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    // Runs after success and failure alike, so a count not yet used up cannot hit an allocation
    // outside the call.
    test_support::StopFailingNew();
  }
  platform::test::SetAnsiCharset(std::nullopt);
  EXPECT_GE(failures, 1);
  ASSERT_EQ(converted, 4);
  EXPECT_EQ(std::u16string(buf, buf + converted), u"caf\u00E9");
}

}  // namespace
