// Exact numbers: their order, their shared text and their readings.
#include "number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace orvane::number {

namespace {

// 2^64: no integer of either 64-bit kind reaches it in magnitude.
constexpr double kBeyondIntegers = 18446744073709551616.0;

std::weak_ordering order_integers(bool neg_a, std::uint64_t mag_a, bool neg_b, std::uint64_t mag_b) {
  if (neg_a != neg_b) return neg_a ? std::weak_ordering::less : std::weak_ordering::greater;
  if (mag_a == mag_b) return std::weak_ordering::equivalent;
  // With equal signs the larger magnitude is the smaller number only when negative: for -5 and -3,
  // 5 < 3 is false, and != true gives less.
  return (mag_a < mag_b) != neg_a ? std::weak_ordering::less : std::weak_ordering::greater;
}

// An integral double strictly inside the 64-bit range, as sign and magnitude.
bool integral_parts(double d, bool& negative, std::uint64_t& magnitude) {
  // The negated range test also refuses NaN, since every comparison with NaN is false; the strict
  // 2^64 bound keeps the cast below exact.
  if (!(d > -kBeyondIntegers && d < kBeyondIntegers) || std::trunc(d) != d) return false;
  negative = d < 0;
  magnitude = static_cast<std::uint64_t>(negative ? -d : d);
  return true;
}

// The integer against the double, exactly: the double's integral part is an
// integer too once it is inside the 64-bit range, and its fraction breaks a tie.
std::weak_ordering order_integer_double(bool negative, std::uint64_t magnitude, double d) {
  // NaN is held equal to every number, matching compare's rule for two doubles.
  if (std::isnan(d)) return std::weak_ordering::equivalent;
  // A double at or past 2^64 in magnitude lies beyond every integer either 64-bit kind holds.
  if (d >= kBeyondIntegers) return std::weak_ordering::less;
  if (d <= -kBeyondIntegers) return std::weak_ordering::greater;
  const double whole = std::trunc(d);
  bool whole_negative = false;
  std::uint64_t whole_magnitude = 0;
  // `whole` is integral and strictly inside the range here, so this always succeeds and its result
  // need not be checked.
  integral_parts(whole, whole_negative, whole_magnitude);
  if (auto c = order_integers(negative, magnitude, whole_negative, whole_magnitude); c != 0) return c;
  // Equal integral parts leave the fraction to decide: integer 3 against 3.5 is less; integer -3
  // against -3.5 has d < whole and is greater.
  if (d > whole) return std::weak_ordering::less;
  if (d < whole) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

void append_integer(std::string& out, bool negative, std::uint64_t magnitude) {
  if (negative) out += '-';
  // Twenty digits make up 2^64 - 1, the longest magnitude, so 24 bytes always suffice.
  char buffer[24];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  out.append(buffer, written.ptr);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is lowered; `b` must already be small letters, as the literal words passed to it
    // are.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the first significant digit, for telling overflow
// from underflow when the text does not fit a double.
bool overflows(std::string_view int_digits, std::string_view frac_digits, long long exponent) {
  std::size_t k = 0;
  for (char c : int_digits) {
    if (c != '0') break;
    ++k;
  }
  long long lead;
  if (k < int_digits.size()) {
    lead = static_cast<long long>(int_digits.size() - k) - 1;
  } else {
    std::size_t z = 0;
    while (z < frac_digits.size() && frac_digits[z] == '0') ++z;
    lead = -static_cast<long long>(z) - 1;
  }
  // The text only fails to fit a double when it is huge or tiny, so a first digit at 10^0 or above
  // means overflow: "123e5" gives 2 + 5 >= 0, while "0.000123e-400" gives -4 - 400, an underflow.
  return lead + exponent >= 0;
}

// An optionally signed text of decimal digits alone, within 64 bits.
std::optional<Number> parse_integer(std::string_view text) {
  // The sign is read before it is removed; "-0" thus gives of_int(0), which sets no negative flag.
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  // A second sign, as in "+-5", is refused here rather than left to from_chars.
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Text that is not all digits ("1.5", "1e3") or passes 2^64 - 1 is refused here, and parse then
  // reads it as a double.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Number::of_uint(magnitude);
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  // -2^63 has no positive int64 counterpart, so it is built from the limit directly; larger
  // negative magnitudes are refused and read as doubles.
  if (magnitude > kMostNegative) return std::nullopt;
  return Number::of_int(magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude));
}

}  // namespace

Number Number::of_int(std::int64_t v) {
  Number n;
  n.negative_ = v < 0;
  // Negating in unsigned arithmetic gives 2^63 for the int64 minimum, where negating the signed
  // value would overflow.
  n.magnitude_ = n.negative_ ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return n;
}

Number Number::of_uint(std::uint64_t v) {
  Number n;
  n.magnitude_ = v;
  return n;
}

Number Number::of_double(double v) {
  Number n;
  n.integer_ = false;
  n.real_ = v;
  return n;
}

double Number::to_double() const {
  if (!integer_) return real_;
  // Past 2^53 this conversion rounds; compare and append_text never use it.
  const auto d = static_cast<double>(magnitude_);
  return negative_ ? -d : d;
}

std::weak_ordering compare(const Number& a, const Number& b) {
  if (a.integer_ && b.integer_) return order_integers(a.negative_, a.magnitude_, b.negative_, b.magnitude_);
  if (a.integer_) return order_integer_double(a.negative_, a.magnitude_, b.real_);
  // The integer is on the right here, so the order found with it on the left is reversed by 0 <=>
  // c.
  if (b.integer_) return 0 <=> order_integer_double(b.negative_, b.magnitude_, a.real_);
  if (a.real_ < b.real_) return std::weak_ordering::less;
  if (a.real_ > b.real_) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // equal, or NaN on either side
}

void append_text(std::string& out, const Number& n) {
  if (n.integer_) return append_integer(out, n.negative_, n.magnitude_);
  if (std::isnan(n.real_)) {
    out += "nan";
    return;
  }
  bool negative = false;
  std::uint64_t magnitude = 0;
  // An integral double inside the range writes its digits, so 1.0 shares the text "1" with the
  // integer 1.
  if (integral_parts(n.real_, negative, magnitude)) return append_integer(out, negative, magnitude);
  // Outside the integers' range every double is its own text; plain notation
  // keeps exponents out of the text.
  char buffer[512];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, n.real_, std::chars_format::fixed);
  // Should the fixed form not fit the buffer, the default shortest form is written instead.
  if (written.ec != std::errc()) written = std::to_chars(buffer, buffer + sizeof buffer, n.real_);
  out.append(buffer, written.ptr);
}

std::string text(const Number& n) {
  std::string out;
  append_text(out, n);
  return out;
}

void Total::add(const Number& n) {
  if (n.integer_) {
    const auto magnitude = static_cast<Wide>(n.magnitude_);
    // A magnitude up to 2^64 - 1 fits the signed 128-bit type, so negating it cannot overflow.
    integers_ += n.negative_ ? -magnitude : magnitude;
    return;
  }
  doubles_ += n.real_;
  has_double_ = true;
}

std::optional<std::int64_t> Total::integer() const {
  if (has_double_) return std::nullopt;
  if (integers_ < std::numeric_limits<std::int64_t>::min() || integers_ > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(integers_);
}

// The integer total is converted only here, once, after the double terms were summed in order.
double Total::to_double() const { return doubles_ + static_cast<double>(integers_); }

namespace {

__extension__ typedef unsigned __int128 UWide;

// n / d (d > 0) as the double nearest it, ties to even: the quotient's bits
// are taken until at least 55 are known (one past the last a double keeps,
// and the one that halves it), and whatever remains below only as whether
// anything does, so that no bit is rounded twice.
double rounded_quotient(UWide n, std::uint64_t d) {
  // Zero must return early: its quotient would stay 0 and the loop below would shift forever.
  if (n == 0) return 0.0;
  UWide q = n / d;
  UWide r = n % d;
  int exponent = 0;
  constexpr UWide kKnown = UWide{1} << 54;
  // Long division one bit at a time: each pass doubles the remainder and takes the next quotient
  // bit; 1/3 goes on until q holds 2^54 or more and exponent is negative.
  while (q < kKnown) {
    r <<= 1;
    q <<= 1;
    if (r >= d) {
      r -= d;
      q |= 1;
    }
    --exponent;
  }
  bool rest = r != 0;
  // A large numerator can leave more than 64 quotient bits; the bits shifted off are kept only as
  // the sticky `rest`.
  while (q > std::numeric_limits<std::uint64_t>::max()) {
    rest = rest || (q & 1) != 0;
    q >>= 1;
    ++exponent;
  }
  // q holds at least 55 bits, so the sticky bit sits below the halving bit: an exact half stays a
  // tie, and a half plus anything rounds up.
  const std::uint64_t bits = static_cast<std::uint64_t>(q) | (rest ? 1 : 0);
  return std::ldexp(static_cast<double>(bits), exponent);
}

}  // namespace

double Total::mean(std::uint64_t count) const {
  // `count` must not be 0: this division would give infinity or NaN, and rounded_quotient would
  // divide by zero.
  if (has_double_) return to_double() / static_cast<double>(count);
  const bool negative = integers_ < 0;
  // The sum -2^62 + 1 + 2^62 stays exactly 1 here, and over a count of 3 gives the double nearest
  // 1/3.
  const UWide magnitude = negative ? UWide{0} - static_cast<UWide>(integers_) : static_cast<UWide>(integers_);
  const double mean = rounded_quotient(magnitude, count);
  return negative ? -mean : mean;
}

std::optional<Number> read(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return Number::of_int(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return Number::of_uint(v.get<std::uint64_t>());
    case Json::value_t::number_float: return Number::of_double(v.get<double>());
    case Json::value_t::object: break;
    default: return std::nullopt;
  }
  // The wrapper must hold exactly one key, one of the two names, with a string value.
  if (v.size() != 1) return std::nullopt;
  const auto& key = v.begin().key();
  const Json& inner = v.begin().value();
  if ((key != "$numberLong" && key != "$numberDecimal") || !inner.is_string()) return std::nullopt;
  return parse(inner.get_ref<const std::string&>());
}

std::optional<Number> parse(std::string_view text) {
  // The integer reading is tried first, so "9007199254740993" stays exact while
  // "18446744073709551616" falls through to a double.
  if (auto exact = parse_integer(text)) return exact;
  if (auto d = parse_double(text)) return Number::of_double(*d);
  return std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::string_view word = text.substr(i);
  // The word is matched after the sign, so "-Infinity" gives negative infinity and "+NaN" gives
  // NaN.
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const std::size_t int_start = i;
  while (i < n && is_digit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_start, i - int_start);
  std::string_view frac_digits;
  if (i < n && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < n && is_digit(text[i])) ++i;
    frac_digits = text.substr(frac_start, i - frac_start);
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and "e5" do
  // not.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t exp_start = i;
    constexpr long long kSaturated = 1'000'000'000;  // far past any double's range
    while (i < n && is_digit(text[i])) {
      // Saturating keeps a long exponent text from overflowing `long long`; only its rough size
      // matters to `overflows`.
      exponent = std::min(kSaturated, exponent * 10 + (text[i] - '0'));
      ++i;
    }
    // An exponent mark needs at least one digit after it and its sign: "1e" and "1e+" are refused.
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over, blanks included, refuses the whole text.
  if (i != n) return std::nullopt;

  // from_chars reads the same grammar except a leading "+", and never
  // depends on the process locale.
  const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  double v = 0.0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // When the value does not fit, `overflows` picks infinity or zero and the sign is put back:
    // "1e400" gives infinity and "-1e-400" gives -0.0.
    double magnitude = overflows(int_digits, frac_digits, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

namespace {

std::optional<std::int64_t> signed_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // An unsigned value above the int64 maximum counts as no signed integer, which sends the sum
    // down the double path.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<Json> incremented(std::string_view path, const Json& current, const Json& delta) {
  auto a = signed_integer(current);
  auto b = signed_integer(delta);
  std::int64_t sum = 0;
  // Both integers and no overflow keep the sum exact; the int64 maximum plus 1 overflows and is
  // summed as doubles instead.
  if (a && b && !__builtin_add_overflow(*a, *b, &sum)) return Json(sum);
  const double total = current.get<double>() + delta.get<double>();
  // A sum that is not finite is refused with an error naming the field's path.
  if (!std::isfinite(total)) return fail(fmt("$inc 后字段 \"{}\" 的值超出双精度浮点数范围，拒绝写入", {path}));
  return Json(total);
}

}  // namespace orvane::number
