// Operations of the schema model: locations, roles, and the readers of field
// and computed-field declarations.
#include "schema/definition.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "naming/canonical.hpp"
#include "stack.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::schema {

namespace {

bool truthy_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && types::is_truthy(*v);
}

constexpr std::array<std::string_view, 4> kRoleNames = {"primary", "replica", "cache", "archive"};

constexpr std::array<std::string_view, 5> kAggOperators = {"$count", "$sum", "$avg", "$min", "$max"};

}  // namespace

// A declared field the planner could not write under its own name, or SQL
// not store, is refused: left to planning, an insert kept "a.b" without a
// context and dropped it with one, and an update read it as a path. A
// relation's name is a key of the documents too (its lookup's "as"), so it
// meets the same rules, and may not be "_id": the related documents would
// replace the document's identity where a lookup writes them, and be left
// out where SQL folds them beside it.
Status check_member_name(std::string_view model, const std::string& name, MemberKind kind) {
  const std::string_view what = kind == MemberKind::Field ? "字段名" : "关系名";
  if (name == "_id") {
    if (kind == MemberKind::Field) return ok_status();
    return fail(fmt("{} 的关系名 \"_id\"：关联文档会取代文档的 _id，无法作为关系名", {model_label(model)}));
  }
  if (name.find('\0') != std::string::npos) {
    return fail(fmt("{} 的{} {} 含 NUL 字符，无法作为字段或列名", {model_label(model), what, compact(Json(name))}));
  }
  if (name.find('.') != std::string::npos) {
    return fail(fmt("{} 的{} \"{}\" 含 \".\"：写入时会被当作嵌套路径，无法按该名写入（嵌套字段请在 object 字段的 fields 中声明）",
                    {model_label(model), what, name}));
  }
  if (name.starts_with('$')) {
    return fail(fmt("{} 的{} \"{}\" 以 \"$\" 开头：更新时会被当作操作符，无法按该名写入", {model_label(model), what, name}));
  }
  if (naming::canonical::names_presence_column(name)) {
    return fail(fmt("{} 的{} \"{}\" 落在保留的存在列 {} 上（列名不分大小写的引擎视其为同一列），SQL 无法存放该字段",
                    {model_label(model), what, name, naming::canonical::kPresenceColumn}));
  }
  if (naming::canonical::names_planner_key(name)) {
    return fail(fmt("{} 的{} \"{}\" 以规划器自用的前缀开头（关系谓词的查找 \"{}…\"、其嵌套查找与关系分页的行号 \"{}…\"，"
                    "不分大小写）：读写时会被当作它们",
                    {model_label(model), what, name, naming::canonical::kPredicateLookupPrefix,
                     naming::canonical::kRowNumberPrefix}));
  }
  if (kind == MemberKind::Relation) {
    if (name.empty()) return fail(fmt("{} 的关系名为空：无法作为文档的键", {model_label(model)}));
    return ok_status();
  }
  if (naming::canonical::physical_name(name).empty()) {
    return fail(fmt("{} 的字段名 \"{}\" 没有可用的物理列名（只含空白、分隔符或非 ASCII 字符），SQL 无法存放该字段",
                    {model_label(model), name}));
  }
  return ok_status();
}

namespace {

constexpr std::string_view kFieldKeys[] = {"default", "fields", "read", "required", "strategy", "type", "write"};
constexpr std::string_view kRuleKeys[] = {"read", "write"};
// How many letters a key may differ from a rule key and still be taken for it.
constexpr std::size_t kLookAlikeEdits = 2;

// The rule key `key` is taken for, or empty.
std::string_view rule_key_like(std::string_view key, const Json& value) {
  for (std::string_view rule : kRuleKeys) {
    if (ascii_iequals(key, rule)) return rule;
  }
  if (!value.is_array() && !value.is_string()) return {};
  for (std::string_view rule : kRuleKeys) {
    if (edits_within(key, rule, kLookAlikeEdits) <= kLookAlikeEdits) return rule;
  }
  return {};
}

// Refuses rules in nested field declarations, which no check reads: the
// nested field would be open to every caller of its top-level field.
Status check_nested_rules(std::string_view model, std::string_view top, const std::string& path, const Json& fields) {
  if (!fields.is_object()) return ok_status();
  if (stack::exhausted()) return stack::exhausted_failure();
  for (const auto& [name, decl] : fields.items()) {
    if (!decl.is_object()) continue;
    const std::string here = path + "." + name;
    for (const auto& [key, value] : decl.items()) {
      if (value.is_null()) continue;
      const bool rule = key == "read" || key == "write";
      if (!rule && rule_key_like(key, value).empty()) continue;
      return fail(fmt("{} 字段 \"{}\" 的嵌套声明含规则键 \"{}\"：嵌套字段上的规则不会生效，它对能读写 \"{}\" 的每个调用方开放"
                      "（拒绝；请把规则写在顶层字段 \"{}\" 上，或把它声明为顶层字段）",
                      {model_label(model), here, key, top, top}));
    }
    if (const Json* nested = member(decl, "fields"); nested != nullptr) {
      if (auto st = check_nested_rules(model, top, here, *nested); !st) return st;
    }
  }
  return ok_status();
}

Result<FieldDef> read_field_object(std::string_view model, const std::string& name, const Json& decl) {
  FieldDef def;
  const RuleOwner owner{model, "字段", name};
  if (auto st = check_rule_look_alikes(decl, owner, kFieldKeys); !st) return std::move(st).failure();
  if (const Json* t = member(decl, "type"); t != nullptr && t->is_string()) {
    def.type = t->get<std::string>();
  }
  if (const Json* r = member(decl, "required"); r != nullptr && r->is_boolean()) {
    def.required = r->get<bool>();
  }
  // A declared null default stays a default (of value null): callers tell it
  // apart from a field that declares no default at all.
  if (const Json* d = member(decl, "default"); d != nullptr) def.default_ = *d;
  auto read = read_rule(member(decl, "read"), owner, "read");
  if (!read) return std::move(read).failure();
  // An empty list reads as no rule, not as "nobody": a host writing it for a
  // write-only field would leave the field readable by every caller.
  if (read.value() && read.value()->empty()) {
    return fail(fmt("{} 的 read 规则是空列表：空列表与不写 read 一样随模型放行，并不表示「无人可读」"
                    "（拒绝；删去 read 表示能读模型者皆可读，只许内部调用读取请列出一个无人持有的角色，"
                    "或列出可读的角色，如 [\"admin\"]）",
                    {owner.label()}));
  }
  def.read = std::move(read).value();
  auto write = read_rule(member(decl, "write"), owner, "write");
  if (!write) return std::move(write).failure();
  def.write = std::move(write).value();
  if (const Json* f = member(decl, "fields"); f != nullptr && types::is_truthy(*f)) {
    if (auto st = check_nested_rules(model, name, name, *f); !st) return std::move(st).failure();
    def.fields = *f;
  }
  if (const Json* s = member(decl, "strategy"); s != nullptr && s->is_string()) {
    const auto& text = s->get_ref<const std::string&>();
    if (text != "autoincrement") {
      return fail(fmt("字段 {} 的 strategy \"{}\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）",
                      {name, text}));
    }
    // Taken on any field; only the strategy of `_id` is ever read.
    def.strategy = text;
  }
  return def;
}

// Checks a truthy "agg" value of the computed field `name`; success means the
// value can be kept as the relation aggregate.
Status check_agg(const std::string& name, const Json& agg, const RelationMap& relations) {
  if (!agg.is_object()) {
    return fail(fmt("计算列 \"{}\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}", {name}));
  }
  if (agg.size() != 1) {
    return fail(fmt("计算列 \"{}\" 的 agg 必须且只能声明一个算子键", {name}));
  }
  const auto entry = agg.begin();
  const std::string& op = entry.key();
  const Json& path_value = entry.value();
  if (std::find(kAggOperators.begin(), kAggOperators.end(), op) == kAggOperators.end()) {
    return fail(fmt("计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {name, op}));
  }
  if (!path_value.is_string() || path_value.get_ref<const std::string&>().empty() ||
      path_value.get_ref<const std::string&>() == "*") {
    return fail(fmt(
        "计算列 \"{}\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）",
        {name}));
  }
  std::string_view path = path_value.get_ref<const std::string&>();
  const auto dot = path.find('.');
  const std::string_view relation = path.substr(0, dot);
  if (relations.find(relation) == relations.end()) {
    return fail(fmt("计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义", {name, relation}));
  }
  const bool has_field = dot != std::string_view::npos;
  if (has_field) {
    const std::string_view field = path.substr(dot + 1);
    if (field.empty() || field.find('.') != std::string_view::npos) {
      return fail(fmt(
          "计算列 \"{}\" 的 agg 关系路径 \"{}\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）",
          {name, path}));
    }
  }
  if (op == "$count") {
    if (has_field) {
      return fail(fmt(
          "计算列 \"{}\" 的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5", {name}));
    }
  } else if (!has_field) {
    return fail(fmt("计算列 \"{}\" 的 agg 算子 {} 必须引用关系字段（如 \"lessons.duration\"）",
                    {name, op}));
  }
  return ok_status();
}

// A dotted entry names a path in a field: "owner.email" through the relation
// `owner` would be injected as a field path, which a lookup's result never
// holds, so every read would hand back the relation emptied. A relation's
// fields are named in the selection form ("owner { email }").
Status check_depends(const RuleOwner& owner, const std::vector<std::string>& depends, const RelationMap& relations) {
  for (const std::string& entry : depends) {
    const std::string_view text = trim_unicode_space(entry);
    if (text.find('{') != std::string_view::npos) continue;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view root = text.substr(0, dot);
    if (relations.find(root) == relations.end()) continue;
    return fail(fmt("{} 的 depends \"{}\" 经过关系 \"{}\"：点号路径只取字段，不进入关系"
                    "（拒绝；关系的字段请写作 \"{} { {} }\"）",
                    {owner.label(), text, root, root, text.substr(dot + 1)}));
  }
  return ok_status();
}

Result<ComputeDef> read_compute(std::string_view model, const std::string& name, const Json& decl,
                                const RelationMap& relations) {
  ComputeDef def;
  if (!decl.is_object()) return def;
  if (auto st = check_rule_look_alikes(decl, RuleOwner{model, "计算列", name}, kComputeKeys); !st) {
    return std::move(st).failure();
  }
  def.fn = truthy_member(decl, "fn");
  def.asyncFn = truthy_member(decl, "asyncFn");
  if (const Json* agg = member(decl, "agg"); agg != nullptr && types::is_truthy(*agg)) {
    // The combination is refused before the form: a field that declares both
    // is wrong whatever its aggregate looks like.
    if (def.fn || def.asyncFn) {
      return fail(fmt("计算列 \"{}\" 不能同时声明 agg 与 fn/asyncFn（二选一）", {name}));
    }
    if (auto st = check_agg(name, *agg, relations); !st.ok()) return std::move(st).failure();
    def.agg = *agg;
  }
  if (const std::string* t = non_empty_text(decl, "type")) def.type = *t;
  if (const std::string* f = non_empty_text(decl, "fnRef")) def.fnRef = *f;
  if (auto depends = read_rule_list(member(decl, "depends"))) def.depends = std::move(*depends);
  if (auto st = check_depends(RuleOwner{model, "计算列", name}, def.depends, relations); !st) {
    return std::move(st).failure();
  }
  auto read = read_rule(member(decl, "read"), RuleOwner{model, "计算列", name}, "read");
  if (!read) return std::move(read).failure();
  def.read = std::move(read).value();
  return def;
}

}  // namespace

Result<Role> parse_role(std::string_view text) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == text) return static_cast<Role>(i);
  }
  return fail(fmt("未知链路角色: {}（仅 primary/replica/cache/archive）", {text}));
}

std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

bool Location::slice_contains(const std::vector<Location>& list) const {
  return std::find(list.begin(), list.end(), *this) != list.end();
}

Location Schema::location() const {
  Location loc;
  if (source) loc.source = *source;
  loc.database = database;
  loc.schema = schema;
  return loc;
}

const ComputeDef* Schema::compute(std::string_view key) const {
  auto it = std::lower_bound(computes.begin(), computes.end(), key,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != computes.end() && it->first == key ? &it->second : nullptr;
}

bool Schema::id_is_autoincrement() const {
  auto it = fields.find("_id");
  return it != fields.end() && it->second.strategy == "autoincrement";
}

RuleList read_rule_list(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> roles;
  roles.reserve(value->size());
  for (const auto& el : *value) {
    if (el.is_string()) roles.push_back(el.get<std::string>());
  }
  return roles;
}

std::string model_label(std::string_view model) { return fmt("schema \"{}\"", {model}); }

Status check_rule_look_alikes(const Json& decl, const RuleOwner& owner, std::span<const std::string_view> known) {
  if (!decl.is_object()) return ok_status();
  for (const auto& [key, value] : decl.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string_view rule = rule_key_like(key, value);
    if (rule.empty()) continue;
    return fail(fmt("{} 的键 \"{}\" 像是规则键 \"{}\" 的误写：它会被当作未知键忽略，规则不生效"
                    "（拒绝；规则请写作 \"{}\"，其他用途请换一个名字）",
                    {owner.label(), key, rule, rule}));
  }
  return ok_status();
}

std::string RuleOwner::label() const {
  if (kind.empty()) return model_label(model);
  return fmt("{} {} \"{}\"", {model_label(model), kind, name});
}

Result<RuleList> read_rule(const Json* value, const RuleOwner& owner, std::string_view key) {
  if (value == nullptr || value->is_null()) return RuleList();
  if (!value->is_array()) {
    return fail(fmt("{} 的 {} 规则必须是角色名数组（如 [\"admin\"]），实际 {}", {owner.label(), key, compact(*value)}));
  }
  std::vector<std::string> roles;
  roles.reserve(value->size());
  for (const auto& el : *value) {
    if (!el.is_string()) {
      return fail(fmt("{} 的 {} 规则只能列角色名字符串，实际含 {}", {owner.label(), key, compact(el)}));
    }
    roles.push_back(el.get<std::string>());
  }
  return RuleList(std::move(roles));
}

FieldMap::FieldMap(const FieldMap& other) : map_(other.map_), columns_indexed_(other.columns_indexed_) { reindex(); }

// The slots hold the nodes' places, which a move keeps.
FieldMap::FieldMap(FieldMap&& other) noexcept
    : map_(std::move(other.map_)),
      by_name_(std::move(other.by_name_)),
      by_column_(std::move(other.by_column_)),
      columns_indexed_(other.columns_indexed_) {
  other.map_.clear();
  other.by_name_.clear();
  other.by_column_.clear();
  other.columns_indexed_ = false;
}

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this != &other) {
    map_ = other.map_;
    columns_indexed_ = other.columns_indexed_;
    reindex();
  }
  return *this;
}

FieldMap& FieldMap::operator=(FieldMap&& other) noexcept {
  if (this != &other) {
    map_ = std::move(other.map_);
    by_name_ = std::move(other.by_name_);
    by_column_ = std::move(other.by_column_);
    columns_indexed_ = other.columns_indexed_;
    other.map_.clear();
    other.by_name_.clear();
    other.by_column_.clear();
    other.columns_indexed_ = false;
  }
  return *this;
}

namespace {

std::size_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `column` with its ASCII letters made small is `lowered`.
bool lowers_to(std::string_view column, std::string_view lowered) {
  if (column.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (ascii_lower(column[i]) != lowered[i]) return false;
  }
  return true;
}

}  // namespace

void FieldMap::put(std::vector<Slot>& slots, std::size_t hash, iterator at) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash & mask;
  while (slots[i].used) i = (i + 1) & mask;
  slots[i] = Slot{hash, at, true};
}

const FieldMap::Slot* FieldMap::probe(const std::vector<Slot>& slots, std::string_view text, Key key) const {
  if (slots.empty()) return nullptr;
  const std::size_t hash = text_hash(text);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask; slots[i].used; i = (i + 1) & mask) {
    if (slots[i].hash != hash) continue;
    const bool same = key == Key::Name ? slots[i].at->first == text : lowers_to(slots[i].at->second.column, text);
    if (same) return &slots[i];
  }
  return nullptr;
}

void FieldMap::added(iterator at) {
  columns_indexed_ = false;
  by_column_.clear();
  // At most half full: a run of used slots stays short. A larger table
  // takes the slots over with their hashes, without a walk of the map.
  if (map_.size() * 2 > by_name_.size()) {
    std::vector<Slot> grown(std::max<std::size_t>(8, by_name_.size() * 2));
    for (const Slot& slot : by_name_) {
      if (slot.used) put(grown, slot.hash, slot.at);
    }
    by_name_ = std::move(grown);
  }
  put(by_name_, text_hash(at->first), at);
}

void FieldMap::reindex() {
  std::size_t capacity = 8;
  while (capacity < map_.size() * 2) capacity *= 2;
  by_name_.assign(capacity, Slot{});
  for (auto it = map_.begin(); it != map_.end(); ++it) put(by_name_, text_hash(it->first), it);
  by_column_.clear();
  if (columns_indexed_) index_columns();
}

void FieldMap::index_columns() {
  by_column_.assign(by_name_.size(), Slot{});
  std::string lowered_column;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    const std::string& column = it->second.column;
    // Only a name kept as written ("__X") has capitals in its column.
    std::string_view key = column;
    if (std::any_of(column.begin(), column.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered_column = lowered(column);
      key = lowered_column;
    }
    // The first field in name order keeps a column several share.
    if (!key.empty() && probe(by_column_, key, Key::Column) == nullptr) put(by_column_, text_hash(key), it);
  }
  columns_indexed_ = true;
}

FieldMap::iterator FieldMap::find(std::string_view name) {
  const Slot* slot = probe(by_name_, name, Key::Name);
  return slot == nullptr ? map_.end() : slot->at;
}

FieldMap::const_iterator FieldMap::find(std::string_view name) const {
  const Slot* slot = probe(by_name_, name, Key::Name);
  return slot == nullptr ? map_.end() : const_iterator(slot->at);
}

FieldMap::const_iterator FieldMap::find_column(std::string_view lowered) const {
  const Slot* slot = columns_indexed_ ? probe(by_column_, lowered, Key::Column) : nullptr;
  return slot == nullptr ? map_.end() : const_iterator(slot->at);
}

const FieldDef& FieldMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("FieldMap::at");
  return it->second;
}

Result<FieldMap> normalize_fields(const Json* fields, std::string_view model) {
  FieldMap out;
  if (fields == nullptr || !fields->is_object()) return out;
  for (const auto& [name, decl] : fields->items()) {
    if (auto st = check_member_name(model, name, MemberKind::Field); !st) return std::move(st).failure();
    if (decl.is_string()) {
      FieldDef def;
      def.type = decl.get<std::string>();
      out.emplace_hint(out.end(), name, std::move(def));
    } else if (decl.is_object()) {
      auto def = read_field_object(model, name, decl);
      if (!def.ok()) return std::move(def).failure();
      out.emplace_hint(out.end(), name, std::move(def).value());
    } else {
      return fail(fmt("字段 {} 定义类型非法（须为类型字符串或对象）", {name}));
    }
  }
  return out;
}

Result<ComputeList> normalize_computes(const Json* computes, const RelationMap& relations, std::string_view model) {
  ComputeList out;
  if (computes == nullptr || !computes->is_object()) return out;
  out.reserve(computes->size());
  for (const auto& [name, decl] : computes->items()) {
    auto def = read_compute(model, name, decl, relations);
    if (!def.ok()) return std::move(def).failure();
    out.emplace_back(name, std::move(def).value());
  }
  return out;
}

}  // namespace orvane::schema
