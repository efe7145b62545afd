// The total order over local values and the readings it is built on.
#include "local/value/order.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "number.hpp"
#include "types.hpp"

namespace orvane::local::value {

namespace {

// Together with bson_rank's fixed ranks (null 2, numbers 3, strings 4, objects 5, arrays 6,
// booleans 9), these wrapper ranks place values on one ladder from 1 to 13. $numberLong and
// $numberDecimal share rank 3 with plain numbers, so they compare by value.
struct RankedKey {
  std::string_view key;
  int rank;
};
// Ranks of the one-key objects that stand for a type JSON lacks; any other
// one-key object is a plain object (rank 5).
constexpr std::array<RankedKey, 9> kWrapperRanks{{
    {"$minKey", 1},
    {"$numberLong", 3},
    {"$numberDecimal", 3},
    {"$binary", 7},
    {"$oid", 8},
    {"$date", 10},
    {"$timestamp", 11},
    {"$regularExpression", 12},
    {"$maxKey", 13},
}};
constexpr int kObjectRank = 5;
constexpr int kArrayRank = 6;

// A missing member or a non-string reads as empty text, so a malformed wrapper compares as if that
// field were empty.
std::string_view text_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The exact reading of a rank-3 value; a wrapper whose text does not parse
// counts as 0.
number::Number number_of(const Json& v) { return number::read(v).value_or(number::Number::of_int(0)); }

template <class T>
std::weak_ordering order_of_plain(const T& x, const T& y) {
  if (x < y) return std::weak_ordering::less;
  if (y < x) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Only called on one-key wrappers, whose single member is the wrapped value.
const Json& inner_of(const Json& wrapper) { return wrapper.begin().value(); }

// Same-rank values that are not walked as containers.
std::weak_ordering compare_scalar(int rank, const Json& a, const Json& b) {
  switch (rank) {
    case 3: return number::compare(number_of(a), number_of(b));
    case 4: return order_of_plain(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    case 7: {
      auto x = binary_parts(inner_of(a));
      auto y = binary_parts(inner_of(b));
      // Binary compares the base64 text's length first, then the subtype, then the text itself, so
      // a shorter text sorts first whatever it holds.
      if (auto c = order_of_plain(x.base64.size(), y.base64.size()); c != 0) return c;
      if (auto c = order_of_plain(x.sub_type, y.sub_type); c != 0) return c;
      return order_of_plain(x.base64, y.base64);
    }
    case 8: return order_of_plain(text_of(&inner_of(a)), text_of(&inner_of(b)));
    case 9: return order_of_plain(a.get<bool>(), b.get<bool>());
    // Dates compare by their millisecond reading, and an unreadable inner value counts as 0.
    case 10: return order_of_plain(date_millis(inner_of(a)), date_millis(inner_of(b)));
    case 11: {
      auto x = ts_parts(inner_of(a));
      auto y = ts_parts(inner_of(b));
      if (auto c = order_of_plain(x.t, y.t); c != 0) return c;
      return order_of_plain(x.i, y.i);
    }
    case 12: {
      auto x = regex_parts(inner_of(a));
      auto y = regex_parts(inner_of(b));
      if (auto c = order_of_plain(x.pattern, y.pattern); c != 0) return c;
      return order_of_plain(x.options, y.options);
    }
    default: return std::weak_ordering::equivalent;  // MinKey, null, MaxKey
  }
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t v = 0;
  // from_chars must consume the whole text, so '12x', an empty text, or a value beyond int64 gives
  // nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One field of fixed width of an ISO date, all digits.
bool digits_at(std::string_view s, std::size_t at, std::size_t width, int& out) {
  // A field running past the end fails instead of reading out of bounds.
  if (at + width > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// This counts days from the epoch, starting the year in March so the leap day falls last. 400-year
// eras of 146097 days keep the division right for negative years. For y 1970, m 1, d 1: y becomes
// 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// m must be 1 to 12, which parse_iso_date checks before calling. Year 1900 is not a leap year
// (divisible by 100), while 2000 is (divisible by 400).
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// One pair of containers being walked side by side.
struct Frame {
  // Each frame holds both containers' iterators and their ends. The object flag is set for
  // objects, whose keys are compared too.
  Json::const_iterator ia, ea, ib, eb;
  bool object;
};

// The walk's frames: the first few in place, so that comparing shallow
// values (nearly all of them) allocates nothing; deeper ones spill to the heap.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  // While size_ is at most kInline the top frame is in inline_; from the ninth frame on they live
  // in spill_, which holds size_ - kInline frames.
  Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(Frame f) {
    if (size_ < kInline) {
      inline_[size_] = f;
    } else {
      spill_.push_back(f);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 8;
  std::array<Frame, kInline> inline_;
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

}  // namespace

std::string_view type_name(const Json& v) { return types::json_type_name(v); }

// Only a one-key object can be a wrapper, so {$date: x, y: 1} is a plain object of rank 5. JSON
// types not listed here rank as objects.
int bson_rank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return 2;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return 3;
    case Json::value_t::string: return 4;
    case Json::value_t::array: return kArrayRank;
    case Json::value_t::boolean: return 9;
    case Json::value_t::object:
      if (v.size() == 1) {
        const std::string& key = v.begin().key();
        for (const auto& w : kWrapperRanks) {
          if (w.key == key) return w.rank;
        }
      }
      return kObjectRank;
    default: return kObjectRank;
  }
}

// Ranks decide first: any number is below any string, and any array is above any object. Same-rank
// containers are walked depth-first in one loop with an explicit stack, so deep nesting adds no
// recursion.
std::weak_ordering compare(const Json& a, const Json& b) {
  // Most comparisons meet two scalars: they need no stack of frames.
  const int ra = bson_rank(a);
  const int rb = bson_rank(b);
  if (ra != rb) return ra <=> rb;
  if (ra != kObjectRank && ra != kArrayRank) return compare_scalar(ra, a, b);
  FrameStack stack;
  const Json* x = &a;
  const Json* y = &b;
  for (;;) {
    const int rx = bson_rank(*x);
    const int ry = bson_rank(*y);
    if (rx != ry) return rx <=> ry;
    if (rx == kObjectRank || rx == kArrayRank) {
      // A container pushes its iterators, and the inner loop below compares its elements, each
      // object key before its value.
      stack.push(Frame{x->cbegin(), x->cend(), y->cbegin(), y->cend(), rx == kObjectRank});
    } else if (auto c = compare_scalar(rx, *x, *y); c != 0) {
      return c;
    }
    // The next pair to compare, or the end of the walk.
    for (;;) {
      if (stack.empty()) return std::weak_ordering::equivalent;
      Frame& f = stack.back();
      const bool end_x = f.ia == f.ea;
      const bool end_y = f.ib == f.eb;
      if (end_x || end_y) {
        if (end_x && end_y) {
          stack.pop();
          continue;
        }
        // A container that is a prefix of the other sorts first: [1, 2] is less than [1, 2, 3].
        return end_x ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      if (f.object) {
        if (auto c = order_of_plain(f.ia.key(), f.ib.key()); c != 0) return c;
      }
      x = &*f.ia;
      y = &*f.ib;
      ++f.ia;
      ++f.ib;
      // Leaves the inner loop to compare the new pair at the top of the outer loop.
      break;
    }
  }
}

std::optional<number::Number> as_number(const Json& v) {
  if (v.is_number()) return number::read(v);
  if (!v.is_object()) return std::nullopt;
  // Any object holding a $numberLong or $numberDecimal string member is read, not only a one-key
  // wrapper.
  auto long_it = v.find("$numberLong");
  if (long_it != v.end() && long_it->is_string()) return number::parse(long_it->get_ref<const std::string&>());
  auto dec_it = v.find("$numberDecimal");
  if (dec_it != v.end() && dec_it->is_string()) return number::parse(dec_it->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> parse_number(std::string_view text) { return number::parse_double(text); }

std::optional<std::int64_t> read_int64(const Json& v) {
  // Unsigned values above INT64_MAX and every float give nullopt, so 2.0 is no integer here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

// A $date's inner value is read as integer milliseconds, as {$numberLong: text}, or as ISO text.
// Anything unreadable is 0.
std::int64_t date_millis(const Json& inner) {
  if (auto n = read_int64(inner)) return *n;
  if (inner.is_object() && inner.size() == 1) {
    auto it = inner.find("$numberLong");
    if (it != inner.end() && it->is_string()) {
      return parse_int64(it->get_ref<const std::string&>()).value_or(0);
    }
  }
  if (inner.is_string()) return parse_iso_date(inner.get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::optional<std::int64_t> parse_iso_date(std::string_view s) {
  int year, month, day, hour, minute, second;
  // A fixed 'YYYY-MM-DDTHH:MM:SS' head is required, then an optional fraction, then 'Z' or an
  // offset. Seconds above 59 are refused.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day) || s[10] != 'T' || !digits_at(s, 11, 2, hour) || s[13] != ':' ||
      !digits_at(s, 14, 2, minute) || s[16] != ':' || !digits_at(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) {
      // Only three fraction digits count, and the loop below scales short ones: '.5' gives 500,
      // while '.1234' gives 123.
      if (i - start < 3) millis = millis * 10 + (s[i] - '0');
      ++i;
    }
    // A dot with no digit after it is refused.
    if (i == start) return std::nullopt;
    for (std::size_t k = i - start; k < 3; ++k) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    int oh, om;
    if (!digits_at(s, i + 1, 2, oh)) return std::nullopt;
    std::size_t at = i + 3;
    // The offset colon is optional, so '+0130' and '+01:30' both give 90 minutes.
    if (at < s.size() && s[at] == ':') ++at;
    if (!digits_at(s, at, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
    i = at + 2;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone is refused.
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  // The offset is subtracted to give UTC: with '+01:00', the instant is 3600 seconds earlier than
  // the local reading.
  const std::int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

BinaryParts binary_parts(const Json& inner) {
  return {text_of(member(inner, "base64")), text_of(member(inner, "subType"))};
}

RegexParts regex_parts(const Json& inner) {
  return {text_of(member(inner, "pattern")), text_of(member(inner, "options"))};
}

TimestampParts ts_parts(const Json& inner) {
  auto part = [&](std::string_view key) -> std::int64_t {
    const Json* v = member(inner, key);
    // A missing or non-integer t or i reads as 0.
    return v == nullptr ? 0 : read_int64(*v).value_or(0);
  };
  return {part("t"), part("i")};
}

// Only null, false and numeric zero are false. Empty strings, arrays and objects are true.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
    default: return true;
  }
}

std::optional<std::string> equality_key(const Json& v) {
  const int rank = bson_rank(v);
  // The first character encodes the rank, so values of different ranks never share a key. Objects,
  // arrays, binary and regex values give nullopt.
  std::string key(1, static_cast<char>('A' + rank));
  switch (rank) {
    case 1:
    case 2:
    case 13: return key;
    case 3: {
      const number::Number n = number_of(v);
      if (!n.is_integer() && std::isnan(n.to_double())) return std::nullopt;  // equal to every number
      number::append_text(key, n);
      return key;
    }
    case 4: return key + v.get_ref<const std::string&>();
    case 8: {
      const Json& inner = inner_of(v);
      // A non-string $oid inner adds nothing, so all such values share one key.
      if (inner.is_string()) key += inner.get_ref<const std::string&>();
      return key;
    }
    case 9: return key + (v.get<bool>() ? "1" : "0");
    case 10: return key + std::to_string(date_millis(inner_of(v)));
    case 11: {
      auto parts = ts_parts(inner_of(v));
      return key + std::to_string(parts.t) + "," + std::to_string(parts.i);
    }
    default: return std::nullopt;
  }
}

namespace {

// The kind of a number as identities tell them apart; '\0' for a value that
// is no number.
char number_kind(const Json& v) {
  // 'i' marks JSON integers, signed or not, and 'd' marks doubles. A rank-3 wrapper is 'L' for
  // $numberLong and 'D' otherwise.
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return 'i';
    case Json::value_t::number_float: return 'd';
    default: break;
  }
  if (bson_rank(v) != 3) return '\0';
  return v.begin().key() == "$numberLong" ? 'L' : 'D';
}

}  // namespace

bool same_identity(const Json& a, const Json& b) {
  // Stricter than compare: numbers that compare equal but differ in kind, such as an integer and a
  // double, are not one identity, even nested in arrays or objects.
  if (compare(a, b) != 0) return false;
  // Equal values have one shape (and rank); every number in them must be of
  // one kind.
  // A stack on the heap: identities nest as deep as conversion admits.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    const char kind = number_kind(*x);
    if (kind != number_kind(*y)) return false;
    // A wrapper ($date, $oid, …) stands for one value and is not entered.
    const int rank = bson_rank(*x);
    // Only containers are entered, and compare has already shown that their shapes match.
    if (kind != '\0' || (rank != kObjectRank && rank != kArrayRank) || x->size() != y->size()) continue;
    for (auto i = x->begin(), j = y->begin(); i != x->end() && j != y->end(); ++i, ++j) pending.emplace_back(&*i, &*j);
  }
  return true;
}

std::optional<std::string> identity_key(const Json& v) {
  auto key = equality_key(v);
  if (key) {
    // Appending the kind letter gives an integer and a double of one value different keys, as
    // same_identity tells them apart.
    if (const char kind = number_kind(v); kind != '\0') key->push_back(kind);
  }
  return key;
}

}  // namespace orvane::local::value
