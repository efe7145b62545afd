// Grouping specification, its read rights, and the accumulator expressions.
#include "pipeline/group.hpp"

#include <algorithm>
#include <unordered_set>

#include "command/t2q.hpp"
#include "rbac.hpp"
#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::pipeline::group {

namespace {

// This message prefix starts every read-rights refusal in the file.
constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";

// This returns the text before the first '.', or the whole key when there is no dot: "a.b.c" →
// "a", "a" → "a".
std::string_view head_of(std::string_view key) { return key.substr(0, key.find('.')); }

// The result points into the schema's map and is nullptr when the name is undeclared.
const schema::FieldDef* field_of(const schema::Schema& schema, std::string_view name) {
  auto it = schema.fields.find(name);
  return it == schema.fields.end() ? nullptr : &it->second;
}

const schema::RelationDef* relation_of(const schema::Schema& schema, std::string_view name) {
  auto it = schema.relations.find(name);
  return it == schema.relations.end() ? nullptr : &it->second;
}

// A grouping key reaching into a "one" relation: the segment after the
// relation must be a field of the related model. An unregistered model has
// no fields, so the key fails the same way.
Status check_relation_key(const std::string& key, std::string_view head, const schema::RelationDef& rel,
                          const Registry& registry) {
  // A "many" relation is refused before anything else. The key must continue after "head.", since
  // `rest` starts past the dot.
  if (rel.type != "one") {
    return fail(fmt("$group 的 by 键 \"{}\" 走 many 关系 \"{}\"（会扇出行数破坏聚合语义；仅支持 one 关系路径）",
                    {key, head}));
  }
  // Only the first segment after the relation is checked: "owner.name.first" gives rest
  // "name.first" and checks "name". A failed registry lookup is reported as the same out-of-schema
  // error.
  std::string_view rest = std::string_view(key).substr(head.size() + 1);
  const std::string_view segment = head_of(rest);
  auto entry = registry.get_entry(rel.model);
  if (!entry || field_of(entry.value()->schema, segment) == nullptr) {
    return fail(fmt("$group 的 by 键 \"{}\" 引用了关系 \"{}\" 的 schema 外字段 \"{}\"", {key, head, segment}));
  }
  return ok_status();
}

// The checks run in this order: a key equal to a relation name, a dotted key through a relation,
// an undeclared head field, an array field, then an object field. A dotted object path returns
// forbid_t2q's result, and a bare object name fails.
Status check_by_key(const std::string& key, const schema::Schema& schema, const Registry& registry) {
  if (relation_of(schema, key) != nullptr) {
    return fail(fmt("$group 的 by 键 \"{}\" 是关系名（分组键仅支持标量域，不支持关系字段）", {key}));
  }
  const bool dotted = key.find('.') != std::string::npos;
  const std::string_view head = head_of(key);
  if (dotted) {
    if (const auto* rel = relation_of(schema, head)) return check_relation_key(key, head, *rel, registry);
  }
  const auto* field = field_of(schema, head);
  if (field == nullptr) return fail(fmt("$group 的 by 键 \"{}\" 引用了 schema 外字段 \"{}\"", {key, head}));
  if (field->type == "array") return fail(fmt("$group 的 by 键 \"{}\" 是数组字段（分组键仅支持标量域）", {key}));
  if (field->type == "object") {
    if (dotted) return command::forbid_t2q(registry, "$group.by object 点号路径");
    return fail(fmt("$group 的 by 键 \"{}\" 是对象字段（须用点号路径指明子字段，如 \"{}.<子字段>\")", {key, key}));
  }
  return ok_status();
}

Result<std::vector<std::string>> parse_by(const Json* by, const schema::Schema& schema, const Registry& registry) {
  std::vector<std::string> keys;
  // A missing or null "by" gives no keys. With an agg, that makes one group over every document.
  if (by == nullptr || by->is_null()) return keys;
  if (!by->is_array()) return fail("$group.by 必须是字段名数组（省略 / [] = 全表单组）");
  // The views point into the strings of `by`, which outlive the loop. A duplicate is reported only
  // after the key itself passes its checks.
  std::unordered_set<std::string_view> seen;
  for (const auto& element : *by) {
    if (!element.is_string()) return fail("$group.by 的元素必须是字段名字符串");
    const auto& key = element.get_ref<const std::string&>();
    if (auto s = check_by_key(key, schema, registry); !s) return std::move(s).failure();
    if (!seen.insert(key).second) return fail(fmt("$group.by 存在重复键 \"{}\"", {key}));
    keys.push_back(key);
  }
  return keys;
}

// "_id" would replace the grouping expression and clash with the projection's
// "_id"; a leading "$" or a "." is no output field name a store accepts.
bool is_valid_alias(const std::string& alias) {
  // front() requires a non-empty alias, and parse refuses the empty alias before calling this.
  return alias != "_id" && alias.front() != '$' && alias.find('.') == std::string::npos;
}

// {"$sum": "price"} gives AggDef{"$sum", "price"} and {"$count": "*"} gives AggDef{"$count",
// none}. Any other operand must be a declared, undotted, non-relation scalar field.
Result<AggDef> parse_agg_def(const std::string& alias, const Json& def, const schema::Schema& schema) {
  if (!def.is_object()) return fail(fmt("$group.agg \"{}\" 的定义必须是对象", {alias}));
  if (def.size() != 1) return fail(fmt("$group.agg \"{}\" 必须恰有一个算子键", {alias}));
  const std::string& op = def.begin().key();
  if (op != "$count" && op != "$sum" && op != "$avg" && op != "$min" && op != "$max") {
    return fail(fmt("$group.agg \"{}\" 的算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {alias, op}));
  }
  const Json& operand = def.begin().value();
  if (!operand.is_string()) return fail(fmt("$group.agg \"{}\"（{}）必须带标量字段名（$count 可用 \"*\"）", {alias, op}));
  const auto& field = operand.get_ref<const std::string&>();
  if (op == "$count" && field == "*") return AggDef{op, std::nullopt};
  if (relation_of(schema, field) != nullptr) {
    return fail(fmt("$group 的 agg \"{}\"（{}）引用了关系 \"{}\"（仅支持标量字段）", {alias, op, field}));
  }
  if (field.find('.') != std::string::npos) {
    return fail(fmt("$group 的 agg \"{}\"（{}）字段 \"{}\" 不可为点号路径（仅支持标量字段）", {alias, op, field}));
  }
  const auto* declared = field_of(schema, field);
  if (declared == nullptr) return fail(fmt("$group 的 agg \"{}\"（{}）引用了 schema 外字段 \"{}\"", {alias, op, field}));
  if (declared->type == "array" || declared->type == "object") {
    return fail(fmt("$group 的 agg \"{}\"（{}）字段 \"{}\" 必须是标量字段", {alias, op, field}));
  }
  // A document store skips texts and booleans (a sum of 0, no mean); the SQL
  // engines cast them ("42" sums to 42, true to 1) or fail.
  const schema::ScalarKind kind = schema::scalar_kind(declared->type);
  // Only $sum and $avg check the kind, so $count, $min and $max still accept text and boolean
  // fields.
  if ((op == "$sum" || op == "$avg") && (kind == schema::ScalarKind::String || kind == schema::ScalarKind::Bool)) {
    return fail(fmt("$group 的 agg \"{}\"（{}）字段 \"{}\" 声明为 {}（非数值）：只有数值字段可以求和或求平均",
                    {alias, op, field, declared->type}));
  }
  return AggDef{op, field};
}

// The path must pass both the role rules and the rbac overlay.
bool fields_readable(const schema::Schema& schema, const Registry& registry, const Context* ctx,
                     std::string_view path) {
  const auto& policy = registry.policy();
  return permission::is_field_readable(policy.roleRules, schema, ctx, path) &&
         rbac::is_field_readable_overlay(policy, schema, ctx, path);
}

// A key through a relation reads the related model: the relation, the model
// and the field below it must all be readable, as for a selected relation.
Status check_relation_key_access(const std::string& key, const schema::Schema& schema, const Registry& registry,
                                 const Context* ctx) {
  const std::string_view head = head_of(key);
  const auto* rel = relation_of(schema, head);
  // A dotted key whose head is no relation (an object path) has nothing more to check here.
  if (rel == nullptr) return ok_status();
  const auto& rules = registry.policy().roleRules;
  if (!permission::is_relation_readable(rules, schema, ctx, head)) return fail(std::string(kNoAccess));
  auto entry = registry.get_entry(rel->model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& related = entry.value()->schema;
  // The related model's read rule is evaluated with CreatorCheck::assume, then the rbac read check
  // runs on the related model's name.
  if (!permission::evaluate(rules, ctx, related.read, permission::CreatorCheck::assume())) {
    return fail(std::string(kNoAccess));
  }
  if (auto s = rbac::ensure_read(registry.policy(), related.name, ctx); !s) return s;
  const std::string_view rest = std::string_view(key).substr(head.size() + 1);
  // The foreign field holds the local values, hidden where the local field is.
  const std::string_view hidden =
      rbac::hidden_join_field(registry.policy(), schema, ctx, rel->localField, rel->foreignField, {});
  // The path below the relation must be readable in the related model and must not reach the
  // hidden join field worked out above.
  if (!fields_readable(related, registry, ctx, rest) || rbac::reaches_hidden_join(related, rest, hidden)) {
    return fail(std::string(kNoAccess));
  }
  return ok_status();
}

}  // namespace

GroupSpec::GroupSpec(std::vector<std::string> keys, std::vector<std::pair<std::string, AggDef>> aggs)
    : by(std::move(keys)), agg(std::move(aggs)) {
  // The indexes are built from this object's own `by` and `agg`. The copy constructor and
  // assignment rebuild them rather than copying them.
  index();
}

GroupSpec::GroupSpec(const GroupSpec& other) : by(other.by), agg(other.agg) { index(); }

GroupSpec& GroupSpec::operator=(const GroupSpec& other) {
  if (this != &other) {
    by = other.by;
    agg = other.agg;
    index();
  }
  return *this;
}

// Positions are mapped by name. emplace keeps the first position if a name repeats, though
// parse_by refuses duplicate keys and JSON members give unique aliases.
void GroupSpec::index() {
  by_at_.clear();
  alias_at_.clear();
  by_at_.reserve(by.size());
  alias_at_.reserve(agg.size());
  for (std::size_t i = 0; i < by.size(); ++i) by_at_.emplace(by[i], i);
  for (std::size_t i = 0; i < agg.size(); ++i) alias_at_.emplace(agg[i].first, i);
}

// This gives the alias's position in `agg`, or none when no such alias exists.
std::optional<std::size_t> GroupSpec::alias_at(std::string_view alias) const {
  auto it = alias_at_.find(alias);
  if (it == alias_at_.end()) return std::nullopt;
  return it->second;
}

Result<GroupSpec> parse(const Json& value, const schema::Schema& schema, const Registry& registry) {
  if (!value.is_object()) return fail("$group 参数必须是对象 { by, agg }");
  auto by = parse_by(member(value, "by"), schema, registry);
  if (!by) return std::move(by).failure();
  std::vector<std::string> keys = std::move(by).value();

  std::vector<std::pair<std::string, AggDef>> aggs;
  const Json* agg = member(value, "agg");
  if (agg != nullptr && !agg->is_null()) {
    if (!agg->is_object()) return fail("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
    // The output places a key "a.b" inside "a", where an alias "a" would be.
    std::unordered_set<std::string_view> heads;
    for (const std::string& key : keys) heads.insert(head_of(key));
    aggs.reserve(agg->size());
    // An object's members come in ascending key order, the order `agg` keeps.
    for (const auto& [alias, def] : agg->items()) {
      // The empty alias is refused before is_valid_alias, which reads its first character.
      if (alias.empty()) return fail("$group.agg 的别名不能为空");
      if (!is_valid_alias(alias)) {
        return fail(fmt("$group.agg 别名 \"{}\" 非法（不可为 _id、不可以 $ 开头、不可含 .）", {alias}));
      }
      if (heads.contains(alias)) return fail(fmt("$group.agg 别名 \"{}\" 与 by 键冲突", {alias}));
      auto parsed = parse_agg_def(alias, def, schema);
      if (!parsed) return std::move(parsed).failure();
      aggs.emplace_back(alias, std::move(parsed).value());
    }
  }
  // Either part alone is enough, but {} or {"by": []} with no agg fails.
  if (keys.empty() && aggs.empty()) return fail("$group 至少需要 by 键或 agg 别名之一");
  return GroupSpec(std::move(keys), std::move(aggs));
}

namespace {

// A key through a relation the schema rules let the context read, whose
// name the grants' `readFields` leave out: the grouping reads the relation
// as a field of the model, so the name belongs in `readFields`.
std::string key_refusal(const schema::Schema& schema, const Registry& registry, const Context* ctx,
                        std::string_view key) {
  // The detailed message is given only for a dotted key through a relation where the role rules
  // allow both the relation and the full path. In that case the refusal came from the rbac
  // overlay.
  const std::string_view head = head_of(key);
  const auto& policy = registry.policy();
  if (head.size() < key.size() && relation_of(schema, head) != nullptr &&
      permission::is_relation_readable(policy.roleRules, schema, ctx, head) &&
      permission::is_field_readable(policy.roleRules, schema, ctx, key)) {
    return fmt("{}：分组键 \"{}\" 经过关系 \"{}\"，而授权的 readFields 没有列出 \"{}\"（把关系名 \"{}\" 加入该角色读授权的 "
               "readFields）",
               {kNoAccess, key, head, head, head});
  }
  return std::string(kNoAccess);
}

}  // namespace

Status validate_read_permission(const Registry& registry, const schema::Schema& schema, const Context* ctx,
                                const GroupSpec& spec) {
  // Without a context, no read rights are checked.
  if (ctx == nullptr) return ok_status();
  for (const auto& key : spec.by) {
    if (!fields_readable(schema, registry, ctx, key)) return fail(key_refusal(schema, registry, ctx, key));
    // Each key is checked as a whole path on the root model, and dotted keys also get the relation
    // checks.
    if (key.find('.') != std::string::npos) {
      if (auto s = check_relation_key_access(key, schema, registry, ctx); !s) return s;
    }
  }
  for (const auto& [alias, def] : spec.agg) {
    // A "$count" of "*" has no field and needs no field right.
    if (def.field && !fields_readable(schema, registry, ctx, *def.field)) return fail(std::string(kNoAccess));
  }
  return ok_status();
}

Json acc_expr(const AggDef& def) {
  // With no field, each document adds 1, so the sum is the number of documents in the group.
  if (!def.field) return Json{{"$sum", 1}};
  const std::string ref = "$" + *def.field;
  if (def.op == "$count") {
    // Counts the documents where the field is present and not null.
    Json is_null = Json{{"$eq", Json::array({Json{{"$ifNull", Json::array({ref, nullptr})}}, nullptr})}};
    return Json{{"$sum", Json{{"$cond", Json::array({std::move(is_null), 0, 1})}}}};
  }
  // The other operators apply to the field reference, as in {"$avg": "$price"}.
  return Json{{def.op, ref}};
}

}  // namespace orvane::pipeline::group
