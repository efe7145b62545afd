// ORDER BY items on a model's own row: one sort key, and the order of a
// statement that picks one row.
#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::select {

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
      // Validates the segments.
      if (auto checked = backend.json_extract_scalar("", path->path); !checked) return std::move(checked).failure();
      traits.json_order_at(item, "t." + col.value(), path->path, dir_text);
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
