/*
 * Owns a UTF-16 string and offers read-only access, comparison and hashing over its text, with
 * conversions to and from UTF-8.
 */
#pragma once
// Platform strings: immutable UTF-16 text; the null string and the empty one are equal.
#include <compare>
#include <functional>
#include <string>
#include <string_view>

namespace rt {

class hstring {
 public:
  hstring() = default;
  // Null becomes empty text here, because std::u16string must not be built from a null pointer.
  hstring(const char16_t* text) : text_(text ? text : u"") {}
  hstring(std::u16string_view text) : text_(text) {}
  hstring(std::u16string text) : text_(std::move(text)) {}

  const char16_t* c_str() const noexcept { return text_.c_str(); }
  const char16_t* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  // The view borrows this string's buffer, so it must not outlive the string or an assignment to
  // it.
  operator std::u16string_view() const noexcept { return text_; }
  const std::u16string& str() const noexcept { return text_; }

  friend bool operator==(const hstring&, const hstring&) = default;
  friend std::strong_ordering operator<=>(const hstring& a, const hstring& b) {
    // Orders by UTF-16 unit, not code point: U+10000 (D800 DC00) sorts before U+FFFD.
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::u16string text_;
};

// UTF-8 <-> UTF-16. Ill-formed input units become U+FFFD.
hstring to_hstring(std::string_view utf8);
std::string to_string(std::u16string_view utf16);

}  // namespace rt

template <>
struct std::hash<rt::hstring> {
  std::size_t operator()(const rt::hstring& s) const noexcept {
    return std::hash<std::u16string>()(s.str());
  }
};
