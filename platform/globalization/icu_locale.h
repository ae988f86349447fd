#pragma once
// Internal: the ICU locale of a culture name ("" is ICU's root locale).
#include <unicode/locid.h>

#include <string>

namespace platform::globalization::detail {

inline icu::Locale IcuLocale(const std::string& culture) {
  if (culture.empty()) return icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(culture, status);
  return U_FAILURE(status) ? icu::Locale::getRoot() : locale;
}

}  // namespace platform::globalization::detail
