// Fuzz entry for the read translation: the input is JSON text, either a
// filter or an object {"filter": …, "projection": …}. Every dialect must
// translate it or refuse it with a message; a translation's placeholders
// must match its parameters one for one. Nothing may crash, hang or leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// The parameters the placeholders outside quoted text name: "?" the next
// one, "$n" (PostgreSQL) and "?n" (SQLite) the n-th, which may name one
// again; the "$" of JSON paths and of "$n" inside literals never counts.
std::size_t placeholders(std::string_view text, Backend b) {
  std::size_t largest = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    if (c != (b == Backend::Postgres ? '$' : '?')) continue;
    std::size_t n = 0, end = i + 1;
    for (; b != Backend::MySql && end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end) {
      n = n * 10 + static_cast<std::size_t>(text[end] - '0');
    }
    if (end == i + 1) {
      // A "$" before no digit is no placeholder.
      if (b == Backend::Postgres) continue;
      n = largest + 1;
    }
    largest = std::max(largest, n);
    i = end - 1;
  }
  return largest;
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
