// The upsert of findOneAndUpdate with "upsert": one INSERT of the row a
// document store would insert, keyed by the condition's unique key, whose
// conflict clause applies the update to the existing row, and the statements
// that hand the row back.
#include <algorithm>
#include <variant>

#include "bson.hpp"
#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include "number.hpp"
#include "text.hpp"
#include "types.hpp"
#include "upsert_seed.hpp"

namespace orvane::dialect::write::upsert {

namespace {

// The session variable that keeps the `_id` of the row a conflict updated.
constexpr std::string_view kUpsertIdVar = "@__ov_id";

struct Column {
  std::string name;  // logical
  Json value;        // as stored
};

// A seeded path nests the inserted row one level per segment; the filter's
// own nesting bound keeps the row's JSON text within what is written safely.
constexpr std::size_t kMaxSeedSegments = filter::kMaxFilterDepth;

// The equality pairs of the condition, in key order. A path into an object
// is no column and never a key; it guards the conflict update with the rest.
Result<std::vector<Column>> equality_pairs(const Json& condition) {
  std::vector<Column> out;
  if (!condition.is_object()) return out;
  for (const auto& [key, value] : condition.items()) {
    if (key.starts_with('$')) continue;
    if (value.is_object()) return fail(fmt("upsert 条件 {} 需为等值（唯一键）条件", {key}));
    out.push_back({key, value});
  }
  return out;
}

bool is_path(std::string_view name) { return name.find('.') != std::string_view::npos; }

bool has_pair(const std::vector<Column>& pairs, std::string_view name) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const Column& c) { return c.name == name; });
}

// The unique key the condition holds in full, which the conflict clause
// names: "_id", else the first declared unique index all of whose fields
// the condition equals. An engine refuses a conflict target that is no
// unique key, or (MySQL) ignores it.
Result<std::vector<std::string>> conflict_key(const schema::Schema& model, const std::vector<Column>& pairs) {
  if (has_pair(pairs, "_id")) return std::vector<std::string>{"_id"};
  for (const Json& index : model.indexes) {
    const Json* options = member(index, "options");
    const Json* unique = options != nullptr ? member(*options, "unique") : nullptr;
    const Json* keys = member(index, "keys");
    if (unique == nullptr || !types::is_truthy(*unique) || keys == nullptr || !keys->is_object() || keys->empty()) {
      continue;
    }
    std::vector<std::string> out;
    for (const auto& item : keys->items()) {
      if (is_path(item.key()) || !has_pair(pairs, item.key())) break;
      out.push_back(item.key());
    }
    if (out.size() == keys->size()) return out;
  }
  return fail("upsert 需要唯一键条件（_id 或 unique 索引字段）");
}

// The condition that names the row, and the conjuncts that restrict which
// existing rows may change.
struct SplitFilter {
  const Json* condition;
  Json::array_t restriction;
};

// The part of a condition whose equalities name the row: the first branch
// of its "$or", if it has one, else the condition.
const Json& keyed_part(const Json& condition) {
  static const Json kEmpty = Json::object();
  const Json* any = member(condition, "$or");
  if (any == nullptr || !any->is_array() || any->empty()) return condition;
  return (*any)[0].is_object() ? (*any)[0] : kEmpty;
}

// Whether a conjunct names the row by itself: its equality pairs hold a
// unique key of the model.
bool names_row(const schema::Schema& model, const Json& conjunct) {
  auto pairs = equality_pairs(keyed_part(conjunct));
  return pairs && conflict_key(model, pairs.value());
}

bool is_lone_and(const Json& value) { return value.is_object() && value.size() == 1 && member(value, "$and") != nullptr; }

SplitFilter split(const schema::Schema& model, const Json& filter) {
  SplitFilter out{&filter, {}};
  // The planner puts the owner and row conditions ahead of the caller's
  // condition, stacked when both apply ({"$and": [owner, {"$and": [row,
  // condition]}]}); a host may write its own restrictions after the
  // condition. At each level the condition is the conjunct that names the
  // row by a unique key, else the one that nests further, else the first.
  for (const Json* conj = member(filter, "$and");
       out.condition->size() == 1 && conj != nullptr && conj->is_array() && !conj->empty();
       conj = member(*out.condition, "$and")) {
    auto pick = std::find_if(conj->begin(), conj->end(), [&](const Json& c) { return names_row(model, c); });
    if (pick == conj->end()) pick = std::find_if(conj->begin(), conj->end(), is_lone_and);
    if (pick == conj->end()) pick = conj->begin();
    out.condition = &*pick;
    for (auto it = conj->begin(); it != conj->end(); ++it) {
      if (it != pick) out.restriction.push_back(*it);
    }
  }
  // The condition's logical groups name no key, yet the row must meet them:
  // they guard the conflict update like the planner's restriction.
  if (out.condition->is_object()) {
    for (const auto& [key, value] : out.condition->items()) {
      if (key.starts_with('$') && key != "$or") out.restriction.push_back(Json{{key, value}});
    }
  }
  out.condition = &keyed_part(*out.condition);
  return out;
}

// The row an upsert inserts, as the local evaluator and a document store
// build it: the filter's equalities (the planner's row conditions and paths
// into an object among them), then the update's $inc, $set, $setOnInsert
// and $unset in that order. A field the update writes holds the update's
// value, never the condition's: `{"team": "red"}` upserted with
// `{"$set": {"team": "blue"}}` inserts a blue row on every executor.
Result<Json> inserted_row(Backend backend, const schema::Schema& model, const Json& filter, const Json& update) {
  auto seeds = upsert_seed::equalities(filter);
  if (!seeds) return std::move(seeds).failure();
  for (const auto& [path, value] : seeds.value()) {
    if (!is_path(path)) continue;
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) >= kMaxSeedSegments) {
      return fail(fmt("upsert 条件的字段路径 \"{}\" 超过 {} 段，插入的行无法写出（拒绝）",
                      {path, std::to_string(kMaxSeedSegments)}));
    }
    // A path below a field that holds no JSON is in no column: refused as
    // the condition's own translation refuses it.
    if (std::holds_alternative<ColumnRef::Plain>(field_column_ref(model, path).ref)) {
      auto column = checked_pcol(backend, model, path);
      return column ? dotted_update(path) : std::move(column).failure();
    }
  }
  auto row = upsert_seed::document(seeds.value());
  if (!row) return row;
  for (const auto& [op, fields] : update.items()) {  // ascending: $inc, $set, $setOnInsert, $unset
    // Any other operator is refused with the SET list.
    if (op != "$inc" && op != "$set" && op != "$setOnInsert" && op != "$unset") continue;
    if (!fields.is_object()) return fail(fmt("{} 需要对象，收到 {}", {op, types::json_type_name(fields)}));
    for (const auto& [name, value] : fields.items()) {
      if (is_path(name)) return dotted_update(name);
      if (op == "$unset") {
        row->erase(name);
      } else if (op != "$inc") {
        (*row)[name] = value;
      } else if (!value.is_number()) {
        continue;  // refused with the SET list, which names the delta's type
      } else if (const Json* current = member(*row, name)) {
        if (!current->is_number()) {
          return fail(fmt("$inc 目标字段 \"{}\" 非数值（{}）：Mongo 语义要求对数值字段自增",
                          {name, types::json_type_name(*current)}));
        }
        auto sum = number::incremented(name, *current, value);
        if (!sum) return std::move(sum).failure();
        (*row)[name] = std::move(sum).value();
      } else {
        (*row)[name] = value;
      }
    }
  }
  return row;
}

// The SET list's update: every operator but $setOnInsert.
Json conflict_update(const Json& update) {
  Json out = Json::object();
  for (const auto& [op, fields] : update.items()) {
    if (op != "$setOnInsert") out[op] = fields;
  }
  return out;
}

// The filter that finds the row before the write: the condition's pairs
// under the restriction.
Json read_filter(const std::vector<Column>& keys, const Json::array_t& restriction) {
  Json pairs = Json::object();
  for (const Column& k : keys) pairs[k.name] = k.value;
  if (restriction.empty()) return pairs;
  Json all = Json::array({std::move(pairs)});
  for (const Json& r : restriction) all.push_back(r);
  return Json{{"$and", std::move(all)}};
}

}  // namespace

Result<std::vector<ir::SqlStmt>> translate_upsert(Backend backend, const LocatedModel& model, const Json& filter,
                                                  const Json& update, const Json& options) {
  if (!filter.is_object()) return fail("upsert 需要条件对象");
  auto before = update::wants_before(options);
  if (!before) return std::move(before).failure();
  if (!update.is_object()) return fail("update 必须是对象");
  SplitFilter parts = split(model.model, filter);
  auto keys = equality_pairs(*parts.condition);
  if (!keys) return std::move(keys).failure();
  auto target_key = conflict_key(model.model, keys.value());
  if (!target_key) return std::move(target_key).failure();
  // The condition's other equalities guard the conflict update: a stored
  // row with the key but other values is left as it is and not handed
  // back, as the planner's restriction is.
  std::vector<Column> key_pairs;
  for (const Column& k : keys.value()) {
    if (std::find(target_key->begin(), target_key->end(), k.name) == target_key->end()) {
      parts.restriction.push_back(Json{{k.name, k.value}});
    } else {
      key_pairs.push_back(k);
    }
  }
  auto row = inserted_row(backend, model.model, filter, update);
  if (!row) return std::move(row).failure();
  // A null never conflicts: every run would insert another row where a
  // document store finds the document without the field.
  for (const Column& k : key_pairs) {
    if (k.value.is_null()) return fail(fmt("upsert 的唯一键 \"{}\" 为 null：null 不与任何已存行冲突（拒绝）", {k.name}));
  }
  // The row an upsert inserts needs its `_id` from the condition or the
  // update, unless the database numbers the rows.
  const Json* inserted_id = member(row.value(), "_id");
  if (inserted_id == nullptr && !model.model.id_is_autoincrement()) {
    return fail("upsert 可能插入没有 _id 的行：请在条件的等值或 $setOnInsert 中给出 _id（拒绝）");
  }
  if (auto st = check_stored_id(model.model, row.value()); !st) return std::move(st).failure();
  // The engine finds the stored row by the key the INSERT carries: a key
  // the update writes another value to would find, or miss, another row
  // than the condition names.
  for (const Column& k : key_pairs) {
    const Json* inserted = member(row.value(), k.name);
    if (inserted == nullptr || *inserted != k.value) {
      return fail(fmt("upsert 的更新把唯一键 \"{}\" 写成与条件不同的值：SQL 只能按插入行的键查找已存行，找到的不是条件所指的行（拒绝）",
                      {k.name}));
    }
  }
  std::vector<Column> columns;
  for (const auto& [name, value] : row->items()) {
    auto stored = bind_value(backend, model.model, name, value);
    if (!stored) return std::move(stored).failure();
    columns.push_back({name, std::move(stored).value()});
  }
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  const BackendTraits& traits = backend.traits();

  Binder binder{{}, backend};
  std::vector<std::string> names;
  std::string marks;
  // The new row lists every field it was written with (the row's members
  // are in byte order).
  std::string present;
  for (Column& c : columns) {
    names.push_back(c.name);
    present += "," + c.name;
    marks += binder.bind(std::move(c.value));
    marks += ", ";
  }
  marks += binder.bind(Json(present + ","));
  auto quoted = quote_join(backend, model.model, names);
  if (!quoted) return std::move(quoted).failure();
  quoted.value() += ", " + backend.quote_ident(kPresentColumn);

  // The existing row is read through the alias the INSERT gives its table,
  // or the table name itself where an INSERT takes no alias.
  const std::string alias = traits.insert_alias ? "t" : table.value();
  std::string text = "INSERT INTO " + table.value() + (traits.insert_alias ? " AS t" : "") + " (" + quoted.value() +
                     ") VALUES (" + marks + ")";

  // The guard's values are bound where its text stands: after the SET list,
  // or before it where the clause reads the guard first.
  std::string guard;
  auto bind_guard = [&]() -> Status {
    if (parts.restriction.empty()) return ok_status();
    Json conj = Json::array();
    for (const Json& r : parts.restriction) conj.push_back(r);
    auto where = where_of(binder, model.model, Json{{"$and", std::move(conj)}}, alias);
    if (!where) return std::move(where).failure();
    if (!where->empty()) guard = where->substr(std::string_view(" WHERE ").size());
    return ok_status();
  };
  if (traits.upsert_guard_first) {
    if (auto st = bind_guard(); !st) return std::move(st).failure();
  }
  Json on_conflict = conflict_update(update);
  std::vector<update::Assignment> assignments;
  if (!on_conflict.empty()) {
    auto built = update::build_assignments(binder, model.model, on_conflict, alias);
    if (!built) return std::move(built).failure();
    assignments = std::move(built.value());
  }
  if (assignments.empty()) {
    // Nothing to change on conflict: a no-op assignment still makes the
    // statement hand back the existing row.
    const std::string p = backend.quote_ident("__present");
    assignments.emplace_back(p, alias + "." + p);
  }
  // Without RETURNING the row is read back by its `_id`: the existing row's,
  // kept by a first assignment that leaves it as it is, or else the inserted
  // one's. Its key pairs may hold other values by then.
  const std::string id = backend.quote_ident("_id");
  const bool read_back = !before.value() && !traits.has_returning;
  if (read_back) {
    const std::string old_id = alias + "." + id;
    assignments.insert(assignments.begin(),
                       {id, "IF((" + std::string(kUpsertIdVar) + " := " + old_id + ") IS NULL, " + old_id + ", " +
                                old_id + ")"});
  }
  if (!traits.upsert_guard_first) {
    if (auto st = bind_guard(); !st) return std::move(st).failure();
  }
  std::vector<std::string> target;
  for (const std::string& k : target_key.value()) target.push_back(backend.pcol(k));
  traits.upsert_clause(text, target, assignments, guard);

  auto returning = update::returning_of(model.model, options);
  if (!returning) return std::move(returning).failure();
  const std::vector<std::string>& cols = returning->columns;
  auto returned = update::quoted_columns(backend, model.model, cols);
  if (!returned) return std::move(returned).failure();
  const std::string of_t = update::column_list(returned.value(), "t");
  auto read_before = [&]() -> Result<ir::SqlStmt> {
    Binder b{{}, backend};
    auto where = where_of(b, model.model, read_filter(key_pairs, parts.restriction));
    if (!where) return std::move(where).failure();
    ir::SqlStmt s;
    s.text = "SELECT " + of_t + " FROM " + table.value() + " t" + where.value() +
             std::string(traits.lock_suffix);
    s.params = std::move(b.params);
    s.rowShape = returning->shape;
    return s;
  };
  // A row outside the restriction was left as it was and is not handed back.
  // Whether it was outside is what the guard found before the update: the
  // update may have moved the row out since (a guarded field it sets), and
  // when the guard failed no `_id` was kept, so the inserted row's key (the
  // session's last generated number) would name some other row.
  auto read_after = [&]() -> Result<ir::SqlStmt> {
    Binder b{{}, backend};
    const std::string new_id = inserted_id                          ? b.bind(*inserted_id)
                               : model.model.id_is_autoincrement() ? std::string("LAST_INSERT_ID()")
                                                                    : std::string("NULL");
    ir::SqlStmt s;
    s.text = "SELECT " + of_t + " FROM " + table.value() + " t WHERE t." + id + " = COALESCE(" +
             std::string(kUpsertIdVar) + ", " + new_id + ")";
    if (!guard.empty()) s.text += " AND " + std::string(kUpsertGuardVar) + " IS NOT FALSE";
    s.params = std::move(b.params);
    s.rowShape = returning->shape;
    return s;
  };

  std::vector<ir::SqlStmt> out;
  ir::SqlStmt write;
  write.params = std::move(binder.params);
  write.isWrite = true;
  if (before.value()) {
    // The row as it was, read just before the write in the same
    // transaction; a row the upsert inserts was not there to read.
    auto r = read_before();
    if (!r) return std::move(r).failure();
    write.text = std::move(text);
    out.push_back(std::move(r.value()));
    out.push_back(std::move(write));
    return out;
  }
  if (traits.has_returning) {
    write.text = std::move(text) + " RETURNING " + update::column_list(returned.value(), "");
    write.returning = cols;
    write.rowShape = returning->shape;
    out.push_back(std::move(write));
    return out;
  }
  auto r = read_after();
  if (!r) return std::move(r).failure();
  write.text = std::move(text);
  // A conflict-free insert leaves the variables as they were.
  ir::SqlStmt reset;
  reset.text = "SET " + std::string(kUpsertIdVar) + " = NULL";
  if (!guard.empty()) reset.text += ", " + std::string(kUpsertGuardVar) + " = NULL";
  out.push_back(std::move(reset));
  out.push_back(std::move(write));
  out.push_back(std::move(r.value()));
  return out;
}

}  // namespace orvane::dialect::write::upsert
