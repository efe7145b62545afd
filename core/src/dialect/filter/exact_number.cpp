// A number compared with a column or a JSON value of another kind, as its
// exact value: a whole double bound as the integer it is, a double past a
// whole-number column's range kept away from the values that column rounds,
// and a refusal where the engine would compare rounded values.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "dialect/filter/op.hpp"
#include "dialect/traits.hpp"
#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::dialect::filter::op {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;      // one past the signed 64-bit range
constexpr double kTwo64 = 18446744073709551616.0;     // one past the unsigned 64-bit range

bool whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Whether the engine, reading JSON integers exactly below 2^bits and as
// doubles from there on, could read a stored integer as `operand` or order
// it otherwise: the operand lies where those readings fall. Stored integers
// range over [-2^63, 2^64), so their readings do too.
bool among_rounded_readings(const Json& operand, int bits) {
  if (bits >= 64) {
    // Only 2^64 itself: the unsigned integers just below it read as it.
    return operand.is_number_float() && std::fabs(operand.get<double>()) == kTwo64;
  }
  if (operand.is_number_unsigned()) return (operand.get<std::uint64_t>() >> bits) != 0;
  if (operand.is_number_integer()) {
    const std::int64_t v = operand.get<std::int64_t>();
    if (v >= 0) return (static_cast<std::uint64_t>(v) >> bits) != 0;
    // Below zero stored integers end at -2^63, which a 63-bit reader holds.
    return bits < 63 && v <= -(std::int64_t{1} << bits);
  }
  const double d = operand.get<double>();
  const double from = std::ldexp(1.0, bits);
  if (d >= from) return d <= kTwo64;
  return bits < 63 && d <= -from && d >= -kTwo63;
}

Fail rounded_reading(const Ctx& ctx, std::string_view key, const Json& operand, int bits) {
  return fail(fmt("{} 比较 JSON 数值时，绝对值自 2^{} 起的整数按双精度浮点数比较（不再精确）：字段 \"{}\" 的条件取值 {} "
                  "会与相邻的整数相等或错序，拒绝翻译",
                  {ctx.backend.traits().name, std::to_string(bits), key, compact(operand)}));
}

// Integers up to a little past 2^64, where every whole double's value and
// shortest decimal fit.
__extension__ typedef __int128 Wide;

// The value of a whole double of magnitude below 2^66.
Wide whole_value(double d) {
  const double a = std::fabs(d);
  // From 2^64 on a double is a multiple of 4, a quarter of it exact.
  const Wide v = a < kTwo64 ? Wide(static_cast<std::uint64_t>(a)) : Wide(static_cast<std::uint64_t>(a / 4)) * 4;
  return d < 0 ? -v : v;
}

// The sign of (shortest decimal of `d`) - x, the decimal as the double's
// shortest scientific text gives it (jsonb reads that text as a decimal).
int shortest_against(double d, Wide x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  Wide digits = 0;
  int fraction = 0;
  bool after_point = false;
  for (char c : text.substr(0, e)) {
    if (c == '.') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      digits = digits * 10 + (c - '0');
      fraction += after_point ? 1 : 0;
    }
  }
  if (text.front() == '-') digits = -digits;
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // digits * 10^(exponent - fraction) against x: at most 17 digits and a
  // value near 2^64, so the scaling stays within 10^2 either way.
  int scale = exponent - fraction;
  for (; scale > 0; --scale) digits *= 10;
  for (; scale < 0; ++scale) x *= 10;
  return digits < x ? -1 : digits > x ? 1 : 0;
}

bool holds(std::string_view op, int sign) {
  if (op == "=") return sign == 0;
  if (op == "<") return sign < 0;
  if (op == "<=") return sign <= 0;
  if (op == ">") return sign > 0;
  return sign >= 0;
}

// The exact integer a comparison binds for `operand` at a JSON path: an
// integer, or a whole double within the 64-bit integers (exact_json_number).
std::optional<Wide> bound_integer(const Json& operand) {
  if (operand.is_number_unsigned()) return Wide(operand.get<std::uint64_t>());
  if (operand.is_number_integer()) return Wide(operand.get<std::int64_t>());
  const double d = operand.get<double>();
  if (!whole(d) || d < -kTwo63 || d >= kTwo64) return std::nullopt;
  return whole_value(d);
}

// Whether some stored double, read as its shortest decimal, compares with
// the integer `x` by `op` otherwise than the double does. Only the doubles
// whose rounding interval holds x can: the one nearest x and its
// neighbours (a shortest decimal stays within its double's interval).
bool shortest_misjudges(Wide x, std::string_view op) {
  const double nearest = static_cast<double>(x);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const double d : {std::nextafter(nearest, -kInf), nearest, std::nextafter(nearest, kInf)}) {
    const Wide v = whole_value(d);
    const int exact = v < x ? -1 : v > x ? 1 : 0;
    if (holds(op, exact) != holds(op, shortest_against(d, x))) return true;
  }
  return false;
}

// Below 2^53 every whole double is its own shortest decimal and the
// doubles' intervals hold no other integer.
constexpr Wide kTwo53 = Wide(1) << 53;

bool holds_integers(const Target& t) { return t.path != nullptr || t.numbers == schema::NumberStore::Whole; }

// The integers a value `t` holds may be: a column's signed 64-bit ones
// (beyond_whole_column answers the rest), a JSON value's unsigned ones too.
double integers_end(const Target& t) { return t.path != nullptr ? kTwo64 : kTwo63; }

bool integral(double d, double end) { return whole(d) && d >= -kTwo63 && d < end; }

// `operand`, or the integer in `held` where it is a whole double below `end`.
const Json& as_integer(const Json& operand, double end, Json& held) {
  if (!operand.is_number_float()) return operand;
  const double d = operand.get<double>();
  if (!integral(d, end)) return operand;
  if (d < kTwo63) {
    held = static_cast<std::int64_t>(d);
  } else {
    held = static_cast<std::uint64_t>(d);
  }
  return held;
}

}  // namespace

bool compared_apart(const Target& t, const Json& operand) {
  return operand.is_number_float() && holds_integers(t) && !integral(operand.get<double>(), integers_end(t));
}

const Json& exact_operand(const Target& t, const Json& operand, Json& held) {
  // A whole double compares as the integer it is with a column or a JSON
  // value that holds integers: PostgreSQL and MariaDB would turn both sides
  // into doubles, where 10^16 + 1 equals 1e16.
  if (!operand.is_number_float() || !holds_integers(t)) return operand;
  return as_integer(operand, integers_end(t), held);
}

const Json& exact_json_number(const Json& operand, Json& held) {
  // Written as JSON text, a double is its shortest decimal, which jsonb
  // reads as that decimal: 9.223372036854776e18 is not 2^63 there.
  return as_integer(operand, kTwo64, held);
}

Status check_compared_number(const Ctx& ctx, const Target& t, const Json& operand) {
  if (!operand.is_number()) return ok_status();
  if (t.path != nullptr) return check_json_number(ctx, t.key, operand);
  if (t.numbers != schema::NumberStore::Double || operand.is_number_float()) return ok_status();
  // A double column holds no integer past 2^53; PostgreSQL and MariaDB
  // would compare such an operand rounded, 2^53 + 1 equal to 2^53.
  if (!schema::rounds_in_double(operand)) return ok_status();
  return fail(fmt("字段 \"{}\" 的值是双精度浮点数：整数 {} 超出 ±2^53，{} 会把它舍入后比较，拒绝翻译",
                  {t.key, compact(operand), ctx.backend.traits().name}));
}

Status check_json_number(const Ctx& ctx, std::string_view key, const Json& operand, std::string_view op) {
  if (!operand.is_number()) return ok_status();
  const BackendTraits& traits = ctx.backend.traits();
  const int bits = traits.json_exact_integer_bits;
  if (among_rounded_readings(operand, bits)) return rounded_reading(ctx, key, operand, bits);
  if (!traits.json_double_as_shortest) return ok_status();
  // A double operand that stays one (a fraction, or past the 64-bit
  // integers) is bound as its shortest decimal too, which orders among the
  // stored doubles' as the doubles do and apart from the integers.
  const std::optional<Wide> x = bound_integer(operand);
  if (!x || (*x <= kTwo53 && *x >= -kTwo53) || !shortest_misjudges(*x, op)) return ok_status();
  return fail(fmt("{} 的 JSON 把双精度浮点数存为最短十进制（2^60 存为 1152921504606847000，与该整数无从分辨）：字段 \"{}\" "
                  "的条件 {} {} 对这样存的双精度浮点数与本地求值器的结果不同，拒绝翻译",
                  {traits.name, key, op, compact(operand)}));
}

std::optional<WhereClause> beyond_whole_column(Ctx& ctx, const Target& t, std::string_view op, const Json& operand) {
  if (t.path != nullptr || t.numbers != schema::NumberStore::Whole || !operand.is_number_float()) return std::nullopt;
  const double d = operand.get<double>();
  const bool above = d >= kTwo63;
  if (!above && d >= -kTwo63) return std::nullopt;
  // Past the signed 64-bit range PostgreSQL and MariaDB would round the
  // column instead (2^63 - 1 equals 2^63 there); SQLite may hold a double
  // there, which an increment past the range leaves, and compares it
  // exactly. So the column's own integers are answered by the bound, and
  // only a value beyond it meets the double.
  const std::string bound = above ? "9223372036854775807" : "-9223372036854775808";
  const std::string outside = t.column + (above ? " > " : " < ") + bound;
  const bool toward_bound = above ? (op == "<" || op == "<=") : (op == ">" || op == ">=");
  WhereClause out;
  const bool negate = op == "<>";
  std::string ph = param_expr(ctx, out, operand);
  const std::string compared = t.column + " " + std::string(negate ? "=" : op) + " " + ph;
  if (toward_bound) {
    // Every integer the column holds lies on the operand's side.
    out.sql = "(" + t.column + (above ? " <= " : " >= ") + bound + " OR " + compared + ")";
  } else {
    out.sql = "(" + outside + " AND " + compared + ")";
  }
  if (negate) out.sql = "(" + out.sql + ") IS NOT TRUE";
  return out;
}

}  // namespace orvane::dialect::filter::op
