// Number reading of paging parameters. The text grammar is checked here by
// hand: the C library's readers accept hexadecimal and follow the locale's
// decimal point, and the standard's refuses a leading "+".
#include "command/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <string_view>

#include "text.hpp"

namespace orvane::command::cmd {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [+-]? (digits "."? digits? | "." digits) ([eE] [+-]? digits)?
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Reads a text already checked by is_decimal_literal, in the "C" locale, so
// that overflow gives an infinity and underflow zero or a subnormal.
double read_decimal(std::string_view s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double text_to_number(std::string_view raw) {
  const std::string_view s = trim_unicode_space(raw);
  if (s.empty()) return 0;
  std::string_view unsigned_part = s;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') unsigned_part.remove_prefix(1);
  if (!unsigned_part.empty() &&
      unsigned_part.find_first_not_of("0123456789") == std::string_view::npos) {
    // from_chars takes a "-" but no "+"; a value out of the signed 64-bit
    // range reads as 0, not as a large double.
    const std::string_view signed_text = negative ? s : unsigned_part;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return 0;
    return static_cast<double>(value);
  }
  if (equals_ignoring_case(unsigned_part, "inf") || equals_ignoring_case(unsigned_part, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(unsigned_part, "nan")) return 0;
  if (!is_decimal_literal(s)) return 0;
  const double value = read_decimal(s);
  return std::isnan(value) ? 0 : value;
}

}  // namespace

double to_number(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::boolean: return value->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return std::trunc(static_cast<double>(value->get<std::int64_t>()));
    case Json::value_t::number_unsigned: return std::trunc(static_cast<double>(value->get<std::uint64_t>()));
    case Json::value_t::number_float: {
      const double d = value->get<double>();
      return std::isnan(d) ? 0 : std::trunc(d);
    }
    case Json::value_t::string: return text_to_number(value->get_ref<const std::string&>());
    default: return 0;  // null, arrays, objects
  }
}

}  // namespace orvane::command::cmd
