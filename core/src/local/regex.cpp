// Regular expressions through PCRE2 in UTF-8 mode, under match, depth and
// heap limits.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "local/regex.hpp"

#include <pcre2.h>

#include <new>

#include "text.hpp"

namespace orvane::local::regex {

namespace {

std::string engine_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_limit(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT;
}

}  // namespace

void CodeDeleter::operator()(void* p) const { pcre2_code_free(static_cast<pcre2_code*>(p)); }
void MatchDataDeleter::operator()(void* p) const { pcre2_match_data_free(static_cast<pcre2_match_data*>(p)); }
void ContextDeleter::operator()(void* p) const { pcre2_match_context_free(static_cast<pcre2_match_context*>(p)); }

Result<Pattern> Pattern::compile(std::string_view expression, std::string_view shown) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // Invalid UTF-8 in a searched text simply cannot match there, instead of
  // failing the whole search. Without Unicode properties PCRE2 (10.42) makes
  // a repeat possessive where what follows could still take one of its
  // characters ("\S+\R" then misses "a\x85", "\S+\h" misses "a\xa0"), so
  // that speed-up is off: a pattern matches what it says.
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NO_AUTO_POSSESS, &code, &offset, nullptr);
  if (compiled == nullptr) return fail(fmt("$regex 模式非法: {}（{}）", {shown, engine_text(code)}));
  Pattern p;
  p.code_.reset(compiled);
  p.match_data_.reset(pcre2_match_data_create_from_pattern(compiled, nullptr));
  auto* context = pcre2_match_context_create(nullptr);
  p.match_context_.reset(context);
  if (!p.match_data_ || context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  pcre2_set_heap_limit(context, kHeapLimitKiB);
  p.shown_ = std::string(shown);
  return p;
}

Result<bool> Pattern::search(std::string_view subject) const {
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_.get()), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, static_cast<pcre2_match_data*>(match_data_.get()),
                       static_cast<pcre2_match_context*>(match_context_.get()));
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (is_limit(rc)) return fail(fmt("$regex 匹配超出引擎限制: {}（{}）", {shown_, engine_text(rc)}));
  return fail(fmt("$regex 匹配失败: {}（{}）", {shown_, engine_text(rc)}));
}

std::size_t Pattern::compiled_size() const {
  std::size_t size = 0;
  pcre2_pattern_info(static_cast<const pcre2_code*>(code_.get()), PCRE2_INFO_SIZE, &size);
  return size;
}

Result<const Pattern*> Cache::get(std::string_view flags, std::string_view pattern) {
  // Flags are letters only, so "/" separates them from the pattern unambiguously.
  std::string key;
  key.reserve(flags.size() + 1 + pattern.size());
  key.append(flags).push_back('/');
  key.append(pattern);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    std::string expression;
    if (!flags.empty()) expression.append("(?").append(flags).push_back(')');
    expression.append(pattern);
    auto compiled = Pattern::compile(expression, pattern);
    if (compiled) {
      it = entries_.emplace(std::move(key), std::move(compiled).value()).first;
    } else {
      it = entries_.emplace(std::move(key), std::move(compiled).error()).first;
    }
  }
  if (auto* error = std::get_if<std::string>(&it->second)) return fail(*error);
  return &std::get<Pattern>(it->second);
}

}  // namespace orvane::local::regex
