/*
 * Compares two UTF-16 texts with an ICU collator for the chosen culture, set to ignore case. The
 * overload without a culture asks for the current one on each call, so a culture change takes
 * effect at the next comparison. Collators are built on first use and kept for the life of the
 * thread.
 */
#include "platform/globalization/compare.h"

#include <unicode/coll.h>

#include <map>
#include <memory>
#include <string>

#include "platform/core/exception.h"
#include "platform/globalization/culture.h"
#include "platform/globalization/icu_locale.h"

namespace platform::globalization {
namespace {

// A collator is not shared between threads: each thread keeps its own per culture.
icu::Collator& CollatorFor(const std::string& culture) {
  thread_local std::map<std::string, std::unique_ptr<icu::Collator>, std::less<>> cache;
  auto it = cache.find(culture);
  if (it != cache.end()) return *it->second;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(detail::IcuLocale(culture), status));
  // Throwing here leaves the cache unchanged, so a later call tries again.
  if (U_FAILURE(status) || !collator) throw hresult_error(E_FAIL, "No collator for culture " + culture);
  // Secondary strength: base letters and accents count, case does not.
  collator->setStrength(icu::Collator::SECONDARY);
  // Stored only after its strength is set, so a cached collator is ready to use. The returned
  // reference stays valid as the map grows, since the map owns the collator through a pointer.
  return *cache.emplace(culture, std::move(collator)).first->second;
}

}  // namespace

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b, std::string_view culture) {
  icu::Collator& collator = CollatorFor(std::string(culture));
  UErrorCode status = U_ZERO_ERROR;
  // Lengths are passed explicitly because a string_view need not end in a null character.
  UCollationResult r = collator.compare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), status);
  if (U_FAILURE(status)) throw hresult_error(E_FAIL, "Collation failed");
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return CompareIgnoreCase(a, b, CurrentCultureName());
}

}  // namespace platform::globalization
