// Which texts a search pattern matches, where a plain reading of it decides:
// the every-row rule asks whether a pattern on `_id` takes every identity.
#pragma once

#include <string_view>

namespace orvane::pattern_reach {

enum class Reach {
  EveryText,  // matches somewhere in every text, "" included
  BlankOnly,  // matches "" and, at most, one newline alone: no identity
  Unknown,    // anything else, and whatever this reading does not follow
};

// Reads `pattern` under the options `options` (the letters of "$options";
// "x" drops white space and "#" comments outside classes, "m" anchors at
// every line). A pattern matches every text when one of its branches can
// match empty at the start of any text (each part optional, or an anchor at
// the start: "", ".*", "^", "a?|b") or at its end (".*$", "\\z"). It
// matches only blank texts when it is anchors alone, some at the start and
// some at the end, without "m" ("^$", "\\A\\z"). The reading is
// conservative: an escape, group or quantifier it does not know, a class
// it cannot delimit, or unbalanced parentheses give Unknown. Linear in the
// pattern's length, and walks nested groups with a stack of its own.
Reach reach(std::string_view pattern, std::string_view options);

}  // namespace orvane::pattern_reach
