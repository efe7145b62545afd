// Parsing and naming of the SQL dialects.
#include "dialect/backend.hpp"

#include <array>

#include "text.hpp"

namespace orvane::dialect {

namespace {

struct BackendName {
  std::string_view text;
  Backend backend;
};

constexpr std::array<BackendName, 5> kAccepted{{
    {"mysql", Backend::MySql},
    {"pg", Backend::Postgres},
    {"postgres", Backend::Postgres},
    {"postgresql", Backend::Postgres},
    {"sqlite", Backend::Sqlite},
}};

}  // namespace

Result<Backend> parse_backend(std::string_view text) {
  const std::string lowered = lower_unicode(text);
  for (const auto& n : kAccepted) {
    if (n.text == lowered) return n.backend;
  }
  return fail(fmt("不支持的后端: {}", {text}));
}

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::MySql: return "mysql";
    case Backend::Postgres: return "postgres";
    case Backend::Sqlite: return "sqlite";
  }
  return "mysql";
}

}  // namespace orvane::dialect
