// $regex patterns written for PostgreSQL and MariaDB: the pattern each engine
// gets, or the refusal, per case (tests/data/regex_cases.jsonl); a pattern
// that outgrows the library once written out; and the case table against
// the PCRE2 the build links, which the local evaluator runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/regex.hpp"
#include "dialect/regex_case_table.hpp"
#include "dialect/traits.hpp"
#include "jsonl_cases.hpp"
#include "local/regex.hpp"
#include "text.hpp"

namespace orvane::dialect {
namespace {

using ::orvane::test::jsonl_case_name;
using ::orvane::test::jsonl_cases;

Result<std::string> rewrite(Backend b, const std::string& pattern, const std::string& options) {
  const BackendTraits& traits = b.traits();
  return regex::rewrite(pattern, options, *traits.regex_syntax, traits.name, "name");
}

class RegexRewriteTest : public testing::TestWithParam<Json> {};

TEST_P(RegexRewriteTest, WritesWhatTheLocalEvaluatorMatches) {
  const Json& c = GetParam();
  for (Backend b : {Backend::Postgres, Backend::MySql}) {
    SCOPED_TRACE(std::string(b.name()));
    auto r = rewrite(b, c.at("pattern").get<std::string>(), c.value("options", ""));
    const Json& expected = c.at(std::string(b.name()));
    if (expected.contains("error")) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), expected.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expected.at("pattern").get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegexRewriteTest, testing::ValuesIn(jsonl_cases("regex_cases.jsonl")),
                         jsonl_case_name);

// Every letter written out as its case variants grows the compiled pattern
// several times over; past what PCRE2 compiles it is refused here rather
// than by the server.
TEST(RegexRewrite, PastWhatTheLibraryCompilesIsRefused) {
  ASSERT_TRUE(rewrite(Backend::MySql, std::string(1000, 'k'), "i").ok());
  auto r = rewrite(Backend::MySql, std::string(3000, 'k'), "i");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "$regex 模式 \"" + std::string(3000, 'k') +
                           "\" 写成 mysql 的形式后过大，引擎无法编译（字段 name），拒绝翻译");
  // PostgreSQL's expressions have no such bound on their text.
  EXPECT_TRUE(rewrite(Backend::Postgres, std::string(3000, 'k'), "i").ok());
}

// A character as PCRE writes it ("\x{e9}"), which MariaDB's patterns use.
std::string code_point_escape(char32_t c) {
  std::string out;
  Backend(Backend::MySql).traits().regex_syntax->code_point(out, c);
  return out;
}

bool caseless_match(const std::string& pattern, std::string_view subject) {
  auto compiled = local::regex::Pattern::compile("(?i)" + pattern, pattern);
  EXPECT_TRUE(compiled.ok()) << compiled.error();
  if (!compiled) return false;
  auto hit = compiled->search(subject);
  EXPECT_TRUE(hit.ok()) << hit.error();
  return hit.ok() && *hit;
}

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// The table was generated from one build of PCRE2; a library that pairs
// characters otherwise would make the written-out patterns disagree with
// the local evaluator, so it must fail here.
TEST(RegexCaseTable, PairsWhatTheLinkedLibraryPairs) {
  namespace table = regex_case_table;
  std::vector<std::vector<char32_t>> sets;
  for (const table::Run& run : table::kUpRuns) {
    for (char32_t m = run.first; m <= run.last; m += run.stride) {
      sets.push_back({m, static_cast<char32_t>(static_cast<std::int64_t>(m) + run.delta)});
    }
  }
  for (const auto& larger : table::kLargerSets) {
    sets.emplace_back();
    for (char32_t m : larger) {
      if (m != 0) sets.back().push_back(m);
    }
  }
  std::vector<bool> listed(0x110000, false);
  std::string all_listed;
  for (const auto& set : sets) {
    for (char32_t m : set) {
      listed[m] = true;
      all_listed += code_point_escape(m);
    }
  }
  for (const auto& set : sets) {
    // Each member matches every other one...
    for (char32_t a : set) {
      for (char32_t b : set) {
        EXPECT_TRUE(caseless_match("\\A" + code_point_escape(a) + "\\z", utf8(b)))
            << std::hex << static_cast<unsigned>(a) << " " << static_cast<unsigned>(b);
      }
    }
    // ...and no member of another set.
    std::string members, others;
    for (char32_t m : set) members += code_point_escape(m);
    for (const auto& other : sets) {
      if (&other == &set) continue;
      for (char32_t m : other) append_utf8(others, m);
    }
    EXPECT_FALSE(caseless_match("[" + members + "]", others)) << std::hex << static_cast<unsigned>(set[0]);
  }
  // No character outside the table matches one inside it.
  std::string unlisted;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!listed[c] && (c < 0xD800 || c > 0xDFFF)) append_utf8(unlisted, c);
  }
  EXPECT_FALSE(caseless_match("[" + all_listed + "]", unlisted));
}

}  // namespace
}  // namespace orvane::dialect
