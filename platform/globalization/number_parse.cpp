/*
 * Turns text into a float under a culture's separators and signs. The public functions fetch the
 * culture's symbols from a per-thread cache, and Parse walks the text once with a Cursor,
 * collecting bare digits and an exponent. These are rebuilt as a plain ASCII number for
 * std::from_chars, so the C locale plays no part. Bad text gives false, but a failure to get ICU's
 * symbols throws hresult_error.
 */
#include "platform/globalization/number_parse.h"

#include <unicode/dcfmtsym.h>
#include <unicode/numsys.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/core/exception.h"
#include "platform/globalization/culture.h"
#include "platform/globalization/icu_locale.h"

namespace platform::globalization {
namespace {

struct NumberSymbols {
  std::u16string decimal, group, plus, minus;
  bool hyphenIsMinus = false;  // the minus sign is a dash other than '-', so '-' counts as well
};

std::u16string Symbol(const icu::DecimalFormatSymbols& s, icu::DecimalFormatSymbols::ENumberFormatSymbol which) {
  const icu::UnicodeString& u = s.getConstSymbol(which);
  // ICU's buffer need not end in a null, so the length is passed.
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

// The cache is per thread, so it needs no lock. Entries are not erased and map nodes do not move,
// so the returned reference stays good on this thread. A throw stores nothing, and the next call
// tries again.
const NumberSymbols& SymbolsFor(const std::string& culture) {
  thread_local std::map<std::string, NumberSymbols, std::less<>> cache;
  auto it = cache.find(culture);
  if (it != cache.end()) return it->second;
  // Digits are ASCII, so the separators are those of the Latin numbering system.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberingSystem> latn(icu::NumberingSystem::createInstanceByName("latn", status));
  if (U_FAILURE(status) || !latn) throw hresult_error(E_FAIL, "No Latin numbering system");
  icu::DecimalFormatSymbols s(detail::IcuLocale(culture), *latn, status);
  if (U_FAILURE(status)) throw hresult_error(E_FAIL, "No number symbols for culture " + culture);
  NumberSymbols n;
  n.decimal = Symbol(s, icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
  n.group = Symbol(s, icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
  n.plus = Symbol(s, icu::DecimalFormatSymbols::kPlusSignSymbol);
  n.minus = Symbol(s, icu::DecimalFormatSymbols::kMinusSignSymbol);
  // Only a one-character minus qualifies; a longer symbol, such as one with a direction mark, must
  // match in full.
  n.hyphenIsMinus = n.minus.size() == 1 &&
                    (n.minus[0] == u'\u2012' || n.minus[0] == u'\u207B' || n.minus[0] == u'\u208B' ||
                     n.minus[0] == u'\u2212' || n.minus[0] == u'\u2796' || n.minus[0] == u'\uFE63' ||
                     n.minus[0] == u'\uFF0D');
  return cache.emplace(culture, std::move(n)).first->second;
}

bool IsWhite(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

class Cursor {
 public:
  explicit Cursor(std::u16string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  // The end reads as a null character, which a null in the text also gives; AtEnd tells them
  // apart.
  char16_t Peek() const { return AtEnd() ? u'\0' : text_[pos_]; }
  void Next() { ++pos_; }
  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }

  // Consumes symbol if the text continues with it. A no-break space in the
  // symbol also matches a plain space.
  bool Match(std::u16string_view symbol) {
    // An empty symbol must not match: it would consume nothing, and the digit loop in Parse would
    // never end on an empty group separator.
    if (symbol.empty() || text_.size() - pos_ < symbol.size()) return false;
    for (std::size_t i = 0; i < symbol.size(); ++i) {
      char16_t t = text_[pos_ + i], s = symbol[i];
      if (t != s && !((s == u'\u00A0' || s == u'\u202F') && t == u' ')) return false;
    }
    pos_ += symbol.size();
    return true;
  }

  bool MatchMinus(const NumberSymbols& n) {
    if (Match(n.minus)) return true;
    if (n.hyphenIsMinus && Peek() == u'-') {
      Next();
      return true;
    }
    return false;
  }

 private:
  std::u16string_view text_;
  std::size_t pos_ = 0;
};

// The result is written only at the very end, so every refusal leaves the caller's value alone.
bool Parse(std::u16string_view text, const NumberSymbols& n, float& result) {
  Cursor c(text);
  while (!c.AtEnd() && IsWhite(c.Peek())) c.Next();

  bool negative = false;
  // Plus is tried first and at most one sign is taken, so "+-5" fails for want of digits.
  if (!c.Match(n.plus) && c.MatchMinus(n)) negative = true;

  std::string intDigits, fracDigits;
  bool decimal = false;
  // The decimal separator is tried before the group separator and wins if both are the same. Group
  // sizes are not checked: with ',' as group, "1,2,3" reads as 123. After the decimal separator a
  // group separator ends the number.
  for (;;) {
    char16_t ch = c.Peek();
    if (!c.AtEnd() && IsDigit(ch)) {
      (decimal ? fracDigits : intDigits).push_back(static_cast<char>(ch));
      c.Next();
    } else if (!decimal && c.Match(n.decimal)) {
      decimal = true;
    } else if (!decimal && !intDigits.empty() && c.Match(n.group)) {
      // group separators among the integer digits carry no value
    } else {
      break;
    }
  }
  if (intDigits.empty() && fracDigits.empty()) return false;

  // The exponent saturates far beyond any float, so it cannot overflow.
  constexpr std::int64_t kExponentCap = 1'000'000'000;
  std::int64_t exponent = 0;
  if (c.Peek() == u'e' || c.Peek() == u'E') {
    std::size_t mark = c.Pos();
    c.Next();
    bool expNegative = false;
    if (!c.Match(n.plus) && c.MatchMinus(n)) expNegative = true;
    if (!c.AtEnd() && IsDigit(c.Peek())) {
      while (!c.AtEnd() && IsDigit(c.Peek())) {
        // The last step starts below the cap, so the exponent stays under 10,000,000,000; further
        // digits are consumed but ignored.
        if (exponent < kExponentCap) exponent = exponent * 10 + (c.Peek() - u'0');
        c.Next();
      }
      if (expNegative) exponent = -exponent;
    } else {
      // Going back to the 'e' leaves it as trailing text, so "5e+" is refused below.
      c.Seek(mark);  // an 'e' without digits is not an exponent
    }
  }

  while (!c.AtEnd() && IsWhite(c.Peek())) c.Next();
  if (!c.AtEnd()) return false;

  // With '.' as decimal and ',' as group, "-1,234.5" becomes "-1234.5e0"; ".5" becomes "0.5e0".
  std::string number = negative ? "-" : "";
  number += intDigits.empty() ? "0" : intDigits;
  number += '.';
  number += fracDigits;
  number += 'e';
  number += std::to_string(exponent);

  float value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: the decimal magnitude of the first non-zero digit tells which.
    std::size_t lead = intDigits.find_first_not_of('0');
    std::int64_t magnitude =
        lead != std::string::npos
            ? static_cast<std::int64_t>(intDigits.size() - lead) + exponent
            : exponent - static_cast<std::int64_t>(fracDigits.find_first_not_of('0'));
    // "1e39" has magnitude 1 + 39 = 40 and fails. "0.001e-50" has -50 - 2 = -52 and becomes zero,
    // keeping its sign. A non-zero digit exists here, since zero is never out of range.
    if (magnitude > 0) return false;
    value = negative ? -0.0f : 0.0f;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return false;
  }
  result = value;
  return true;
}

}  // namespace

bool TryParseSingle(std::u16string_view text, float& result, std::string_view culture) {
  return Parse(text, SymbolsFor(std::string(culture)), result);
}

bool TryParseSingle(std::u16string_view text, float& result) {
  return TryParseSingle(text, result, CurrentCultureName());
}

}  // namespace platform::globalization
