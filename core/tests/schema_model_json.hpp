// JSON descriptions of schema model records, so that table rows can state the
// expected model as one literal. An absent optional member is a missing key;
// a present one, null included, is a key.
#pragma once

#include <string>
#include <variant>

#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::model_json {

// Writes the key only when the optional holds something; a held JSON null still writes a null
// value, which keeps a declared null default apart from an absent one.
inline void put_opt(Json& out, const char* key, const schema::RuleList& v) {
  if (v) out[key] = *v;
}
inline void put_opt(Json& out, const char* key, const std::optional<Json>& v) {
  if (v) out[key] = *v;
}
inline void put_opt(Json& out, const char* key, const std::optional<std::string>& v) {
  if (v) out[key] = *v;
}

inline Json describe(const schema::FieldDef& f) {
  // Type and required are always written, so every described field has at least these two keys.
  Json out = {{"type", f.type}, {"required", f.required}};
  put_opt(out, "default", f.default_);
  put_opt(out, "read", f.read);
  put_opt(out, "write", f.write);
  put_opt(out, "fields", f.fields);
  put_opt(out, "strategy", f.strategy);
  return out;
}

inline Json describe(const schema::FieldMap& fields) {
  Json out = Json::object();
  for (const auto& [name, def] : fields) out[name] = describe(def);
  return out;
}

inline Json describe(const schema::RelationDef& r) {
  Json out = {{"model", r.model}, {"type", r.type}, {"localField", r.localField},
              {"foreignField", r.foreignField}};
  put_opt(out, "read", r.read);
  return out;
}

inline Json describe(const schema::ComputeDef& c) {
  Json out = {{"type", c.type}, {"depends", c.depends}, {"fn", c.fn}, {"asyncFn", c.asyncFn}};
  put_opt(out, "fnRef", c.fnRef);
  put_opt(out, "agg", c.agg);
  put_opt(out, "read", c.read);
  return out;
}

inline Json describe(const schema::ComputeList& computes) {
  Json out = Json::array();
  // Written as an array of [name, definition] pairs rather than an object, so the comparison also
  // checks the list's order, as the sorted-by-name cases need.
  for (const auto& [name, def] : computes) out.push_back(Json::array({name, describe(def)}));
  return out;
}

inline Json describe(const schema::TriggerDef& t) {
  Json out = {{"name", t.name}, {"onFields", t.onFields}};
  put_opt(out, "when", t.when);
  put_opt(out, "cron", t.cron);
  // The body is either a command, read here, or a callback; std::get throws
  // std::bad_variant_access if it holds any other alternative.
  if (const auto* cmd = std::get_if<schema::CommandBody>(&t.body)) {
    out["body"] = {{"into", cmd->into}, {"op", cmd->op}, {"data", cmd->data}};
    put_opt(out["body"], "condition", cmd->condition);
  } else {
    const auto& cb = std::get<schema::CallbackBody>(t.body);
    out["body"] = {{"fnRef", cb.fnRef}, {"args", cb.args}};
  }
  return out;
}

template <class TriggerMap>
Json describe_triggers(const TriggerMap& triggers) {
  Json out = Json::object();
  for (const auto& [event, list] : triggers) {
    // The event's array is assigned first, so an event with an empty list still appears as a key
    // holding [].
    Json& arr = out[event] = Json::array();
    for (const auto& t : list) arr.push_back(describe(t));
  }
  return out;
}

inline Json describe(const schema::Schema& s) {
  Json relations = Json::object();
  // Relations are described into an object keyed by relation name.
  for (const auto& [name, def] : s.relations) relations[name] = describe(def);
  Json out = {{"name", s.name},
              {"collection", s.collection},
              {"idPrefix", s.idPrefix},
              {"fields", describe(s.fields)},
              {"relations", relations},
              {"computes", describe(s.computes)},
              {"triggers", describe_triggers(s.triggers)},
              {"indexes", s.indexes},
              {"timestamps", s.timestamps}};
  // Access rules and location keys are added only when set, so a schema without them has none of
  // these keys.
  put_opt(out, "read", s.read);
  put_opt(out, "write", s.write);
  put_opt(out, "source", s.source);
  put_opt(out, "database", s.database);
  put_opt(out, "schema", s.schema);
  return out;
}

}  // namespace orvane::model_json
