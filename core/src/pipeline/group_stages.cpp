// The stages of a grouped query and its having condition.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "pipeline/group.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::group {

namespace {

// By position in the group's `agg`: whether the accumulator is computed.
using Needed = std::vector<bool>;

// The let variable of a grouping-key lookup is this prefix and the relation.
constexpr std::string_view kGroupLetPrefix = "g_";


bool given(const Json* value) { return value != nullptr && !value->is_null(); }

// Where a grouping key lives on a group document.
std::string grouped_key(const GroupSpec& spec, const std::string& key) {
  return spec.by.size() == 1 ? std::string("_id") : "_id." + key;
}

std::vector<std::string_view> split_path(std::string_view key) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t dot; (dot = key.find('.', start)) != std::string_view::npos; start = dot + 1) {
    segments.push_back(key.substr(start, dot - start));
  }
  segments.push_back(key.substr(start));
  return segments;
}


// A check of one having member that names a key or alias, given the name
// and its condition.
using HavingCheck = std::function<Status(const std::string&, const Json&)>;
Status walk_having(const GroupSpec& spec, const Json& having, const HavingCheck& check);

// What the values a group holds under a key or alias are, where the
// declared types fix it: their one kind, and how they hold numbers.
struct GroupValues {
  schema::ScalarKind kind = schema::ScalarKind::Mixed;
  schema::NumberStore numbers = schema::NumberStore::Either;
};

GroupValues declared_values(const schema::Schema& schema, std::string_view field) {
  auto it = schema.fields.find(field);
  if (it == schema.fields.end()) return {};
  return {schema::scalar_kind(it->second.type), schema::number_store(it->second.type)};
}

// Counts, sums and means are numbers (a count a whole one, a mean a double,
// a sum of its field's); a key, a minimum or a maximum has its field's kind
// (null aside).
GroupValues group_values(const GroupSpec& spec, std::string_view name, const schema::Schema& schema,
                         const Registry& registry) {
  if (auto at = spec.alias_at(name)) {
    const AggDef& def = spec.agg[*at].second;
    if (!def.field || def.op == "$count") return {schema::ScalarKind::Number, schema::NumberStore::Whole};
    GroupValues field = declared_values(schema, *def.field);
    if (def.op == "$min" || def.op == "$max") return field;
    if (def.op == "$avg") return {schema::ScalarKind::Number, schema::NumberStore::Double};
    return {schema::ScalarKind::Number, field.numbers};
  }
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return declared_values(schema, name);
  auto rel = schema.relations.find(name.substr(0, dot));
  const std::string_view rest = name.substr(dot + 1);
  if (rel == schema.relations.end() || rest.find('.') != std::string_view::npos) return {};
  auto entry = registry.get_entry(rel->second.model);
  return entry ? declared_values(entry.value()->schema, rest) : GroupValues{};
}

// An integer past ±2^53 compared with values that are doubles: the local
// evaluator compares it exactly, PostgreSQL and MariaDB rounded.
Status check_rounded_numbers(const std::string& name, const Json& condition, schema::NumberStore numbers) {
  if (numbers != schema::NumberStore::Double) return ok_status();
  const Json* value = types::first_rounded_number(condition);
  if (value == nullptr) return ok_status();
  return fail(fmt("$having 的 \"{}\" 取值为双精度浮点数：整数 {} 超出 ±2^53，各执行器的比较结果不一致，拒绝该条件",
                  {name, compact(*value)}));
}

bool of_kind(const Json& value, schema::ScalarKind kind) {
  switch (kind) {
    case schema::ScalarKind::Number: return value.is_number();
    case schema::ScalarKind::String: return value.is_string();
    case schema::ScalarKind::Bool: return value.is_boolean();
    case schema::ScalarKind::Mixed: break;
  }
  return true;
}

// A range between values of two kinds orders them by type rank on the local
// evaluator and finds nothing in SQL: such a having is refused. Null
// operands and nulls of the group are left to the documented difference.
Status check_range_kinds(const std::string& name, const Json& condition, schema::ScalarKind kind) {
  if (kind == schema::ScalarKind::Mixed) return ok_status();
  static constexpr std::string_view kKindNames[] = {"", "number", "string", "bool"};
  for (const Json* ops = &condition; ops != nullptr && ops->is_object();) {
    const Json* negated = nullptr;
    for (const auto& item : ops->items()) {
      const std::string& op = item.key();
      if (op == "$not") negated = &item.value();
      const bool range = op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte";
      if (!range || item.value().is_null() || of_kind(item.value(), kind)) continue;
      return fail(fmt("$having 的 \"{}\" 取值为 {}，{} 的操作数是 {}：不同类型的值之间不比较大小（各执行器的顺序不一致）",
                      {name, kKindNames[static_cast<int>(kind)], op, types::json_type_name(item.value())}));
    }
    ops = negated;
  }
  return ok_status();
}

Status validate_request(const GroupSpec& spec, const std::vector<std::string>& fields, bool no_relations,
                        const GroupParams& params, const schema::Schema& schema, const Registry& registry) {
  if (!no_relations) return fail("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
  if (fields.empty()) return fail("$group 查询必须显式选择输出字段（by 键 / agg 别名）");
  for (const auto& field : fields) {
    if (!spec.has_by(field) && !spec.has_alias(field)) {
      return fail(fmt("选择集字段 \"{}\" 未在 $group 的 by 键 / agg 别名中声明", {field}));
    }
  }
  if (given(params.having)) {
    if (auto s = types::validate_condition(*params.having); !s) return s;
    if (auto s = validate_having(spec, *params.having, schema, registry); !s) return s;
  }
  if (given(params.sort)) {
    auto paths = types::sort_paths(*params.sort);
    if (!paths) return std::move(paths).failure();
    for (std::string_view path : paths.value()) {
      if (!spec.has_by(path) && !spec.has_alias(path)) {
        return fail(fmt("$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内", {path}));
      }
    }
  }
  return ok_status();
}

// One lookup and unwind per relation that grouping keys reach through, in the
// order of its first key. The parse has already made sure each is "one".
Status append_key_lookups(Json::array_t& stages, const GroupSpec& spec, const schema::Schema& schema,
                          const Registry& registry, const Context* ctx) {
  std::set<std::string_view, std::less<>> done;
  for (const auto& key : spec.by) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) continue;
    const std::string_view rel = std::string_view(key).substr(0, dot);
    auto def = schema.relations.find(rel);
    if (def == schema.relations.end() || !done.insert(rel).second) continue;
    auto entry = registry.get_entry(def->second.model);
    if (!entry) return std::move(entry).failure();
    const schema::Schema& related = entry.value()->schema;

    const std::string variable = lookup::let_variable(kGroupLetPrefix, rel);
    Json::array_t conditions;
    conditions.push_back(Json{{"$expr", Json{{"$eq", Json::array({"$" + def->second.foreignField, "$$" + variable})}}}});
    lookup::push_row_conditions(conditions, related, registry, ctx);
    Json match = conditions.size() == 1 ? std::move(conditions.front()) : Json{{"$and", Json(std::move(conditions))}};

    Json stage = Json::object();
    stage["from"] = related.collection;
    stage["let"] = Json{{variable, "$" + def->second.localField}};
    stage["pipeline"] = Json::array({Json{{"$match", std::move(match)}}});
    stage["as"] = rel;
    stages.push_back(Json{{"$lookup", std::move(stage)}});
    stages.push_back(lookup::unwind_stage(rel));
  }
  return ok_status();
}

// Adds `value` under `key`, which the object does not hold. Aliases come in
// ascending order, so each one goes past the keys before it without a
// search; one that sorts before a key already there ("A" before "_id") is
// placed by one.
void append_member(Json& object, const std::string& key, Json value) {
  auto& members = object.get_ref<Json::object_t&>();
  members.emplace_hint(members.end(), key, std::move(value));
}

Json group_stage(const GroupSpec& spec, const Needed& needed) {
  Json group = Json::object();
  if (spec.by.empty()) {
    group["_id"] = nullptr;
  } else if (spec.by.size() == 1) {
    group["_id"] = "$" + spec.by.front();
  } else {
    Json id = Json::object();
    for (const auto& key : spec.by) insert_nested(id, split_path(key), "$" + key);
    group["_id"] = std::move(id);
  }
  for (std::size_t i = 0; i < spec.agg.size(); ++i) {
    if (needed[i]) append_member(group, spec.agg[i].first, acc_expr(spec.agg[i].second));
  }
  return Json{{"$group", std::move(group)}};
}

// A keyless group answers with exactly one document, also for an empty
// input: the group document when there is one, else `defaults`. The facet's
// pipeline must not be empty, so it holds a match of everything.
void append_one_document(Json::array_t& stages, Json defaults) {
  stages.push_back(Json{{"$facet", Json{{"__rows", Json::array({Json{{"$match", Json::object()}}})}}}});
  Json first = Json{{"$arrayElemAt", Json::array({"$__rows", 0})}};
  Json root = Json{{"$ifNull", Json::array({std::move(first), std::move(defaults)})}};
  stages.push_back(Json{{"$replaceRoot", Json{{"newRoot", std::move(root)}}}});
}

// Without grouping keys the query answers with exactly one document: counts
// default to 0, the other accumulators to null.
void append_single_group(Json::array_t& stages, const GroupSpec& spec, const Needed& needed) {
  Json defaults = Json{{"_id", nullptr}};
  for (std::size_t i = 0; i < spec.agg.size(); ++i) {
    if (needed[i]) append_member(defaults, spec.agg[i].first, spec.agg[i].second.op == "$count" ? Json(0) : Json(nullptr));
  }
  append_one_document(stages, std::move(defaults));
}

// The $sort of the group documents, null for none: the keys asked for in
// their order, a key renamed to its place in "_id" ("_id" or "_id.name").
// Renaming may change the keys' byte order, which an object sorts by, so
// the [path, direction] form keeps the order where an object would not. A
// paged query is ordered by every key last, so that each executor cuts the
// same page out of groups that tie.
Json rewrite_sort(const GroupSpec& spec, const Json* sort, bool paged) {
  std::vector<std::pair<std::string, Json>> pairs;
  auto add = [&](const std::string& key, const Json& direction) {
    pairs.emplace_back(spec.has_by(key) ? grouped_key(spec, key) : key, direction);
  };
  if (sort != nullptr && sort->is_object()) {
    for (const auto& item : sort->items()) add(item.key(), item.value());
  } else if (sort != nullptr && sort->is_array()) {
    for (const Json& pair : *sort) add(pair[0].get<std::string>(), pair[1]);
  }
  if (paged) {
    std::unordered_set<std::string> placed;
    for (const auto& pair : pairs) placed.insert(pair.first);
    for (const std::string& key : spec.by) {
      std::string place = grouped_key(spec, key);
      if (placed.insert(place).second) pairs.emplace_back(std::move(place), Json(1));
    }
  }
  if (pairs.empty()) return Json(nullptr);
  Json object = Json::object();
  for (const auto& [key, direction] : pairs) object[key] = direction;
  const bool same_order = object.size() == pairs.size() &&
                          std::equal(pairs.begin(), pairs.end(), object.items().begin(),
                                     [](const auto& p, const auto& item) { return p.first == item.key(); });
  if (same_order) return object;
  Json array = Json::array();
  for (auto& [key, direction] : pairs) array.push_back(Json::array({key, std::move(direction)}));
  return array;
}

// Each selected key at its place in the selection's shape: a dotted key
// nested ({"customer": {"tier": "$_id"}}), as a selection of that path
// comes back, and as every executor reads the nested form alike (a dotted
// name of a $project is one field to some and a path to others).
Json projection_stage(const GroupSpec& spec, const std::vector<std::string>& fields) {
  const std::unordered_set<std::string_view> requested(fields.begin(), fields.end());
  auto is_requested = [&requested](std::string_view name) { return requested.contains(name); };
  Json project = Json::object();
  for (const auto& key : spec.by) {
    if (!is_requested(key)) continue;
    Json value = spec.by.size() > 1 ? Json("$_id." + key) : key == "_id" ? Json(1) : Json("$_id");
    insert_nested(project, split_path(key), std::move(value));
  }
  if (!project.contains("_id")) project["_id"] = 0;
  for (const auto& [alias, def] : spec.agg) {
    if (is_requested(alias)) append_member(project, alias, 1);
  }
  return Json{{"$project", std::move(project)}};
}

}  // namespace

void insert_nested(Json& object, const std::vector<std::string_view>& segments, Json value) {
  if (segments.empty()) return;
  Json* at = &object;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!at->is_object()) return;
    const std::string segment(segments[i]);
    auto it = at->find(segment);
    if (it == at->end()) it = at->emplace(segment, Json::object()).first;
    if (!it->is_object()) return;
    at = &*it;
  }
  if (at->is_object()) (*at)[std::string(segments.back())] = std::move(value);
}

void append_count_of_groups(Json::array_t& stages) {
  const std::string count(kGroupCount);
  stages.push_back(Json{{"$group", Json{{"_id", nullptr}, {count, Json{{"$sum", 1}}}}}});
  append_one_document(stages, Json{{"_id", nullptr}, {count, 0}});
  stages.push_back(Json{{"$project", Json{{"_id", 0}, {count, 1}}}});
}

Status validate_having(const GroupSpec& spec, const Json& having, const schema::Schema& schema,
                       const Registry& registry) {
  const HavingCheck kinds = [&](const std::string& name, const Json& condition) {
    const GroupValues values = group_values(spec, name, schema, registry);
    if (auto st = check_range_kinds(name, condition, values.kind); !st) return st;
    return check_rounded_numbers(name, condition, values.numbers);
  };
  return walk_having(spec, having, kinds);
}

namespace {

Status walk_having(const GroupSpec& spec, const Json& having, const HavingCheck& check) {
  if (!having.is_object()) return fail("$having 必须是条件对象");
  // Depth first in key order, on the heap: a logical group is walked whole
  // before the next key of its object.
  struct Frame {
    const Json* node;
    Json::const_iterator next;
  };
  std::vector<Frame> pending{{&having, having.begin()}};
  while (!pending.empty()) {
    Frame& frame = pending.back();
    if (frame.next == frame.node->end()) {
      pending.pop_back();
      continue;
    }
    const auto it = frame.next++;
    if (frame.node->is_array()) {
      if (it->is_object()) pending.push_back({&*it, it->begin()});
      continue;
    }
    const std::string& key = it.key();
    if (util::is_logical_group(key)) {
      if (!it->is_array()) return fail(fmt("$having 的 {} 需要数组", {key}));
      pending.push_back({&*it, it->begin()});
    } else if (!key.empty() && key.front() == '$') {
      return fail(fmt("$having 不支持操作符 {}（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）", {key}));
    } else if (!spec.has_by(key) && !spec.has_alias(key)) {
      return fail(fmt("$having 引用了未声明的字段 \"{}\"（仅可引用 by 键 / agg 别名）", {key}));
    } else if (auto s = check(key, *it); !s) {
      return s;
    }
  }
  return ok_status();
}

}  // namespace

Json rewrite_having(const GroupSpec& spec, const Json& having) {
  Json out = having;
  // Rebuilt object by object on the heap; the map nodes of a rebuilt object
  // stay where they are when it is moved into place, so the pointers into its
  // logical groups remain valid.
  std::vector<Json*> pending{&out};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (!node->is_object()) continue;
    Json rebuilt = Json::object();
    for (auto& item : node->items()) {
      const std::string& key = item.key();
      if (util::is_logical_group(key)) {
        rebuilt[key] = item.value().is_array() ? std::move(item.value()) : Json::array();
      } else if (spec.has_by(key)) {
        rebuilt[grouped_key(spec, key)] = std::move(item.value());
      } else {
        rebuilt[key] = std::move(item.value());
      }
    }
    *node = std::move(rebuilt);
    for (auto& item : node->items()) {
      if (!util::is_logical_group(item.key())) continue;
      for (auto& element : item.value()) pending.push_back(&element);
    }
  }
  return out;
}

Result<Json::array_t> build_stages(const GroupSpec& spec, const std::vector<std::string>& fields,
                                   bool no_relations, const GroupParams& params, const schema::Schema& schema,
                                   const Registry& registry, const Context* ctx) {
  if (auto s = validate_request(spec, fields, no_relations, params, schema, registry); !s) {
    return std::move(s).failure();
  }

  Json::array_t stages;
  if (auto s = append_key_lookups(stages, spec, schema, registry, ctx); !s) return std::move(s).failure();
  if (given(params.condition)) {
    if (auto s = types::validate_condition(*params.condition); !s) return std::move(s).failure();
    stages.push_back(Json{{"$match", *params.condition}});
  }

  Needed needed(spec.agg.size());
  for (const auto& field : fields) {
    if (auto at = spec.alias_at(field)) needed[*at] = true;
  }
  if (given(params.having)) {
    std::set<std::string, std::less<>> named;
    util::collect_having_agg_refs(*params.having, [&](std::string_view key) { return spec.has_alias(key); }, named);
    for (const std::string& alias : named) needed[*spec.alias_at(alias)] = true;
  }
  stages.push_back(group_stage(spec, needed));
  if (spec.by.empty()) append_single_group(stages, spec, needed);
  if (given(params.having)) stages.push_back(Json{{"$match", rewrite_having(spec, *params.having)}});

  const Json sort = rewrite_sort(spec, given(params.sort) ? params.sort : nullptr,
                                 given(params.skip) || given(params.limit));
  util::append_order(stages, sort.is_null() ? nullptr : &sort, params.skip, params.limit);
  stages.push_back(projection_stage(spec, fields));
  return stages;
}

}  // namespace orvane::pipeline::group
