// ORDER BY items on a model's own row: one sort key, and the order of a
// statement that picks one row.
#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/json_path.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::select {

namespace {

// The ranks of the kinds a sort meets inside a JSON column, as the local
// evaluator ranks them: null (and a missing path, and []) before numbers,
// texts, then booleans.
constexpr int kNullRank = 2, kNumberRank = 3, kTextRank = 4, kBoolRank = 9;

// The key put into a message inside a SQL text: one that needs no escaping
// in any dialect's literal, nor meets a driver that formats the text.
bool plain_in_literal(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '_' ||
           c == '-' || c == '.' || c == ' ';
  });
}

// `tmpl` with every "{}" replaced by `value`.
std::string of_value(std::string_view tmpl, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t hole; (hole = tmpl.find("{}", from)) != std::string_view::npos; from = hole + 2) {
    out.append(tmpl.substr(from, hole - from)).append(value);
  }
  out.append(tmpl.substr(from));
  return out;
}

// The ORDER BY items of a path inside a JSON column: the rank of the sort
// value's kind, then its number, text or boolean, each read only where the
// value (an array's smallest element) is of its kind: [null, 5] sorts as
// null, [true, 0.5] as 0.5. Only an array's elements are listed, by a
// subquery; any other value is read where it stands. An object, or an
// array inside the array, is compared key by key by the local evaluator,
// which no item here can say: a row holding one fails the statement,
// naming the key.
std::string json_path_order(const BackendTraits& traits, std::string_view column,
                            const std::vector<std::string>& segments, std::string_view key, std::string_view dir) {
  std::string type, value, elements;
  traits.sort_type_at(type, column, segments);
  traits.sort_value_at(value, column, segments);
  traits.sort_elements(elements, column, segments);
  const std::string message =
      "'" + (plain_in_literal(key) ? "字段 " + std::string(key) + " 的排序值" : std::string("排序值")) +
      "含对象或数组中的数组，SQL 无法按本地求值器的顺序排列（拒绝排序）：'";
  const std::string_view element_type = traits.sort_element_type;
  const auto is = [&](std::string_view of, int kind) {
    return std::string(of) + " IN (" + std::string(traits.json_type_names[kind]) + ")";
  };
  // The rank of a value of JSON type `of`, which is NULL for a missing path.
  const auto rank = [&](std::string_view of) {
    return "CASE WHEN " + std::string(of) + " IS NULL OR " + is(of, kJsonNull) + " THEN " + std::to_string(kNullRank) +
           " WHEN " + is(of, kJsonNumber) + " THEN " + std::to_string(kNumberRank) + " WHEN " + is(of, kJsonString) +
           " THEN " + std::to_string(kTextRank) + " WHEN " + is(of, kJsonBool) + " THEN " + std::to_string(kBoolRank) +
           " ELSE " + fmt(traits.refuse_row, {message, of}) + " END";
  };
  const std::string least_rank = "MIN(" + rank(element_type) + ")";
  const std::string when_array = "CASE WHEN " + type + " IN (" + std::string(traits.json_array_type) + ") THEN ";
  // The least reading `tmpl` of an array's elements of `kind`.
  const auto least = [&](int kind, std::string_view aggregate, std::string_view tmpl) {
    return std::string(aggregate) + "(CASE WHEN " + is(element_type, kind) + " THEN " +
           of_value(tmpl, traits.sort_element_value) + " END)";
  };
  // The reading `tmpl` of the value, or `of_array` of an array whose
  // smallest element is of `kind`.
  const auto reading = [&](int kind, int kind_rank, const std::string& of_array, std::string_view tmpl) {
    return when_array + "(SELECT CASE WHEN " + least_rank + " = " + std::to_string(kind_rank) + " THEN " + of_array +
           " END FROM " + elements + ") WHEN " + is(type, kind) + " THEN " + of_value(tmpl, value) + " END";
  };
  std::vector<std::string> items;
  items.push_back(when_array + "COALESCE((SELECT " + least_rank + " FROM " + elements + "), " +
                  std::to_string(kNullRank) + ") ELSE " + rank(type) + " END");
  const std::string least_number = least(kJsonNumber, "MIN", traits.sort_number);
  items.push_back(reading(kJsonNumber, kNumberRank, least_number, traits.sort_number));
  if (!traits.sort_number_exact.empty()) {
    const std::string exact = fmt(traits.sort_least_exact,
                                  {least_number, least(kJsonNumber, "MIN", traits.sort_number_exact)});
    items.push_back(reading(kJsonNumber, kNumberRank, exact, traits.sort_number_exact));
  }
  items.push_back(reading(kJsonString, kTextRank, least(kJsonString, "MIN", traits.sort_text), traits.sort_text));
  items.push_back(
      reading(kJsonBool, kBoolRank, least(kJsonBool, traits.bool_min, traits.sort_bool), traits.sort_bool));
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
    out += dir;
  }
  return out;
}

}  // namespace

Result<std::string> root_order_item(Backend backend, const schema::Schema& model, std::string_view key,
                                    bool descending) {
  const BackendTraits& traits = backend.traits();
  // The primary key holds no NULL to place: a plain direction lets an engine
  // walk its index rather than sort every matching row.
  const std::string_view dir_text = key == "_id" ? (descending ? " DESC" : " ASC") : order_word(backend, descending);
  std::string item;
  if (key.find('.') != std::string_view::npos) {
    // A spelling of a field is refused before anything else is decided.
    if (auto st = check_field_name(model, key); !st) return std::move(st).failure();
    ColumnRef ref = field_column_ref(model, key);
    if (auto* path = std::get_if<ColumnRef::JsonPath>(&ref.ref)) {
      auto col = checked_pcol(backend, model, path->column);
      if (!col) return std::move(col).failure();
      if (auto st = validate_json_path(backend, key, path->path); !st) return std::move(st).failure();
      item = json_path_order(traits, "t." + col.value(), path->path, key, dir_text);
    }
  } else if (!model.relations.contains(key)) {
    ColumnRef ref = field_column_ref(model, key);
    if (std::holds_alternative<ColumnRef::Plain>(ref.ref)) {
      auto col = checked_pcol(backend, model, key);
      if (!col) return std::move(col).failure();
      item = "t." + col.value() + std::string(dir_text);
    }
  }
  return item;
}

Result<std::string> one_row_order(Backend backend, const schema::Schema& model, const Json& sort) {
  const std::string id = "t." + backend.quote_ident("_id");
  if (sort.is_null()) return id;
  // Keys and directions are read as every executor reads them.
  auto keys = types::sort_keys(sort);
  if (!keys) return std::move(keys).failure();
  std::string out;
  bool has_id = false;
  for (const types::SortKey& key : keys.value()) {
    const std::string_view path = key.path;
    auto item = root_order_item(backend, model, path, key.descending);
    if (!item) return std::move(item).failure();
    if (item->empty()) {
      return fail(fmt("sort 字段 {} 无法映射到本表的列，无法选出与其他执行端相同的那一行（拒绝翻译）", {path}));
    }
    has_id = has_id || path == "_id";
    if (!out.empty()) out += ", ";
    out += item.value();
  }
  if (!has_id) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace orvane::dialect::select
