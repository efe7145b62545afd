// A $regex pattern, as the local evaluator's PCRE reads it, rewritten for an
// SQL engine's own regular expressions so that the engine matches exactly
// the texts the local evaluator matches; what cannot be written so is
// refused, naming the construct and the field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace orvane::dialect::regex {

// How an engine's regular expressions are written. The rewritten pattern
// spells out every class, anchor and case variant itself, so it means the
// same under any collation, locale or Unicode mode the engine applies.
struct Syntax {
  // Goes before every rewritten pattern: MariaDB's REGEXP ignores case
  // under a case-insensitive collation unless the pattern turns that off.
  std::string_view prefix;
  // The very end of the text ("\z" to PCRE, "\Z" to PostgreSQL).
  std::string_view text_end;
  // Appends one character as the engine's escape for it.
  void (*code_point)(std::string& out, char32_t cp);
  // The lowest character the engine's texts can hold (PostgreSQL's hold no
  // NUL, and its patterns cannot name one).
  char32_t lowest;
  // The largest count a counted repeat may give ("a{n,m}").
  unsigned max_repeat;
  // How far the engine's compiler may expand a pattern, in the weight the
  // rewriting counts (an item once per count of a repeat, a repeat's
  // optional counts and alternatives a little more); 0 where nothing but
  // the engine's own compiler bounds it. PostgreSQL copies a counted
  // repeat's item once per count and refuses a pattern past its own
  // limit, at run time.
  std::size_t max_expansion;
  // The engine's own ASCII word boundary and its negation ("\b", "\B");
  // empty where they are written out with lookarounds.
  std::string_view word_boundary, not_word_boundary;
  // The most word boundaries a pattern may hold, every copy a repeat makes
  // counted (0: no bound): PostgreSQL's compiler grows exponentially with
  // boundaries that may stand side by side.
  std::size_t max_word_boundaries;
  // Whether the engine is PCRE2 itself, the local evaluator's library, and
  // so reads atomic groups, possessive quantifiers, back references,
  // named groups, conditions, recursion, "\p" and "\X" as the local
  // evaluator does (elsewhere these are refused); the rewritten pattern is
  // compiled there once, as the engine will compile it.
  bool is_pcre;
  // Whether a call of the whole pattern ("(?R)", "(?0)", "\\g<0>") keeps its
  // meaning: not where the pattern is also searched inside a larger one,
  // whose whole that call would be.
  bool whole_calls;
};

// `pattern` under the $options letters `options` (each one of i, m and s,
// already checked), as the engine of `syntax` must read it. Refuses a
// pattern the local evaluator refuses, with its message, and a construct
// the engine cannot read alike: "$regex 模式中的{construct} \"{text}\" 在
// {engine} 上不能按本地求值器的含义匹配（字段 {field}），拒绝翻译".
Result<std::string> rewrite(std::string_view pattern, std::string_view options, const Syntax& syntax,
                            std::string_view engine, std::string_view field);

}  // namespace orvane::dialect::regex
