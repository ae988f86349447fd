#pragma once
// Culture-aware parsing of a single-precision number.
//
// Grammar, with the culture's signs and separators:
//   [white] [sign] digits [decimal-separator digits] [(e|E) [sign] digits] [white]
// White space is U+0009 to U+000D and U+0020. The integer digits may contain
// group separators after their first digit; at least one digit must appear
// before or after the decimal separator. Digits are ASCII. A group separator
// that is a no-break space also matches a plain space, and a culture whose minus
// sign is a dash other than the hyphen also accepts the hyphen.
// A value too large for a float fails; one too small becomes zero.
// The culture's words for infinity and not-a-number are not accepted.
#include <string_view>

namespace platform::globalization {

// Parses text under the current culture; on failure returns false and leaves
// result unchanged.
bool TryParseSingle(std::u16string_view text, float& result);

// The same under the named culture ("" is the invariant culture).
bool TryParseSingle(std::u16string_view text, float& result, std::string_view culture);

}  // namespace platform::globalization
