// Dispatch of a command to the read or the write translation, and the reply.
#include "dialect/translate.hpp"

#include <array>
#include <string_view>

#include "dialect/select.hpp"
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

}  // namespace

Result<ir::TranslationReply> translate_reply(Backend backend, const Json& command,
                                             const schema::registry::Registry& registry) {
  const Json* kind_value = member(command, "kind");
  const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->get<std::string>() : "";
  ir::TranslationReply reply{backend, {}, {}, {}};
  if (is_one_of(kReadKinds, kind)) {
    auto stmts = select::translate_select(backend, command, registry, reply.warnings, reply.unsupported);
    if (!stmts) return std::move(stmts).failure();
    reply.stmts = std::move(stmts.value());
    return reply;
  }
  if (is_one_of(kWriteKinds, kind)) {
    auto stmts = write::translate_write(backend, command, registry);
    if (!stmts) return std::move(stmts).failure();
    reply.stmts = std::move(stmts.value());
    return reply;
  }
  return fail(fmt("translate: 未支持的命令 kind = {}", {kind}));
}

Result<Json> translate(Backend backend, const Json& command, const schema::registry::Registry& registry) {
  auto reply = translate_reply(backend, command, registry);
  if (!reply) return std::move(reply).failure();
  return std::move(reply.value()).to_value();
}

}  // namespace orvane::dialect::translate
