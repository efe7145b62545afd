// The one owner of the regular-expression engine: compiling, searching, the
// engine's limits and its error texts. No other file touches the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace orvane::local::regex {

// Patterns come from callers, so a search must never run away. The limits are
// far above what real patterns need against real field texts and far below a
// second of work for a backtracking pattern such as ^(a+)+$.
// Backtracking steps of one search at one start position.
inline constexpr std::uint32_t kMatchLimit = 1'000'000;
// Nested backtracking frames of one search: a repeated group over a long
// text nests once per repetition, so this stays as high as the match limit
// and the heap limit is what bounds the frames' memory.
inline constexpr std::uint32_t kDepthLimit = kMatchLimit;
// Heap that one search may take for its frames, in KiB.
inline constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

struct CodeDeleter {
  void operator()(void* p) const;
};
struct MatchDataDeleter {
  void operator()(void* p) const;
};
struct ContextDeleter {
  void operator()(void* p) const;
};

// One compiled expression with the match block its searches reuse.
class Pattern {
 public:
  // `expression` is what the engine compiles (flag group included); `shown`
  // is the pattern as the caller wrote it, for messages. Refuses an invalid
  // pattern with "$regex 模式非法: {}（{}）".
  static Result<Pattern> compile(std::string_view expression, std::string_view shown);

  // Whether the expression matches anywhere in `subject`. A search that hits
  // an engine limit fails with "$regex 匹配超出引擎限制: {}（{}）" rather
  // than reading as "no match".
  Result<bool> search(std::string_view subject) const;

  // Bytes the compiled expression takes.
  std::size_t compiled_size() const;

 private:
  std::unique_ptr<void, CodeDeleter> code_;
  std::unique_ptr<void, MatchDataDeleter> match_data_;
  std::unique_ptr<void, ContextDeleter> match_context_;
  std::string shown_;
};

// The expressions of one command, compiled on first use. A pattern that does
// not compile keeps its failure, so it fails again on every use.
class Cache {
 public:
  // `flags` is the checked option text (letters among i, m, s).
  Result<const Pattern*> get(std::string_view flags, std::string_view pattern);

 private:
  std::map<std::string, std::variant<Pattern, std::string>, std::less<>> entries_;
};

}  // namespace orvane::local::regex
