// Naming targets and the translation of a logical name into their style.
#include "naming/naming.hpp"

#include <array>
#include <utility>

#include "naming/canonical.hpp"
#include "text.hpp"

namespace orvane::naming {

namespace {

enum class Style { Snake, Camel, Pascal };

struct TargetName {
  std::string_view text;
  Target target;
};

constexpr std::array<TargetName, 18> kTargetNames{{
    {"mysql", Target::MySql},   {"pg", Target::Postgres},     {"postgres", Target::Postgres},
    {"postgresql", Target::Postgres}, {"sqlite", Target::Sqlite}, {"mongo", Target::Mongo},
    {"mongodb", Target::Mongo}, {"node", Target::Node},       {"nodejs", Target::Node},
    {"java", Target::Java},     {"cs", Target::CSharp},       {"c#", Target::CSharp},
    {"csharp", Target::CSharp}, {"rust", Target::Rust},       {"go", Target::Go},
    {"golang", Target::Go},     {"py", Target::Python},       {"python", Target::Python},
}};

// SQL stores and Python take snake case, Go takes Pascal case, and every other target takes camel
// case.
Style style_of(Target target) {
  switch (target) {
    case Target::MySql:
    case Target::Postgres:
    case Target::Sqlite:
    case Target::Python: return Style::Snake;
    case Target::Go: return Style::Pascal;
    // Rust names here follow the field names its serialisers expose, which
    // are camelCase, not the language's own snake_case.
    case Target::Mongo:
    case Target::Node:
    case Target::Java:
    case Target::CSharp:
    case Target::Rust: return Style::Camel;
  }
  // Reached only by a value outside the enumerators; it falls back to camel case, as translate
  // does.
  return Style::Camel;
}

}  // namespace

// The text is made lower case before matching, so "PG", "PostgreSQL" and "C#" find their entries;
// the error names the lowered text.
Result<Target> target_from_str_or_err(std::string_view text) {
  std::string lowered = lower_unicode(text);
  for (const auto& n : kTargetNames) {
    if (n.text == lowered) return n.target;
  }
  return fail(fmt("未知命名目标: {}", {lowered}));
}

// The logical name is first split into its canonical words, so the result depends only on those
// words and the target's style, not on how the name was written.
std::string translate(std::string_view logical, Target target) {
  auto words = canonical::canonical(logical);
  switch (style_of(target)) {
    case Style::Snake: return canonical::to_snake(words);
    case Style::Pascal: return canonical::to_pascal(words);
    // Camel case shares the return after the switch, which also covers any style value the switch
    // does not name.
    case Style::Camel: break;
  }
  return canonical::to_camel(words);
}

Result<std::string> translate_by_str(std::string_view logical, std::string_view target) {
  auto t = target_from_str_or_err(target);
  // A target text that names no target passes its failure on unchanged, and no translation is
  // made.
  if (!t.ok()) return std::move(t).failure();
  return translate(logical, t.value());
}

}  // namespace orvane::naming
