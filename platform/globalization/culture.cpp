/*
 * Holds one culture name for the whole process and turns locale names into canonical language
 * tags. The name is read from the environment on first use, unless it was set before, and a mutex
 * guards it from then on. Explicit names and environment names share one canonicalizer, but a bad
 * explicit name throws while a bad environment name falls back to the invariant culture.
 */
#include "platform/globalization/culture.h"

#include <unicode/uloc.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/core/exception.h"

namespace platform::globalization {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_culture;  // empty optional: not yet read from the environment

std::string FromEnvironment() {
  // An empty variable counts as unset, as in POSIX.
  const char* all = std::getenv("LC_ALL");
  // A non-empty LC_ALL decides alone: even an unknown name in it gives the invariant culture and
  // LANG is not consulted.
  if (all && *all) return CultureNameFromPosixLocale(all);
  const char* lang = std::getenv("LANG");
  if (lang && *lang) return CultureNameFromPosixLocale(lang);
  return {};
}

// "de_DE" / "de-DE" -> "de-DE"; fails for a malformed tag.
std::string Canonical(std::string_view name) {
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  if (tag.empty()) return tag;
  UErrorCode status = U_ZERO_ERROR;
  char id[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  uloc_forLanguageTag(tag.c_str(), id, sizeof id, &parsed, &status);
  // ICU can stop at the first bad subtag without reporting an error, so the parsed length must
  // cover the whole tag.
  if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size()) || id[0] == '\0')
    throw hresult_error(E_INVALIDARG, "Culture is not supported: " + std::string(name));
  char out[ULOC_FULLNAME_CAPACITY];
  status = U_ZERO_ERROR;
  uloc_toLanguageTag(id, out, sizeof out, true, &status);
  if (U_FAILURE(status))
    throw hresult_error(E_INVALIDARG, "Culture is not supported: " + std::string(name));
  return out;
}

}  // namespace

std::string CultureNameFromPosixLocale(std::string_view locale) {
  // Cuts off the codeset and modifier: "tr_TR.UTF-8" leaves "tr_TR", and "C.UTF-8" leaves "C",
  // which counts as invariant.
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  try {
    return Canonical(name);
  } catch (const hresult_error&) {
    return {};  // an unknown locale name gives the invariant culture
  }
}

std::string CurrentCultureName() {
  std::lock_guard lock(g_mutex);
  // An invariant culture is stored as an empty string in an engaged optional, so it does not
  // trigger another read.
  if (!g_culture) g_culture = FromEnvironment();
  return *g_culture;
}

void SetCurrentCulture(std::string_view name) {
  // Runs before the lock and the assignment, so a malformed name throws with the old culture still
  // in place.
  std::string culture = Canonical(name);
  std::lock_guard lock(g_mutex);
  g_culture = std::move(culture);
}

void ResetCurrentCultureFromEnvironment() {
  std::string culture = FromEnvironment();
  std::lock_guard lock(g_mutex);
  g_culture = std::move(culture);
}

}  // namespace platform::globalization
