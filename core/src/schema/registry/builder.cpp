// The schema builder: reads one definition object into a checked Schema.
#include "schema/registry/builder.hpp"

#include <set>
#include <vector>

#include "naming/canonical.hpp"
#include "naming/conflict.hpp"
#include "schema/reach.hpp"
#include "schema/triggers.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::schema::registry {

namespace {

// "ms" and "s" name the stamp unit, which the model does not keep: they stamp
// exactly like true.
Result<bool> read_timestamps(const Json* value) {
  // A missing or null value turns stamping on, so a definition that omits timestamps still gets
  // createdAt and updatedAt.
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "ms" || s == "s") return true;
  }
  // Any other value, such as a number, another string or an array, fails, and the message quotes
  // it in compact form.
  return fail(fmt("timestamps 仅支持 true/false/'ms'/'s'，实际 {}", {compact(*value)}));
}

// The foreign field defaults to the relation's own key. A declaration that is not an object yields
// only that default and skips the look-alike check. "model" is taken whenever it is a string, even
// an empty one, while type, localField and foreignField override only when non-empty.
Result<RelationDef> read_relation(std::string_view model, const std::string& name, const Json& decl) {
  RelationDef rel;
  rel.foreignField = name;
  if (!decl.is_object()) return rel;
  if (auto st = check_rule_look_alikes(decl, RuleOwner{model, "关系", name}, kRelationKeys); !st) {
    return std::move(st).failure();
  }
  if (const Json* m = member(decl, "model"); m != nullptr && m->is_string()) rel.model = m->get<std::string>();
  if (const std::string* t = non_empty_text(decl, "type")) rel.type = *t;
  if (const std::string* l = non_empty_text(decl, "localField")) rel.localField = *l;
  if (const std::string* f = non_empty_text(decl, "foreignField")) rel.foreignField = *f;
  auto read = read_rule(member(decl, "read"), RuleOwner{model, "关系", name}, "read");
  if (!read) return std::move(read).failure();
  rel.read = std::move(read).value();
  return rel;
}

Result<RelationMap> read_relations(std::string_view model, const Json* relations) {
  RelationMap out;
  // Absent or non-object relations are not an error; the model simply has none.
  if (relations == nullptr || !relations->is_object()) return out;
  for (const auto& [name, decl] : relations->items()) {
    // Each name is checked before its declaration is read, and the first failing relation ends the
    // walk.
    if (auto st = check_member_name(model, name, MemberKind::Relation); !st) return std::move(st).failure();
    auto rel = read_relation(model, name, decl);
    if (!rel) return std::move(rel).failure();
    // The hint costs nothing extra when the names arrive in ascending order; any other order still
    // inserts correctly.
    out.emplace_hint(out.end(), name, std::move(rel).value());
  }
  return out;
}

// A collection whose physical name is empty has no table on any SQL engine.
Status check_collection(std::string_view model, const std::string& collection) {
  // NUL is rejected before the physical name is worked out.
  if (collection.find('\0') != std::string::npos) {
    return fail(fmt("{} 的 collection {} 含 NUL 字符，无法作为表名", {model_label(model), compact(Json(collection))}));
  }
  // A collection of only spaces, for example, maps to an empty physical name and is refused here.
  // That is why build_schema can set the table without another check.
  if (naming::canonical::physical_name(collection).empty()) {
    return fail(fmt("{} 的 collection \"{}\" 没有可用的物理表名（只含空白、分隔符或非 ASCII 字符；未声明 collection 时即 name）",
                    {model_label(model), collection}));
  }
  return ok_status();
}

// An empty database or schema text counts as absent in the built schema, unlike in claim keys.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

SchemaIndex index_of(const Schema& schema) {
  SchemaIndex index;
  // Each group's read rules go through a std::set, so every distinct rule appears once, in
  // ascending order. Field rules are kept apart from the rules of relations and computed fields.
  auto distinct = [](std::vector<RuleList>& into, auto&&... entries) {
    std::set<std::vector<std::string>> rules;
    auto add = [&rules](const auto& list) {
      for (const auto& entry : list) {
        if (entry.second.read) rules.insert(*entry.second.read);
      }
    };
    (add(entries), ...);
    into.assign(rules.begin(), rules.end());
  };
  distinct(index.field_read_rules, schema.fields);
  distinct(index.other_read_rules, schema.relations, schema.computes);
  for (const auto& [name, field] : schema.fields) {
    const bool nested = field.type == "object" && field.fields && !field.fields->is_null();
    // A field counts as filled when it declares any default (even null), when its type has a
    // non-null default, or when it is a nested object. It counts as defaulted only when its
    // declared default is not null.
    if (field.default_ || !types::get_default(field.type).is_null() || nested) index.filled_fields.push_back(name);
    if (field.default_ && !field.default_->is_null()) index.defaulted_fields.push_back(name);
  }
  for (std::size_t i = 0; i < schema.computes.size(); ++i) {
    // Computed fields are recorded by position, and only those with fn or asyncFn.
    if (schema.computes[i].second.fn || schema.computes[i].second.asyncFn) index.function_computes.push_back(i);
  }
  return index;
}

}  // namespace

Result<Schema> build_schema(const Json& definition, const std::string& name,
                            const std::string& collection, const Location& location) {
  // The checks run in a fixed order: timestamps, collection, look-alikes, fields, relations,
  // computes, triggers, name clashes. The first failure is returned.
  auto timestamps = read_timestamps(member(definition, "timestamps"));
  if (!timestamps.ok()) return std::move(timestamps).failure();

  if (auto st = check_collection(name, collection); !st) return std::move(st).failure();
  if (auto st = check_rule_look_alikes(definition, RuleOwner{name, {}, {}}, kModelKeys); !st) {
    return std::move(st).failure();
  }

  auto fields = normalize_fields(member(definition, "fields"), name);
  if (!fields.ok()) return std::move(fields).failure();
  // Stamp fields are added before triggers are parsed and before names are compared, so both steps
  // see createdAt and updatedAt.
  if (*timestamps) {
    for (const char* stamp : {"createdAt", "updatedAt"}) {
      // A declared stamp field keeps its own declaration.
      if (fields->find(stamp) != fields->end()) continue;
      FieldDef stamp_def;
      stamp_def.type = "number";
      fields->emplace(stamp, std::move(stamp_def));
    }
  }

  auto read_rels = read_relations(name, member(definition, "relations"));
  if (!read_rels) return std::move(read_rels).failure();
  RelationMap relations = std::move(read_rels).value();

  // Computed fields are normalized against the relations read just above.
  auto computes = normalize_computes(member(definition, "computes"), relations, name);
  if (!computes.ok()) return std::move(computes).failure();

  auto trigger_map = triggers::parse_triggers(definition, name, *fields);
  if (!trigger_map.ok()) return std::move(trigger_map).failure();

  // Fields, relations and computed fields share one key space; each group is
  // taken in ascending byte order, so the reported pair is deterministic.
  std::vector<std::string> names;
  names.reserve(fields->size() + relations.size() + computes->size());
  for (const auto& entry : *fields) names.push_back(entry.first);
  for (const auto& entry : relations) names.push_back(entry.first);
  for (const auto& entry : *computes) names.push_back(entry.first);
  if (auto st = naming::conflict::detect_conflicts(names); !st.ok()) return std::move(st).failure();

  Schema schema;
  schema.name = name;
  schema.collection = collection;
  // A non-string idPrefix is ignored, not rejected.
  if (const Json* p = member(definition, "idPrefix"); p != nullptr && p->is_string()) {
    schema.idPrefix = p->get<std::string>();
  }
  schema.fields = std::move(fields).value();
  schema.relations = std::move(relations);
  schema.computes = std::move(computes).value();
  schema.triggers = std::move(trigger_map).value();
  auto read = read_rule(member(definition, "read"), RuleOwner{name, {}, {}}, "read");
  if (!read) return std::move(read).failure();
  schema.read = std::move(read).value();
  auto write = read_rule(member(definition, "write"), RuleOwner{name, {}, {}}, "write");
  if (!write) return std::move(write).failure();
  schema.write = std::move(write).value();
  // Indexes are copied verbatim, and only when they form an array.
  if (const Json* idx = member(definition, "indexes"); idx != nullptr && idx->is_array()) {
    schema.indexes.assign(idx->begin(), idx->end());
  }
  // The "default" source is left unset on the schema.
  if (location.source != "default") schema.source = location.source;
  schema.database = non_empty(location.database);
  schema.schema = non_empty(location.schema);
  schema.timestamps = *timestamps;
  // Worked out once here for every statement that names the columns, and
  // for the registry, which keeps one model per physical table.
  for (auto& [field, def] : schema.fields) def.column = naming::canonical::physical_name(field);
  // This must follow the loop above, which is what fills in each column.
  schema.fields.index_columns();
  schema.table = naming::canonical::physical_name(collection);
  // The index is computed last, because it reads fields, relations and computes from the finished
  // schema.
  schema.index = index_of(schema);
  // The flag is true when no field resolves to the column "_id".
  schema.id_reaches_no_field = column_field(schema, "_id") == nullptr;
  return schema;
}

}  // namespace orvane::schema::registry
