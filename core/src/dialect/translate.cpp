// Dispatch of a command to the read or the write translation, and the reply.
#include "dialect/translate.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "dialect/select.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include "text.hpp"

namespace orvane::dialect::translate {

namespace {

constexpr std::array<std::string_view, 4> kReadKinds{"find", "findOne", "aggregate", "countDocuments"};
constexpr std::array<std::string_view, 5> kWriteKinds{"insertOne", "insertMany", "updateMany", "deleteMany",
                                                      "findOneAndUpdate"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// Every statement within the dialect's limits on what it binds, reads and
// writes alike: the number of parameters (a long $in list, a wide
// insertMany) and the integers they hold (SQLite's are signed 64-bit).
Status check_params(Backend backend, const std::vector<ir::SqlStmt>& stmts) {
  for (const ir::SqlStmt& stmt : stmts) {
    if (auto st = check_bound_params(backend.traits(), stmt.params); !st) return st;
  }
  return ok_status();
}

// JSON columns a driver hands back as values are kept as they come; the
// others arrive as JSON text, which restoration parses.
void json_cells_as_values(ir::RowShape& shape) {
  for (ir::RowCol& c : shape.columns) {
    c.json = false;
    if (c.subShape) json_cells_as_values(*c.subShape);
  }
}

}  // namespace

Result<ir::TranslationReply> translate_reply(Backend backend, const Json& command,
                                             const schema::registry::Registry& registry) {
  const Json* kind_value = member(command, "kind");
  const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->get<std::string>() : "";
  ir::TranslationReply reply{backend, {}, {}, {}};
  Result<std::vector<ir::SqlStmt>> stmts = fail("");
  if (is_one_of(kReadKinds, kind)) {
    stmts = select::translate_select(backend, command, registry, reply.warnings, reply.unsupported);
  } else if (is_one_of(kWriteKinds, kind)) {
    stmts = write::translate_write(backend, command, registry);
  } else {
    return fail(fmt("translate: 未支持的命令 kind = {}", {kind}));
  }
  if (!stmts) return std::move(stmts).failure();
  if (auto st = check_params(backend, stmts.value()); !st) return std::move(st).failure();
  reply.stmts = std::move(stmts.value());
  if (backend.traits().json_cells_decoded) {
    for (ir::SqlStmt& stmt : reply.stmts) {
      if (stmt.rowShape) json_cells_as_values(*stmt.rowShape);
    }
  }
  return reply;
}

Result<Json> translate(Backend backend, const Json& command, const schema::registry::Registry& registry) {
  auto reply = translate_reply(backend, command, registry);
  if (!reply) return std::move(reply).failure();
  return std::move(reply.value()).to_value();
}

}  // namespace orvane::dialect::translate
