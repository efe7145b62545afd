// UPDATE statements of updateMany and findOneAndUpdate: the SET list with the
// presence upkeep, and the forms that change one row and hand it back.
#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/select.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include "refusal.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::write::update {

namespace {

bool is_json_field(const schema::Schema& model, std::string_view name) {
  auto it = model.fields.find(name);
  return it != model.fields.end() && (it->second.type == "array" || it->second.type == "object");
}


std::string qualified(std::string_view alias, const std::string& column) {
  return alias.empty() ? column : std::string(alias) + "." + column;
}

// The presence list of `reference` without the entries ",name," of `names`
// and with `appended` (the new names, "a,b,", for a list that ends in ",")
// after it; names are bound, never spliced. Written in one pass.
std::string presence_upkeep(Binder& binder, const std::string& reference, const std::vector<std::string>& removed,
                            const std::vector<std::string>& appended) {
  std::string out;
  for (std::size_t i = 0; i < removed.size(); ++i) out += "REPLACE(";
  out += "COALESCE(" + reference + ", ',')";
  for (const std::string& name : removed) {
    out += ", ";
    out += binder.bind(Json("," + name + ","));
    out += ", ',')";
  }
  if (appended.empty()) return out;
  std::string tail;
  for (const std::string& name : appended) tail += name + ",";
  return fmt(binder.backend.traits().text_concat, {out, binder.bind(Json(std::move(tail)))});
}

ir::SqlStmt statement(std::string text, Json::array_t params, bool is_write) {
  ir::SqlStmt s;
  s.text = std::move(text);
  s.params = std::move(params);
  s.isWrite = is_write;
  return s;
}

std::string set_list(const std::vector<Assignment>& assignments) {
  std::string out;
  for (const auto& [column, expression] : assignments) {
    if (!out.empty()) out += ", ";
    out += column + " = " + expression;
  }
  return out;
}

// Operators that all name no field ({"$set": {}}, which an update of null
// values alone plans): the document stores match the rows and change nothing.
bool names_no_field(const Json& update) {
  for (const auto& [op, fields] : update.items()) {
    if (op == "$setOnInsert" || !fields.is_object() || !fields.empty()) return false;
  }
  return true;
}

// The SET list of an update command. An update that names no field keeps
// every row as it is (the presence list set to itself); any other update
// that comes out empty is refused.
Result<std::string> update_set(Binder& binder, const schema::Schema& model, const Json& update) {
  auto assignments = build_assignments(binder, model, update, "");
  if (!assignments) return std::move(assignments).failure();
  if (assignments->empty()) {
    if (!names_no_field(update)) return fail("没有提供要更新的字段");
    const std::string present = binder.backend.quote_ident("__present");
    return present + " = " + present;
  }
  return set_list(assignments.value());
}

}  // namespace

Result<std::vector<Assignment>> build_assignments(Binder& binder, const schema::Schema& model, const Json& update,
                                                   std::string_view alias) {
  if (!update.is_object()) return fail("update 必须是对象");
  if (update.empty()) return fail("没有提供要更新的字段");
  const Backend backend = binder.backend;
  std::vector<Assignment> out;
  // Each name once: an operator's fields are an object's keys, and a field
  // under two operators is refused before translation.
  std::vector<std::string> set_names, unset_names;
  for (const auto& [op, fields] : update.items()) {  // ascending: $inc, $set, $setOnInsert, $unset
    if (op == "$setOnInsert") continue;
    if (op != "$set" && op != "$inc" && op != "$unset") {
      return fail(refusal::update_operator(op));
    }
    if (!fields.is_object()) continue;
    for (const auto& [field, value] : fields.items()) {
      if (field.find('.') != std::string::npos) {
        return dotted_update(field);
      }
      // A row keeps the identity it was stored with, as the local evaluator
      // and the document stores keep a document's.
      if (field == "_id") return fail("update 不允许修改 _id（拒绝静默）");
      auto column = checked_pcol(backend, model, field);
      if (!column) return std::move(column).failure();
      if (op == "$unset") {
        out.emplace_back(column.value(), "NULL");
        unset_names.push_back(field);
      } else if (op == "$set") {
        // A null is stored as a null the presence list still names.
        if (value.is_null()) {
          out.emplace_back(column.value(), std::string("NULL"));
        } else {
          auto stored = bind_value(backend, model, field, value);
          if (!stored) return std::move(stored).failure();
          out.emplace_back(column.value(), binder.bind(std::move(stored).value()));
        }
        set_names.push_back(field);
      } else {
        if (is_json_field(model, field)) {
          return fail(fmt("SQL 后端不支持对 object/array 字段 \"{}\" 执行 $inc（JSON 列无法数值自增）", {field}));
        }
        if (auto st = schema::check_inc_target(model, field); !st) return std::move(st).failure();
        // The engines would add a text's number, a boolean's 1, or make
        // the column NULL (null, and NaN, which arrives as null).
        if (!value.is_number()) {
          return fail(fmt("$inc 的增量必须是数字，字段 \"{}\" 收到 {}", {field, types::json_type_name(value)}));
        }
        std::string sum = "COALESCE(" + qualified(alias, column.value()) + ", 0) + ";
        sum += binder.bind(value);
        const std::string* declared = schema::column_field(model, field);
        const bool whole = declared != nullptr &&
                           schema::number_store(model.fields.find(*declared)->second.type) == schema::NumberStore::Whole;
        const BackendTraits& traits = backend.traits();
        out.emplace_back(column.value(), fmt(whole ? traits.whole_increment : traits.checked_increment, {sum}));
        set_names.push_back(field);
      }
    }
  }
  if (set_names.empty() && unset_names.empty()) return out;
  // A name already listed is dropped before it is appended again, so the
  // list keeps its length when the set of present fields stays the same.
  std::vector<std::string> removed = std::move(unset_names);
  removed.insert(removed.end(), set_names.begin(), set_names.end());
  const std::string present = backend.quote_ident(kPresentColumn);
  out.emplace_back(present, presence_upkeep(binder, qualified(alias, present), removed, set_names));
  return out;
}

Result<Returning> returning_of(const schema::Schema& model, const Json& options) {
  const Json* projection = options.is_object() ? member(options, "projection") : nullptr;
  auto read = select::read_projection(model, projection, false);
  if (!read) return std::move(read).failure();
  Returning out;
  out.columns.reserve(read->fields.size() + 2);
  out.shape.columns.reserve(read->fields.size() + 1);
  if (read->id) {
    out.columns.push_back("_id");
    out.shape.columns.push_back(ir::RowCol::scalar(physical_of("_id"), {"_id"}));
  }
  for (const select::OutputField& field : read->fields) {
    out.columns.push_back(field.name);
    out.shape.columns.push_back(select::field_row_col(model, field, physical_of(model, field.name), {field.name}));
  }
  out.columns.push_back(std::string(kPresentColumn));
  out.shape.present = std::string(kPresentColumn);
  return out;
}

Result<std::vector<std::string>> quoted_columns(Backend backend, const schema::Schema& model,
                                                const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& column : columns) {
    auto col = column == kPresentColumn ? Result<std::string>(backend.quote_ident(column))
                                        : checked_pcol(backend, model, column);
    if (!col) return std::move(col).failure();
    out.push_back(std::move(col.value()));
  }
  return out;
}

std::string column_list(const std::vector<std::string>& quoted, std::string_view alias) {
  std::string out;
  for (const std::string& column : quoted) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += column;
  }
  return out;
}

Result<bool> wants_before(const Json& options) { return types::returns_before(options); }

Result<std::vector<ir::SqlStmt>> translate_update_many(Backend backend, const LocatedModel& model,
                                                       const Json& filter, const Json& update) {
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  Binder binder{{}, backend};
  auto set = update_set(binder, model.model, update);
  if (!set) return std::move(set).failure();
  auto where = where_of(binder, model.model, filter);
  if (!where) return std::move(where).failure();
  std::vector<ir::SqlStmt> out;
  out.push_back(statement("UPDATE " + table.value() + " AS t SET " + set.value() + where.value(),
                          std::move(binder.params), true));
  return out;
}

Result<std::vector<ir::SqlStmt>> translate_find_one_and_update(Backend backend, const LocatedModel& model,
                                                               const Json& filter, const Json& update,
                                                               const Json& options) {
  auto before = wants_before(options);
  if (!before) return std::move(before).failure();
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  const BackendTraits& traits = backend.traits();
  auto returning = returning_of(model.model, options);
  if (!returning) return std::move(returning).failure();
  const std::vector<std::string>& columns = returning->columns;
  auto quoted = quoted_columns(backend, model.model, columns);
  if (!quoted) return std::move(quoted).failure();
  const std::string plain = column_list(quoted.value(), "");
  const std::string of_t = column_list(quoted.value(), "t");
  const std::string id = "t." + backend.quote_ident("_id");
  const std::string head = "UPDATE " + table.value() + " AS t SET ";

  // The "_id" of the one row to change: the first that the filter keeps, in
  // the order of the options' sort, then by "_id". It is compared with "="
  // as a scalar subquery, which an engine evaluates once: as the inner side
  // of an "IN" semi-join the subquery may run again for every outer row,
  // and a locking read then skips the row this statement already changed
  // and hands out the next one, so every matching row would change.
  static const Json kNoSort;
  const Json* sort = member(options, "sort");
  auto order = select::one_row_order(backend, model.model, sort != nullptr ? *sort : kNoSort);
  if (!order) return std::move(order).failure();
  auto first_id = [&](Binder& binder, std::string_view into) -> Result<std::string> {
    auto where = where_of(binder, model.model, filter);
    if (!where) return std::move(where).failure();
    return "SELECT " + id + std::string(into) + " FROM " + table.value() + " t" + where.value() + " ORDER BY " +
           order.value() + " LIMIT 1" + std::string(traits.lock_suffix);
  };

  std::vector<ir::SqlStmt> out;
  if (traits.one_row_form == BackendTraits::OneRowForm::SessionVariable) {
    // UPDATE may not read its own table in a subquery here: the row's "_id"
    // goes through a session variable, reset first since a SELECT INTO that
    // finds nothing leaves it as it was.
    const std::string var = "@__ov_id";
    Binder pick{{}, backend};
    auto select_id = first_id(pick, " INTO " + var);
    if (!select_id) return std::move(select_id).failure();
    Binder binder{{}, backend};
    auto set = update_set(binder, model.model, update);
    if (!set) return std::move(set).failure();
    out.push_back(statement("SET " + var + " = NULL", {}, false));
    out.push_back(statement(std::move(select_id.value()), std::move(pick.params), false));
    ir::SqlStmt read = statement("SELECT " + of_t + " FROM " + table.value() + " t WHERE " + id + " = " + var,
                                 {}, false);
    read.rowShape = std::move(returning->shape);
    ir::SqlStmt write = statement(head + set.value() + " WHERE " + id + " = " + var, std::move(binder.params), true);
    if (before.value()) {
      out.push_back(std::move(read));
      out.push_back(std::move(write));
    } else {
      out.push_back(std::move(write));
      out.push_back(std::move(read));
    }
    return out;
  }

  if (!before.value()) {
    Binder binder{{}, backend};
    auto set = update_set(binder, model.model, update);
    if (!set) return std::move(set).failure();
    auto sub = first_id(binder, "");
    if (!sub) return std::move(sub).failure();
    ir::SqlStmt s = statement(head + set.value() + " WHERE " + id + " = (" + sub.value() + ") RETURNING " + plain,
                              std::move(binder.params), true);
    s.returning = columns;
    s.rowShape = std::move(returning->shape);
    out.push_back(std::move(s));
    return out;
  }

  if (traits.before_in_cte) {
    // Every part of one statement reads the same snapshot, so "old" holds
    // the row as it was while "upd" changes it.
    Binder binder{{}, backend};
    auto sub = first_id(binder, "");
    if (!sub) return std::move(sub).failure();
    const std::string pick = sub.value();
    auto set = update_set(binder, model.model, update);
    if (!set) return std::move(set).failure();
    const std::string old_rows = "SELECT " + of_t + " FROM " + table.value() + " t WHERE " + id + " = (" +
                                 pick + ")";
    ir::SqlStmt s = statement("WITH old AS (" + old_rows + "), upd AS (" + head + set.value() + " WHERE " + id +
                                  " IN (SELECT " + backend.quote_ident("_id") + " FROM old)) SELECT " +
                                  plain + " FROM old",
                              std::move(binder.params), true);
    s.rowShape = std::move(returning->shape);
    out.push_back(std::move(s));
    return out;
  }

  // The read runs just before the write, in the same transaction, whose
  // write lock keeps the row from changing in between.
  Binder read_binder{{}, backend};
  auto read_sub = first_id(read_binder, "");
  if (!read_sub) return std::move(read_sub).failure();
  ir::SqlStmt read = statement("SELECT " + of_t + " FROM " + table.value() + " t WHERE " + id + " = (" +
                                   read_sub.value() + ")",
                               std::move(read_binder.params), false);
  read.rowShape = std::move(returning->shape);
  Binder binder{{}, backend};
  auto set = update_set(binder, model.model, update);
  if (!set) return std::move(set).failure();
  auto sub = first_id(binder, "");
  if (!sub) return std::move(sub).failure();
  out.push_back(std::move(read));
  out.push_back(statement(head + set.value() + " WHERE " + id + " = (" + sub.value() + ")", std::move(binder.params),
                          true));
  return out;
}

}  // namespace orvane::dialect::write::update
