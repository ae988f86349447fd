#pragma once
// Culture-aware comparison of two texts that ignores case but not accents,
// by the culture's collation rules: under "tr-TR" capital I pairs with dotless
// small i, so "LIGHT" and "light" differ there.
#include <string_view>

namespace platform::globalization {

// Negative, 0 or positive as a sorts before, equal to or after b under the
// current culture; 0 means equal.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);

// The same under the named culture ("" is the invariant culture).
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b, std::string_view culture);

}  // namespace platform::globalization
