// Local keys of relations as join values.
#include "dialect/join_key.hpp"

#include <variant>

#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/json_path.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect {

namespace {

// The JsonKind of the values the foreign column holds, -1 when unknown. The
// "_id" column holds the text ids the host gives unless the model declares
// it otherwise.
int foreign_kind(const schema::Schema& target, std::string_view foreign) {
  ColumnRef ref = field_column_ref(target, foreign);
  const auto* plain = std::get_if<ColumnRef::Plain>(&ref.ref);
  if (plain == nullptr) return -1;
  if (plain->kind < 0 && foreign == "_id" && !target.fields.contains(foreign)) return kJsonString;
  return plain->kind;
}

}  // namespace

bool is_local_key(const schema::Schema& model, std::string_view field) {
  ColumnRef ref = field_column_ref(model, field);
  if (std::holds_alternative<ColumnRef::Plain>(ref.ref)) return true;
  const auto* path = std::get_if<ColumnRef::JsonPath>(&ref.ref);
  if (path == nullptr) return false;
  auto head = model.fields.find(path->column);
  return head != model.fields.end() && head->second.type == "object";
}

Result<std::string> local_key_value(Backend backend, const schema::Schema& model, std::string_view alias,
                                    std::string_view field, const schema::Schema& target, std::string_view foreign) {
  if (!is_local_key(model, field)) return fail(fmt("关系的本地键 \"{}\" 没有可比较的标量列", {field}));
  ColumnRef ref = field_column_ref(model, field);
  const auto* path = std::get_if<ColumnRef::JsonPath>(&ref.ref);
  if (path == nullptr) {
    auto col = checked_pcol(backend, model, field);
    if (!col) return std::move(col).failure();
    return std::string(alias) + "." + col.value();
  }
  if (auto st = validate_json_path(backend, field, path->path); !st) return std::move(st).failure();
  const int kind = foreign_kind(target, foreign);
  if (kind < 0) {
    return fail(fmt("关系的本地键 \"{}\" 是对象字段内的路径，而 {} 的连接字段 \"{}\" 未声明为 string/number/boolean："
                    "SQL 无法按同类型相等连接，拒绝翻译",
                    {field, target.name, foreign}));
  }
  auto col = checked_pcol(backend, model, path->column);
  if (!col) return std::move(col).failure();
  std::string out;
  append_json_scalar_of_kind(backend.traits(), out, std::string(alias) + "." + col.value(), path->path, kind);
  return out;
}

}  // namespace orvane::dialect
