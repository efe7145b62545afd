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
  return Style::Camel;
}

// Lower case of one character for the scripts a target name is likely to be
// mistyped in (Latin, Greek, Cyrillic, full-width Latin); anything else is
// kept. No accepted target text holds a non-ASCII letter, so this only shapes
// the refusal message.
char32_t lower_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  if (c == 0x212A) return U'k';  // Kelvin sign
  if (c == 0x212B) return 0xE5;  // Angstrom sign
  return c;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(lower_char(b)));
      ++i;
      continue;
    }
    const CodePoint cp = decode_utf8(text, i);
    if (!cp.valid) {  // a stray byte is kept as it stands
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (cp.value == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to i followed by a combining dot
    } else {
      append_utf8(out, lower_char(cp.value));
    }
    i += cp.length;
  }
  return out;
}

}  // namespace

Result<Target> target_from_str_or_err(std::string_view text) {
  std::string lowered = lower_text(text);
  for (const auto& n : kTargetNames) {
    if (n.text == lowered) return n.target;
  }
  return fail(fmt("未知命名目标: {}", {lowered}));
}

std::string translate(std::string_view logical, Target target) {
  auto words = canonical::canonical(logical);
  switch (style_of(target)) {
    case Style::Snake: return canonical::to_snake(words);
    case Style::Pascal: return canonical::to_pascal(words);
    case Style::Camel: break;
  }
  return canonical::to_camel(words);
}

Result<std::string> translate_by_str(std::string_view logical, std::string_view target) {
  auto t = target_from_str_or_err(target);
  if (!t.ok()) return std::move(t).failure();
  return translate(logical, t.value());
}

}  // namespace orvane::naming
