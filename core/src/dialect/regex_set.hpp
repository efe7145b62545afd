// Sets of characters as the local evaluator's PCRE reads them: the class
// escapes and POSIX classes (ASCII, for a pattern compiled without Unicode
// properties) and the case variants PCRE2 adds under "i".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::dialect::regex {

inline constexpr char32_t kLastChar = 0x10FFFF;

using Range = std::pair<char32_t, char32_t>;

// A set of characters: sorted, disjoint, non-adjacent closed ranges once
// read.
class CharSet {
 public:
  CharSet() = default;
  CharSet(std::initializer_list<Range> ranges) : ranges_(ranges), sorted_(false) {}

  void add(char32_t lo, char32_t hi) {
    ranges_.emplace_back(lo, hi);
    sorted_ = false;
  }
  void add(char32_t c) { add(c, c); }
  void add(const CharSet& other);

  const std::vector<Range>& ranges();
  bool contains(char32_t c);
  // Every character outside the set, up to U+10FFFF.
  CharSet complement();

 private:
  std::vector<Range> ranges_;
  bool sorted_ = true;
};

// The set with every character PCRE2 takes for a member of it under "i".
CharSet folded(CharSet set);

// The characters PCRE2 takes for `c` under "i", `c` among them, ascending.
struct CaseVariants {
  char32_t chars[4];
  std::size_t count;
};
CaseVariants case_variants(char32_t c);

// "\d", "\w", "\s", "\h", "\v" and their negations by letter; nothing for
// any other letter.
std::optional<CharSet> class_escape(char letter);

// A POSIX class by name ("alpha"); nothing for an unknown name.
std::optional<CharSet> posix_class(std::string_view name);

// The word characters of "\w" and "\b".
CharSet word_chars();

}  // namespace orvane::dialect::regex
