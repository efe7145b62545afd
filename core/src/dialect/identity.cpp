// The `_id` values a text key column holds alike on every engine.
#include "dialect/identity.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::dialect {

// An undeclared `_id` counts as text; a declared one is text unless its scalar kind is Number,
// whatever else its type string says.
bool id_is_text(const schema::Schema& model) {
  auto it = model.fields.find("_id");
  return it == model.fields.end() || schema::scalar_kind(it->second.type) != schema::ScalarKind::Number;
}

Status check_text_identity(const Json& id) {
  std::string_view kind;
  if (id.is_boolean()) {
    kind = "布尔值";
  } else if (id.is_number_float()) {
    kind = "浮点数";
  } else if (id.is_number_unsigned() &&
             id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    kind = "超出 64 位有符号范围的整数";
  } else {
    // Every other value passes: text, null, objects such as {"$oid": …}, any negative integer, and
    // an unsigned one up to 9223372036854775807, while 9223372036854775808 took the branch above.
    return ok_status();
  }
  return fail(fmt("_id 的值 {} 是{}：SQL 的文本主键列在各引擎里把它写成不同的文本，或与某个文本 _id 相同，拒绝翻译（_id 请用文本、64 位有符号范围内的整数或 {\"$oid\": …}）",
                  {compact(id), kind}));
}

}  // namespace orvane::dialect
