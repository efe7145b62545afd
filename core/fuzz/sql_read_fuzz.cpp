// Fuzz entry for the read translation: the input is JSON text, either a
// filter or an object {"filter": …, "projection": …}. Every dialect must
// translate it or refuse it with a message; a translation's placeholders
// must match its parameters one for one. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/translate.hpp"
#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace {

using orvane::Json;
using orvane::dialect::Backend;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "sql_read_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const orvane::schema::registry::Registry& registry() {
  static const orvane::schema::registry::Registry r = [] {
    orvane::schema::registry::Registry reg;
    auto st = reg.register_(Json::parse(R"({"name": "M", "collection": "items", "timestamps": false,
      "fields": {"name": "string", "age": "number", "on": "boolean", "meta": "object", "tags": "array"}})"));
    if (!st) fault("registration", st.error());
    return reg;
  }();
  return r;
}

// The parameters a text's placeholders outside quoted text name: "?" or
// "$n"; the "$" of JSON paths and of "$n" inside literals never counts.
// PostgreSQL may name one parameter twice ("$3 … $3") and SQLite too ("?8",
// where a bare "?" takes the number after the highest so far), so the count
// is the highest number, and every number below it must appear.
std::size_t placeholders(std::string_view text, Backend b) {
  std::vector<bool> seen;
  const auto name = [&](std::size_t k) {
    if (k == 0 || k > 100000) fault("placeholder number out of range", text);
    if (seen.size() < k) seen.resize(k, false);
    seen[k - 1] = true;
  };
  const auto number = [&](std::size_t& i) {
    std::size_t k = 0;
    while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' && k <= 100000)
      k = k * 10 + static_cast<std::size_t>(text[++i] - '0');
    return k;
  };
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (b == Backend::Postgres) {
      if (c == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') name(number(i));
    } else if (c == '?') {
      const bool numbered = b == Backend::Sqlite && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
      name(numbered ? number(i) : seen.size() + 1);
    }
  }
  for (bool s : seen)
    if (!s) fault("a parameter number is skipped", text);
  return seen.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json input = Json::parse(text, nullptr, false);
  if (input.is_discarded()) return 0;
  Json cmd = Json::object();
  cmd["collection"] = "items";
  if (input.is_object() && (input.contains("filter") || input.contains("projection"))) {
    if (input.contains("filter")) cmd["filter"] = std::move(input["filter"]);
    if (input.contains("projection")) cmd["projection"] = std::move(input["projection"]);
  } else {
    cmd["filter"] = std::move(input);
  }
  for (const char* kind : {"find", "countDocuments"}) {
    cmd["kind"] = kind;
    for (Backend b : {Backend::MySql, Backend::Postgres, Backend::Sqlite}) {
      auto reply = orvane::dialect::translate::translate(b, cmd, registry());
      if (!reply) {
        if (reply.error().empty()) fault("empty failure message", text);
        continue;
      }
      const Json& stmt = reply->at("stmts").at(0);
      const std::string& sql = stmt.at("text").get_ref<const std::string&>();
      if (placeholders(sql, b) != stmt.at("params").size()) fault("placeholders and parameters differ", sql);
    }
  }
  return 0;
}
