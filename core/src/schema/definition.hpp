// The in-memory model of one registered data model: Schema with its fields,
// relations, computed fields and triggers, and the Location where it lives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
// An archive twin's collection is its model's followed by this suffix.
inline constexpr std::string_view kArchiveCollectionSuffix = "_deleted";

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

using FieldMap = std::map<std::string, FieldDef, std::less<>>;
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

  // The declared location: source (or "default"), database, schema; no role
  // and no priority.
  Location location() const;
  bool id_is_autoincrement() const;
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

// The label of a model in definition messages: schema "Post".
std::string model_label(std::string_view model);

}  // namespace orvane::schema
