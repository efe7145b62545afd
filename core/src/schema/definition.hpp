// The in-memory model of one registered data model: Schema with its fields,
// relations, computed fields and triggers, and the Location where it lives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace orvane::schema {

// An archive twin is named as its model followed by this suffix; a name that
// ends with it is taken for an archive and gets no twin of its own.
inline constexpr std::string_view kArchiveSuffix = "Deleted";
inline std::string archive_twin_name(std::string_view model) { return std::string(model).append(kArchiveSuffix); }
// An archive twin's collection: its model's followed by "_deleted".
inline std::string archive_twin_collection(std::string_view collection) {
  return std::string(collection).append("_deleted");
}

// A role list of a model, field, relation or computed field. Absent and
// present-but-empty are different rules and are kept apart everywhere.
using RuleList = std::optional<std::vector<std::string>>;

struct FieldDef {
  std::string type;                  // as declared; empty when not given as text
  bool required = false;             // only JSON true
  std::optional<Json> default_;      // absent when not declared; a declared null is kept
  RuleList read;
  RuleList write;
  std::optional<Json> fields;        // nested declarations, kept as given when truthy
  std::optional<std::string> strategy;  // only "autoincrement"
  // The field's physical column name, worked out once when its schema is
  // built; empty on a declaration made otherwise, whose readers work it out.
  std::string column;
};

struct RelationDef {
  std::string model;                 // target model name
  std::string type = "many";         // "one" or "many"; other texts kept unchecked
  std::string localField = "_id";
  std::string foreignField;          // defaults to the relation's own name
  RuleList read;
};

struct ComputeDef {
  std::string type = "any";
  std::optional<std::string> fnRef;  // absent: the compute's own name is the key
  std::optional<Json> agg;           // a validated relation aggregate
  std::vector<std::string> depends;
  RuleList read;
  bool fn = false;
  bool asyncFn = false;
};

struct CommandBody {
  std::string into;                  // target model name, not checked against the registry
  std::string op;                    // "insert", "update" or "remove"
  std::optional<Json> condition;
  Json data;                         // object for insert/update, null for remove
};

struct CallbackBody {
  std::string fnRef;
  Json args;                         // null when absent
};

using TriggerBody = std::variant<CommandBody, CallbackBody>;

struct TriggerDef {
  std::string name;
  std::optional<Json> when;
  std::vector<std::string> onFields;
  std::optional<std::string> cron;   // present exactly for "schedule" triggers
  TriggerBody body;
};

// The declared fields by name: walked in ascending name order, as every
// listing of them is, and found through a hash table beside the ordered map,
// since a request looks fields up name by name and a search of the ordered
// map costs more the wider the model. Once their columns are set
// (index_columns), a field is found by its column too.
class FieldMap {
 public:
  using Map = std::map<std::string, FieldDef, std::less<>>;
  using value_type = Map::value_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  FieldMap() = default;
  FieldMap(const FieldMap& other);
  FieldMap(FieldMap&& other) noexcept;
  FieldMap& operator=(const FieldMap& other);
  FieldMap& operator=(FieldMap&& other) noexcept;
  ~FieldMap() = default;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  const FieldDef& at(std::string_view name) const;

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto placed = map_.emplace(std::forward<Args>(args)...);
    if (placed.second) added(placed.first);
    return placed;
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    const std::size_t before = map_.size();
    auto placed = map_.emplace_hint(hint, std::forward<Args>(args)...);
    if (map_.size() != before) added(placed);
    return placed;
  }
  FieldDef& operator[](std::string_view name) { return emplace(std::string(name), FieldDef{}).first->second; }

  // Indexes every field by its column (FieldDef::column) with ASCII letters
  // made small, the first in name order where several share one; a field
  // added later drops the index.
  void index_columns();
  bool columns_indexed() const { return columns_indexed_; }
  // The field whose column, its ASCII letters made small, is `lowered`;
  // end() when none is or the columns are not indexed.
  const_iterator find_column(std::string_view lowered) const;

 private:
  // One entry of an open-addressing table: the hash of the field's key and
  // its place in the map. A lookup reads one run of slots, and the field
  // only where the hashes match.
  struct Slot {
    std::size_t hash = 0;
    iterator at{};
    bool used = false;
  };
  enum class Key : unsigned char { Name, Column };

  void added(iterator at);
  void reindex();
  static void put(std::vector<Slot>& slots, std::size_t hash, iterator at);
  const Slot* probe(const std::vector<Slot>& slots, std::string_view text, Key key) const;

  Map map_;
  std::vector<Slot> by_name_;    // empty, or a power of two at least twice the fields
  std::vector<Slot> by_column_;  // filled by index_columns
  bool columns_indexed_ = false;
};

using RelationMap = std::map<std::string, RelationDef, std::less<>>;
using ComputeList = std::vector<std::pair<std::string, ComputeDef>>;

enum class Role { Primary, Replica, Cache, Archive };  // declaration order is the rank

// The role named exactly by the text (lower case, no trimming).
Result<Role> parse_role(std::string_view text);
std::string_view role_name(Role role);

struct Location {
  std::string source = "default";
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<Role> role;
  std::optional<std::int64_t> priority;

  bool operator==(const Location&) const = default;

  // Whether the list holds a location equal to this one in all five fields.
  bool slice_contains(const std::vector<Location>& list) const;
};

// What a request asks of a model as a whole, worked out once when its
// schema is built, so that the answer costs the same on a model of ten
// fields and one of thirty thousand.
struct SchemaIndex {
  // The distinct read rules (each present) of the fields, and of the
  // relations and computed fields: a context that passes them all reads
  // every one of them.
  std::vector<RuleList> field_read_rules;
  std::vector<RuleList> other_read_rules;
  // The fields that give a written document something it lacks (a declared
  // default, a null one included, or their type's zero value) or that
  // declare nested fields, in ascending name order: what completing an
  // insert's document visits, whatever else the model declares.
  std::vector<std::string> filled_fields;
  // The fields that declare a default other than null, in ascending name
  // order.
  std::vector<std::string> defaulted_fields;
  // The positions in `computes` of those a host function computes (`fn` or
  // `asyncFn`), ascending.
  std::vector<std::size_t> function_computes;
};

struct Schema {
  std::string name;
  std::string collection;
  std::string idPrefix;
  FieldMap fields;
  RelationMap relations;
  ComputeList computes;                                      // ascending by name
  std::map<std::string, std::vector<TriggerDef>, std::less<>> triggers;  // event -> triggers
  RuleList read;
  RuleList write;
  Json::array_t indexes;
  std::optional<std::string> source;    // absent for "default"
  std::optional<std::string> database;  // absent when none or empty
  std::optional<std::string> schema;    // absent when none or empty
  bool timestamps = true;
  // The physical table name of `collection`, worked out once when the
  // schema is built; empty on a schema made otherwise.
  std::string table;
  // Set when the schema is built and "_id" reaches no declared field's
  // column under another spelling, so that SQL names it without searching
  // the fields; false on a schema made otherwise, which is searched.
  bool id_reaches_no_field = false;
  // Set when the schema is built; absent on a schema made otherwise, whose
  // fields are searched.
  std::optional<SchemaIndex> index;

  // The declared location: source (or "default"), database, schema; no role
  // and no priority.
  Location location() const;
  bool id_is_autoincrement() const;
  // The computed field of that name, or nullptr: a search of the ordered list.
  const ComputeDef* compute(std::string_view name) const;
};

// Field normalisation: the "fields" value of a definition (nullptr when the
// key is absent) of the model `model` to the map of declared fields.
Result<FieldMap> normalize_fields(const Json* fields, std::string_view model);

// Computed-field declarations: the "computes" value (nullptr when absent) and
// the relations already read, to the computed fields in ascending name order.
Result<ComputeList> normalize_computes(const Json* computes, const RelationMap& relations, std::string_view model);

// Text elements of an array in order, other elements skipped; absent when the
// value is not an array.
RuleList read_rule_list(const Json* value);

// What a rule belongs to: a model, or one of its fields, relations or
// computed fields (`kind` "字段", "关系", "计算列"). Its label, made only
// for a refusal, reads schema "Post" or schema "Post" 字段 "title".
struct RuleOwner {
  std::string_view model;
  std::string_view kind;  // empty for the model itself
  std::string_view name;

  std::string label() const;
};

// The rule under `key` of `owner`: absent or null gives no rule, an array of
// role names gives them in order. Anything else is refused, since a rule
// read as absent, or a list whose entries are skipped down to none, lets
// everybody in.
Result<RuleList> read_rule(const Json* value, const RuleOwner& owner, std::string_view key);

// Refuses a key of `decl` (the declaration of `owner`) that looks like a
// rule key without being one of `known`: "Read" or "WRITE" in any case, or,
// holding a list or a string, a key within two letters added, dropped,
// changed or swapped of "read" or "write" ("raed", "wirte"). Ignored as an
// unknown key, it would leave the rule out and open what it meant to close.
Status check_rule_look_alikes(const Json& decl, const RuleOwner& owner, std::span<const std::string_view> known);

// The keys each declaration knows.
inline constexpr std::string_view kModelKeys[] = {"_isArchive", "collection", "computes", "fields",     "idPrefix",
                                                  "indexes",    "name",       "read",     "relations",  "replica",
                                                  "timestamps", "triggers",   "write"};
inline constexpr std::string_view kRelationKeys[] = {"foreignField", "localField", "model", "read", "type"};
inline constexpr std::string_view kComputeKeys[] = {"agg", "asyncFn", "depends", "fn", "fnRef", "read", "type"};

// The label of a model in definition messages: schema "Post".
std::string model_label(std::string_view model);

// Refuses a field or relation name that no executor keeps as that member:
// NUL, ".", a leading "$", the presence column's or the planner's own keys
// (naming::canonical::names_planner_key); a field whose name has no column
// name, and a relation named "_id" or "".
enum class MemberKind : unsigned char { Field, Relation };
Status check_member_name(std::string_view model, const std::string& name, MemberKind kind);

}  // namespace orvane::schema
