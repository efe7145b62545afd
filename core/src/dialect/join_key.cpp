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

namespace {

// The SQL value of the local key `field` of `model` on the rows `alias`,
// compared with the column of `foreign` in `target`.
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

// How one side of a join holds its numbers.
enum class Numbers { Other, Whole, Double, Json };

Numbers numbers_of(const ColumnRef& ref) {
  if (std::holds_alternative<ColumnRef::JsonPath>(ref.ref)) return Numbers::Json;
  const auto* plain = std::get_if<ColumnRef::Plain>(&ref.ref);
  if (plain == nullptr) return Numbers::Other;
  switch (plain->numbers) {
    case schema::NumberStore::Whole: return Numbers::Whole;
    case schema::NumberStore::Double: return Numbers::Double;
    case schema::NumberStore::Either: return Numbers::Other;
  }
  return Numbers::Other;
}

}  // namespace

Result<std::string> join_key_match(Backend backend, const schema::Schema& model, std::string_view alias,
                                   std::string_view field, const schema::Schema& target, std::string_view foreign,
                                   std::string_view foreign_sql) {
  auto local = local_key_value(backend, model, alias, field, target, foreign);
  if (!local) return std::move(local).failure();
  std::string equal = std::string(foreign_sql) + " = " + local.value();
  const BackendTraits& traits = backend.traits();
  // SQLite compares an integer with a double exactly.
  if (traits.whole_of_double.empty() || foreign_kind(target, foreign) != kJsonNumber) return equal;
  const ColumnRef local_ref = field_column_ref(model, field);
  const Numbers mine = numbers_of(local_ref);
  const Numbers theirs = numbers_of(field_column_ref(target, foreign));
  // A JSON number is read exactly where the engine reads JSON numbers so
  // (jsonb's numeric), or by the reading that keeps integers past 2^53.
  std::string json_exact = local.value();
  if (mine == Numbers::Json && !traits.sort_number_exact.empty()) {
    const auto& path = std::get<ColumnRef::JsonPath>(local_ref.ref);
    auto col = checked_pcol(backend, model, path.column);
    if (!col) return std::move(col).failure();
    std::string value;
    traits.sort_value_at(value, std::string(alias) + "." + col.value(), path.path);
    json_exact = fmt(traits.sort_number_exact, {value, value, value, value, value, value, value, value, value, value});
  }
  const bool json_rounded = mine == Numbers::Json && !traits.sort_number_exact.empty();
  const bool apart = (mine == Numbers::Whole && theirs == Numbers::Double) ||
                     (mine == Numbers::Double && theirs == Numbers::Whole) ||
                     (mine == Numbers::Json && (theirs == Numbers::Double || json_rounded));
  auto exact = [&](Numbers n, std::string_view sql) {
    if (n == Numbers::Double) return fmt(traits.whole_of_double, {sql, sql, sql});
    if (n == Numbers::Json) return json_exact;
    return std::string(sql);
  };
  // Equal as doubles below 2^53 is equal; from there on every value is an
  // integer, compared as one.
  const std::string_view doubles = theirs == Numbers::Double ? foreign_sql : std::string_view(local.value());
  const std::string match = !apart ? equal
                                   : "(" + equal + " AND (ABS(" + std::string(doubles) + ") < 9007199254740992e0 OR " +
                                         exact(mine, local.value()) + " = " + exact(theirs, foreign_sql) + "))";
  if (mine != Numbers::Json || traits.json_shortest_double.empty()) return match;
  // A stored JSON number that is also the shortest decimal of another
  // double (1152921504606847000, of 2^60) may be either: where the foreign
  // value equals one reading, the local evaluator's answer depends on which
  // was written, and the statement fails rather than guess.
  const std::string& n = local.value();
  const std::string d = fmt(traits.json_shortest_double, {n, n, n, n, n, n});
  const std::string message = "'关系的本地键是 JSON 数值：" + std::string(traits.name) +
                              " 存的这个数可能是整数，也可能是以最短十进制存下的双精度浮点数，无从分辨，无法判断能否连接（拒绝连接）：'";
  return "CASE WHEN " + d + " <> " + n + " AND (" + match + " OR " + std::string(foreign_sql) + " = " + d +
         ") THEN " + fmt(traits.refuse_row, {message, "CAST(" + n + " AS TEXT)"}) + " = 0 ELSE " + match + " END";
}

}  // namespace orvane::dialect
