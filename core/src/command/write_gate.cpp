// The write gate shared by the write planners.
#include "command/write_gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "command/cmd.hpp"
#include "command/write.hpp"
#include "path_reach.hpp"
#include "rbac.hpp"
#include "row_guard.hpp"
#include "types.hpp"

namespace orvane::command::write {

namespace {

bool lists_creator(const schema::RuleList& rule) {
  return rule && std::find(rule->begin(), rule->end(), "creator") != rule->end();
}

using Kind = ProbeState::Kind;

// {_id: 1, createdBy: 1, <declared field>: 1 ...}; fields the model does not
// declare are never read, whoever names them, but the owner is read whenever
// it decides (a "creator" write rule, an owner-only grant among `fields`),
// declared or not. A model whose writers no owner limits may have no owner
// column to read.
Json probe_projection(const schema::Schema& schema, const std::vector<std::string>& fields, bool with_owner) {
  Json projection = Json::object();
  projection["_id"] = 1;
  if (with_owner || std::find(fields.begin(), fields.end(), kOwnerField) != fields.end()) {
    projection[kOwnerField] = 1;
  }
  for (const auto& field : fields) {
    // A condition on "meta.team" reads the whole declared field: a SQL
    // column hands a path back through objects only, where the filter that
    // found the row read it through arrays too ({"meta": [{"team": "a"}]}).
    const std::string_view root = types::root_segment(field);
    if (schema.fields.find(root) != schema.fields.end()) projection[std::string(root)] = 1;
  }
  return projection;
}

// The probe reads only among the rows the context may write (`rows`: its
// owner condition, its RBAC row condition), so the caller's condition never
// runs on another; a document found there is still judged by the rules.
WriteCheck probe_for(const schema::Schema& schema, const Json& condition, const std::vector<std::string>& fields,
                     Json::array_t rows) {
  const Json projection = probe_projection(schema, fields, lists_creator(schema.write));
  Json filter = rows.empty() ? condition : row_guard::behind(std::move(rows), condition);
  return WriteCheck::probe_with(cmd::cmd_find_one(schema, std::move(filter), &projection));
}

WriteCheck on_doc(const rbac::PolicyBundle& policy, const schema::Schema& schema, const permission::Context* ctx,
                  permission::WriteAction action, const Json& doc) {
  auto st = rbac::ensure_write_on_doc(policy, schema.name, ctx, action, doc);
  if (!st) return WriteCheck::denied(std::move(st).error());
  return WriteCheck::allowed();
}

}  // namespace

WriteCheck check_write_perm(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, const Json& condition, std::string_view refusal,
                            const ProbeState& probe, permission::WriteAction action,
                            const std::vector<std::string>& before_fields) {
  if (ctx == nullptr) {
    if (before_fields.empty() || probe.kind != Kind::NotProbed) return WriteCheck::allowed();
    const Json projection = probe_projection(schema, before_fields, false);
    return WriteCheck::probe_with(cmd::cmd_find_one(schema, condition, &projection));
  }
  const auto& policy = registry.policy();
  const auto& rules = policy.roleRules;
  const auto denied = [&] { return WriteCheck::denied(std::string(refusal)); };
  if (writes_archive_twin(registry, schema, ctx, action)) return denied();
  if (permission::denies_write(rules, *ctx)) return denied();
  if (auto st = rbac::ensure_write(policy, schema.name, ctx, action); !st) {
    return WriteCheck::denied(std::move(st).error());
  }
  const std::string_view action_text = rbac::write_action_name(action);
  const bool restricted = rbac::row_condition(policy, schema.name, ctx, action_text).has_value();
  std::vector<std::string> fields = rbac::probe_condition_fields(policy, schema.name, ctx, action_text);
  for (const auto& field : before_fields) {
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  }
  auto ask_probe = [&] {
    return probe_for(schema, condition, fields, write_row_conditions(registry, schema, ctx, action));
  };
  const bool truthy = types::is_truthy(condition);
  const bool closed = schema.write && schema.write->empty() && !ctx->internal &&
                      !permission::has_any(*ctx, rules.exemptRoles);
  const bool rule_passes =
      !closed && permission::evaluate(rules, ctx, schema.write, permission::CreatorCheck::deny());
  if (rule_passes) {
    if (restricted) {
      if (!truthy) return denied();
      switch (probe.kind) {
        case Kind::NotProbed: return ask_probe();
        case Kind::NotFound: return denied();
        case Kind::Found: return on_doc(policy, schema, ctx, action, probe.doc);
      }
    }
    if (before_fields.empty()) return WriteCheck::allowed();
    switch (probe.kind) {
      case Kind::NotProbed: return ask_probe();
      case Kind::NotFound: return denied();
      case Kind::Found: return WriteCheck::allowed();
    }
  }
  if (!lists_creator(schema.write) || !truthy) return denied();
  switch (probe.kind) {
    case Kind::NotProbed: return ask_probe();
    case Kind::NotFound: return denied();
    case Kind::Found: break;
  }
  if (!permission::evaluate(rules, ctx, schema.write, permission::CreatorCheck::against_doc(probe.doc))) {
    return denied();
  }
  return restricted ? on_doc(policy, schema, ctx, action, probe.doc) : WriteCheck::allowed();
}

Json::array_t write_row_conditions(const schema::registry::Registry& registry, const schema::Schema& schema,
                                   const permission::Context* ctx, permission::WriteAction action) {
  Json::array_t rows;
  if (ctx == nullptr) return rows;
  const auto& policy = registry.policy();
  std::optional<Json> row = rbac::row_condition(policy, schema.name, ctx, rbac::write_action_name(action));
  if (!permission::evaluate(policy.roleRules, ctx, schema.write, permission::CreatorCheck::deny())) {
    // A second copy of the owner would name one path twice, which an upsert
    // cannot seed from.
    Json owner = permission::owner_part(ctx->userId);
    if (!(row && rbac::json_equal(*row, owner))) rows.push_back(std::move(owner));
  }
  if (row) rows.push_back(std::move(*row));
  return rows;
}

Status write_gate(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context* ctx, permission::WriteAction action, std::string_view refusal) {
  const auto& policy = registry.policy();
  if (writes_archive_twin(registry, schema, ctx, action)) return fail(std::string(refusal));
  if (!permission::can_write_schema(policy.roleRules, schema, ctx)) return fail(std::string(refusal));
  return rbac::ensure_write(policy, schema.name, ctx, action);
}

bool writes_archive_twin(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const permission::Context* ctx, permission::WriteAction action) {
  if (ctx == nullptr || ctx->internal || action == permission::WriteAction::Remove) return false;
  auto entry = registry.get_entry(schema.name);
  return entry && !entry.value()->archive_of.empty();
}

bool has_creator_permission(const schema::Schema& schema) {
  return lists_creator(schema.read) || lists_creator(schema.write);
}

bool keeps_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                 const permission::Context* ctx, permission::WriteAction action) {
  if (ctx == nullptr || ctx->internal) return false;
  return has_creator_permission(schema) || rbac::owner_limited(registry.policy(), schema.name, ctx, action);
}

Status check_insert_owner(const schema::registry::PolicyBundle& policy, const schema::Schema& schema,
                          const permission::Context* ctx) {
  if (ctx == nullptr || ctx->internal || (ctx->userId && !ctx->userId->empty())) return ok_status();
  // An owner-only grant admits no role outright: its rows are the caller's.
  if (rbac::owner_limited(policy, schema.name, ctx, permission::WriteAction::Insert)) {
    return fail(std::string(kWriteDenied));
  }
  if (!has_creator_permission(schema)) return ok_status();
  const permission::RoleRules& rules = policy.roleRules;
  if (permission::has_any(*ctx, rules.exemptRoles)) return ok_status();
  // With "creator" refused, a listed rule passes only by a role it names; an
  // absent or empty rule names none.
  const bool named = schema.write && !schema.write->empty() &&
                     permission::evaluate(rules, ctx, schema.write, permission::CreatorCheck::deny());
  return named ? ok_status() : fail(std::string(kWriteDenied));
}

bool can_write_model(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const permission::Context* ctx) {
  if (writes_archive_twin(registry, schema, ctx, permission::WriteAction::Insert)) return false;
  return permission::can_write_schema(registry.policy().roleRules, schema, ctx);
}

permission::NameSet writable_field_set(const schema::registry::Registry& registry, const schema::Schema& schema,
                                       const permission::Context* ctx, bool with_rbac) {
  if (writes_archive_twin(registry, schema, ctx, permission::WriteAction::Insert)) return permission::Names{};
  const auto& policy = registry.policy();
  auto fields = permission::get_writable_fields(policy.roleRules, schema, ctx);
  if (with_rbac) fields = rbac::overlay_writable_fields(policy, schema.name, ctx, std::move(fields));
  // The planner writes the timestamps of such a caller itself and drops
  // the caller's own values.
  if (fields && stamps_for(schema, ctx)) {
    fields->erase("createdAt");
    fields->erase("updatedAt");
  }
  return fields;
}

bool rbac_allows_write(const schema::registry::Registry& registry, const schema::Schema& schema,
                       const permission::Context* ctx, permission::WriteAction action) {
  if (writes_archive_twin(registry, schema, ctx, action)) return false;
  return rbac::ensure_write(registry.policy(), schema.name, ctx, action).ok();
}

Result<Json> writable_data(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, Json data) {
  auto kept = permission::filter_writable_data(registry.policy().roleRules, schema, ctx, std::move(data));
  if (!kept || !writes_archive_twin(registry, schema, ctx, permission::WriteAction::Insert)) return kept;
  return permission::keep_writable_roots(std::move(kept).value(), [](std::string_view) { return false; });
}

namespace {

// What a write leaves in one field a grant's condition names.
struct Written {
  enum class Kind { Untouched, Value, Held, Unknown };
  Kind kind = Kind::Untouched;
  // Value: what the write leaves at `written_path` (the field itself, or
  // an object or array it lies in), never nullptr; Held: the value of the
  // condition the stored row met, which the write leaves alone.
  const Json* value = nullptr;
  // Value: the field's path below `value` ("" for the field itself), read
  // through objects and arrays as a filter reads it.
  std::string_view below = {};
};

std::string bound_refusal(const schema::Schema& schema, permission::WriteAction action, std::string_view field) {
  return fmt("ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于条件内文档：写入后字段 \"{}\" 不在任何授权条件内",
             {schema.name, rbac::write_action_name(action), field});
}

std::string unnamed_refusal(const schema::Schema& schema, permission::WriteAction action, std::string_view field) {
  return fmt("ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于条件内文档：授权条件对字段 \"{}\" 取值不一，数据须写明该字段",
             {schema.name, rbac::write_action_name(action), field});
}

bool declared_array(const schema::Schema& schema, std::string_view field) {
  auto it = schema.fields.find(field);
  return it != schema.fields.end() && it->second.type == "array";
}

// Whether `field` is a field's own name, or a path whose root is declared
// "object" or not declared at all.
bool path_in_object(const schema::Schema& schema, std::string_view field) {
  const std::string_view root = types::root_segment(field);
  if (root.size() == field.size()) return true;
  auto it = schema.fields.find(root);
  return it == schema.fields.end() || it->second.type == "object";
}

// Whether what a write leaves in `field` meets a condition's `wanted` as
// every executor's filter reads the row afterwards: a value the path reaches
// through objects and arrays, or an element of an array it reaches, equal to
// `wanted` (a null: a stored null), numbers by value (a text column holds no
// array a filter would look into).
bool meets(const schema::Schema& schema, std::string_view field, const Written& w, const Json& wanted) {
  if (w.kind == Written::Kind::Held) return rbac::values_equal(*w.value, wanted);
  // A path below a field of another declared type than "object" ("tags.k"
  // through an array) is one no read may filter on: no row meets it.
  if (!path_in_object(schema, field)) return false;
  if (w.kind != Written::Kind::Value) return false;
  return rbac::path_meets(*w.value, w.below, wanted);
}

// Puts `value` at a dotted path, making the objects on the way; false when
// something other than an object stands on the way.
bool put_at(Json& doc, std::string_view path, const Json& value) {
  Json* at = &doc;
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!at->is_object()) return false;
    if (dot == std::string_view::npos) {
      (*at)[key] = value;
      return true;
    }
    Json& next = (*at)[key];
    if (next.is_null()) next = Json::object();
    at = &next;
    start = dot + 1;
  }
}

// Whether the row a write leaves meets one of the conditions, each field read
// by `written`; the first field that fails the first condition, or "".
template <typename Lookup>
std::string_view unmet_field(const schema::Schema& schema, const rbac::WrittenRowBound& bound, Lookup written) {
  std::string_view first;
  for (const Json* condition : bound.conditions) {
    bool met = true;
    for (auto it = condition->begin(); it != condition->end() && met; ++it) {
      met = meets(schema, it.key(), written(it.key()), it.value());
      if (!met && first.empty()) first = it.key();
    }
    if (met) return {};
  }
  return first;
}

// Seeds, through `put`, each field of the bound's conditions that `written`
// leaves untouched with the value the conditions agree on (condition_seed);
// refused naming the field they disagree on, or one `put` cannot take.
template <typename Lookup, typename Put>
Status seed_agreed(const schema::Schema& schema, permission::WriteAction action, const rbac::WrittenRowBound& bound,
                   Lookup written, Put put) {
  for (const Json* condition : bound.conditions) {
    for (auto it = condition->begin(); it != condition->end(); ++it) {
      if (written(it.key()).kind != Written::Kind::Untouched) continue;
      const Json* agreed = bound.agreed(it.key());
      if (agreed == nullptr) return fail(unnamed_refusal(schema, action, it.key()));
      if (!put(it.key(), condition_seed(schema, it.key(), *agreed))) {
        return fail(bound_refusal(schema, action, it.key()));
      }
    }
  }
  return ok_status();
}

// Whether a new document gives an object on the way to `field` another
// value ({"meta": null} or {"meta": 5} for "meta.desk"): that is written, as
// {"team": null} is, and no grant's value may be put in its place.
bool written_over(const Json& doc, std::string_view field) {
  const Json* at = &doc;
  for (std::size_t start = 0;;) {
    const std::size_t dot = field.find('.', start);
    if (dot == std::string_view::npos) return false;
    at = member(*at, field.substr(start, dot - start));
    if (at == nullptr) return false;
    if (!at->is_object()) return true;
    start = dot + 1;
  }
}

// What the operators of an update document leave in `field`: untouched, the
// value "$set" (or, with `on_insert`, "$setOnInsert") gives it or the object
// it lies in, or unknown (any other operator, a path inside it, two writes,
// a path that reaches it through array elements: "meta.0.desk", "meta.1" and
// "meta.$.desk" for "meta.desk", whose stored array a filter reads element
// by element, so that what is left there depends on the other elements).
Written written_by(const Json& update, std::string_view field, bool on_insert) {
  Written out;
  for (const auto& [op, fields] : update.items()) {
    if (!fields.is_object() || (op == "$setOnInsert" && !on_insert)) continue;
    const bool sets = op == "$set" || op == "$setOnInsert";
    for (const auto& [path, value] : fields.items()) {
      const bool into = op == "$rename" && value.is_string() &&
                        path_reach::reach_through_elements(value.get_ref<const std::string&>(), field);
      const bool direct = types::paths_overlap(path, field);
      if (!into && !direct && !path_reach::reach_through_elements(path, field)) continue;
      if (out.kind != Written::Kind::Untouched || !sets || !direct || path.size() > field.size()) {
        return {Written::Kind::Unknown, nullptr};
      }
      // A whole object written over "meta.team" leaves what it holds there.
      out = {Written::Kind::Value, &value, path.size() == field.size() ? "" : field.substr(path.size() + 1)};
    }
  }
  return out;
}

}  // namespace

Json condition_seed(const schema::Schema& schema, std::string_view field, const Json& wanted) {
  if (wanted.is_null() || !declared_array(schema, field)) return wanted;
  return Json::array({wanted});
}

bool put_seed(Json& on_insert, std::string_view field, const Json& value) {
  if (!on_insert.is_object()) on_insert = Json::object();
  return put_at(on_insert, field, value);
}

Status bound_new_row(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const permission::Context* ctx, permission::WriteAction action, Json& doc) {
  auto bound = rbac::written_row_bound(registry.policy(), schema.name, ctx, action);
  if (!bound || !doc.is_object()) return ok_status();
  // A field the data reaches nowhere is left out, and seeded.
  auto written = [&doc](std::string_view field) {
    bool reached = false;
    path_reach::each_value(doc, field, [&reached](const Json&) { reached = true; });
    return reached || written_over(doc, field) ? Written{Written::Kind::Value, &doc, field} : Written{};
  };
  auto seeded = seed_agreed(schema, action, *bound, written,
                            [&doc](std::string_view field, const Json& value) { return put_at(doc, field, value); });
  if (!seeded) return seeded;
  if (auto field = unmet_field(schema, *bound, written); !field.empty()) {
    return fail(bound_refusal(schema, action, field));
  }
  return ok_status();
}

Status bound_upserted_row(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx,
                          const std::vector<std::pair<std::string_view, const Json*>>& seeds, Json& update) {
  constexpr auto kInsert = permission::WriteAction::Insert;
  auto bound = rbac::written_row_bound(registry.policy(), schema.name, ctx, kInsert);
  if (!bound || !update.is_object()) return ok_status();
  // A field the condition seeds and the update writes again with another
  // value names two rows, one the caller asked for and one it stores: a
  // bounded caller is held to one of them.
  std::string_view conflict;
  auto written = [&](std::string_view field) {
    Written out = written_by(update, field, true);
    for (const auto& [key, value] : seeds) {
      if (!path_reach::reach_through_elements(key, field)) continue;
      if (key != field || out.kind == Written::Kind::Unknown) return Written{Written::Kind::Unknown, nullptr};
      const Json* left = out.kind != Written::Kind::Value ? nullptr
                         : out.below.empty()                ? out.value
                                                            : member_at_path(*out.value, out.below);
      if (out.kind == Written::Kind::Value && (left == nullptr || !rbac::json_equal(*left, *value))) {
        if (conflict.empty()) conflict = field;
        return Written{Written::Kind::Unknown, nullptr};
      }
      out = {Written::Kind::Value, value};
    }
    return out;
  };
  auto seeded = seed_agreed(schema, kInsert, *bound, written, [&update](std::string_view field, const Json& value) {
    // A path seeded as the object it lies in would meet another write of
    // that object on a document store.
    const std::string_view root = types::root_segment(field);
    if (root.size() != field.size()) {
      for (const auto& [op, fields] : update.items()) {
        if (!fields.is_object()) continue;
        for (const auto& item : fields.items()) {
          const bool own_seed = op == "$setOnInsert" && item.key() == root && item.value().is_object();
          if (types::root_segment(item.key()) == root && !own_seed) return false;
        }
      }
    }
    return put_seed(update["$setOnInsert"], field, value);
  });
  if (!seeded) return seeded;
  if (auto field = unmet_field(schema, *bound, written); !field.empty()) {
    return fail(bound_refusal(schema, kInsert, field));
  }
  if (!conflict.empty()) return fail(bound_refusal(schema, kInsert, conflict));
  return ok_status();
}

namespace {

// A grant condition's scalar as text two values rbac::values_equal holds
// equal share, length-prefixed so that texts of several values never run
// together: a double that holds an integer reads as that integer (-0.0 as
// 0). Finite numbers only, which is all a condition here holds.
void append_scalar(std::string& out, const Json& value) {
  std::string text;
  char tag = 'x';
  switch (value.type()) {
    case Json::value_t::null: tag = 'n'; break;
    case Json::value_t::boolean: tag = value.get<bool>() ? 't' : 'f'; break;
    case Json::value_t::number_integer: tag = 'i', text = std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: tag = 'i', text = std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::trunc(d) == d && d >= -kTwo63 && d < 2 * kTwo63) {
        tag = 'i';
        text = d < 0 ? std::to_string(static_cast<std::int64_t>(d)) : std::to_string(static_cast<std::uint64_t>(d));
      } else {
        tag = 'd', text = value.dump();
      }
      break;
    }
    case Json::value_t::string: tag = 's', text = value.get_ref<const std::string&>(); break;
    default: text = value.dump(); break;
  }
  out += tag;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void append_pair(std::string& out, std::string_view key, const Json& value) {
  out += std::to_string(key.size());
  out += ':';
  out += key;
  append_scalar(out, value);
}

// The first field of the bound's conditions an update writes, the one a
// refusal names: left alone, the row kept the condition it met.
std::string_view first_touched(const rbac::WrittenRowBound& bound,
                               const std::unordered_map<std::string_view, Written>& touched) {
  for (const Json* condition : bound.conditions) {
    for (auto it = condition->begin(); it != condition->end(); ++it) {
      if (touched.contains(it.key())) return it.key();
    }
  }
  return {};
}

// A row a condition reaches is checked against every other condition: past
// this many fields the update leaves alone, a condition's subsets are not
// listed one by one, and the conditions are compared in turn instead.
constexpr std::size_t kListedSubsetFields = 6;

}  // namespace

Status check_updated_rows(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx, const Json& update) {
  constexpr auto kUpdate = permission::WriteAction::Update;
  auto bound = rbac::written_row_bound(registry.policy(), schema.name, ctx, kUpdate);
  if (!bound || !update.is_object()) return ok_status();
  // What the update leaves in the condition fields it writes, each asked once.
  std::unordered_map<std::string_view, Written> touched;
  for (const auto& [field, agreed] : bound->agreement) {
    Written w = written_by(update, field, false);
    if (w.kind != Written::Kind::Untouched) touched.emplace(field, w);
  }
  // Untouched, every condition field keeps what the stored row met.
  if (touched.empty()) return ok_status();

  // The stored row met some condition `before`; after the update its
  // condition fields are what the update writes, or what `before` held.
  auto met_from = [&](const Json& before) {
    auto written = [&](std::string_view field) {
      auto w = touched.find(field);
      if (w != touched.end()) return w->second;
      auto held = before.find(field);
      return held == before.end() ? Written{Written::Kind::Unknown, nullptr} : Written{Written::Kind::Held, &*held};
    };
    return unmet_field(schema, *bound, written).empty();
  };
  // That asked of each condition in turn costs the conditions squared; the
  // same answer, found by text below, needs every value of a condition to
  // be one that equals itself.
  const bool by_text = std::all_of(bound->conditions.begin(), bound->conditions.end(), [](const Json* condition) {
    return std::all_of(condition->begin(), condition->end(),
                       [](const Json& value) { return !value.is_number_float() || std::isfinite(value.get<double>()); });
  });
  if (!by_text) {
    for (const Json* before : bound->conditions) {
      if (!met_from(*before)) return fail(bound_refusal(schema, kUpdate, first_touched(*bound, touched)));
    }
    return ok_status();
  }
  // The conditions the update's writes agree with: a row meets one of them
  // after the update when it held that condition's other fields before.
  auto agrees = [&](const Json& condition) {
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      auto w = touched.find(it.key());
      if (w != touched.end() && !meets(schema, it.key(), w->second, it.value())) return false;
    }
    return true;
  };
  std::vector<const Json*> agreeing;
  std::unordered_set<std::string> others;  // each agreeing condition's other fields, as text
  bool any_row = false;                    // an agreeing condition has no other field
  for (const Json* condition : bound->conditions) {
    if (!agrees(*condition)) continue;
    agreeing.push_back(condition);
    std::string text;
    for (auto it = condition->begin(); it != condition->end(); ++it) {
      if (!touched.contains(it.key())) append_pair(text, it.key(), it.value());
    }
    any_row = any_row || text.empty();
    others.insert(std::move(text));
  }
  auto holds_one = [&](const Json& before) {
    std::vector<std::pair<std::string_view, const Json*>> kept;
    for (auto it = before.begin(); it != before.end(); ++it) {
      if (!touched.contains(it.key())) kept.emplace_back(it.key(), &*it);
    }
    if (kept.size() <= kListedSubsetFields) {
      for (std::size_t mask = 1; mask < (std::size_t{1} << kept.size()); ++mask) {
        std::string text;
        for (std::size_t i = 0; i < kept.size(); ++i) {
          if ((mask & (std::size_t{1} << i)) != 0) append_pair(text, kept[i].first, *kept[i].second);
        }
        if (others.contains(text)) return true;
      }
      return false;
    }
    return std::any_of(agreeing.begin(), agreeing.end(), [&](const Json* condition) {
      for (auto it = condition->begin(); it != condition->end(); ++it) {
        if (touched.contains(it.key())) continue;
        auto held = before.find(it.key());
        if (held == before.end() || !rbac::values_equal(*held, it.value())) return false;
      }
      return true;
    });
  };
  for (const Json* before : bound->conditions) {
    if (agrees(*before) || any_row || holds_one(*before)) continue;
    return fail(bound_refusal(schema, kUpdate, first_touched(*bound, touched)));
  }
  return ok_status();
}

}  // namespace orvane::command::write
