// Numbers read exactly: integers of both 64-bit kinds and doubles, ordered
// by their exact values, and the text that two equal numbers share.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::number {

// A number as it is stored: an integer, held as sign and magnitude so that
// every signed and unsigned 64-bit value fits with all its digits, or a
// double. Integers beyond 2^53 never pass through a double.
class Number {
 public:
  static Number of_int(std::int64_t v);
  static Number of_uint(std::uint64_t v);
  static Number of_double(double v);

  bool is_integer() const { return integer_; }
  double to_double() const;

  friend std::weak_ordering compare(const Number& a, const Number& b);
  friend void append_text(std::string& out, const Number& n);
  friend class Total;

 private:
  bool integer_ = true;
  bool negative_ = false;       // integers only; never set for zero
  std::uint64_t magnitude_ = 0;  // integers only
  double real_ = 0.0;           // doubles only
};

// By exact value: 2^53 + 1 is greater than 2^53 and than the double 2^53,
// 1 equals 1.0, -0.0 equals 0. NaN is equal to every number, as the local
// order holds it.
std::weak_ordering compare(const Number& a, const Number& b);

// Appends a text that two numbers share exactly when `compare` holds them
// equal (NaN aside, which writes "nan"): integral values within the 64-bit
// range as their decimal digits (1, 1.0 and 1e0 all write "1"; -0.0 writes
// "0"), every other double in plain decimal notation, shortest round trip.
void append_text(std::string& out, const Number& n);
std::string text(const Number& n);

// A JSON number, or a one-key {"$numberLong": text} or {"$numberDecimal":
// text} whose text parses (as `parse` reads it). Nothing for other values.
std::optional<Number> read(const Json& v);
// A number text: an integer text within 64 bits exactly, any other number
// text (parse_double) as a double.
std::optional<Number> parse(std::string_view text);

// A sum of numbers as the stores make it: integer terms exactly, whatever
// their count (a 128-bit total holds more 64-bit terms than memory does),
// double terms in the order they come. Either total may leave the range the
// stores hold; the caller decides what that is.
class Total {
 public:
  void add(const Number& n);

  // Whether a double was added: the sum is then a double.
  bool has_double() const { return has_double_; }
  // The integer sum when only integers were added and it fits a signed
  // 64-bit integer, the widest one every store keeps.
  std::optional<std::int64_t> integer() const;
  // The sum as a double: the integer terms' exact total joins the double
  // terms once, rounded once. Infinite or NaN when the doubles' sum is.
  double to_double() const;
  // The sum over `count` (not 0): of integers alone their exact quotient,
  // rounded once (-2^62, 1 and 2^62 give 1/3, not the 0 of a sum in
  // doubles); with a double among them to_double() over the count.
  double mean(std::uint64_t count) const;

 private:
  __extension__ typedef __int128 Wide;
  Wide integers_ = 0;
  double doubles_ = 0.0;
  bool has_double_ = false;
};

// Whole-text number parsing: optional sign, digits with an optional fraction
// and exponent, or inf/infinity/nan in any case. Out of range reads as
// infinity (or a signed zero when too small). Blanks are not allowed.
std::optional<double> parse_double(std::string_view text);

// `current` plus `delta`, two JSON numbers, as an increment of the field at
// `path` stores the sum: an integer while both are integers of the signed
// 64-bit range and the sum stays in it (past it a double, as SQLite makes it;
// the other engines refuse it), else the sum of the two as doubles. A double
// sum past the doubles' range is refused, as every engine refuses it:
// written as null, a number would be replaced by no number at all.
Result<Json> incremented(std::string_view path, const Json& current, const Json& delta);

}  // namespace orvane::number
