// Dependencies of asynchronous computed fields: what a query must also select
// for the host to run them, recorded so that it can be stripped again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

namespace orvane::computes::inject {

// A relation that asynchronous computed fields depend on.
struct RelDep {
  std::string name;                 // a key of the model's relation map
  std::vector<std::string> fields;  // target fields needed, first-seen order; empty: the whole relation

  Json to_value() const;
  bool operator==(const RelDep&) const = default;
};

// What was injected into one relation selection.
struct Injected {
  enum class Kind { All, Fields };
  Kind kind = Kind::All;            // All: the relation was added whole
  std::vector<std::string> fields;  // Fields: the names added to an existing selection

  static Injected all() { return {Kind::All, {}}; }
  static Injected of_fields(std::vector<std::string> names) { return {Kind::Fields, std::move(names)}; }
  bool operator==(const Injected&) const = default;
};

// What was injected into one query, to be stripped from its results.
struct InjectInfo {
  std::vector<std::pair<std::string, Injected>> relations;  // dependency order
  // Top-level names to strip. A dotted name ("address.zip") is stripped by
  // its path; a sub-field injected into an object field the caller did not
  // select at all is recorded by the field's own name, so the whole field goes.
  std::vector<std::string> fields;

  bool empty() const { return relations.empty() && fields.empty(); }
  // {"inject": {"relations"?: {name: "__all__" | [field]}, "fields"?: [field]}}
  Json to_value() const;
  // Reads the form above with or without its "inject" wrapper; anything else
  // reads as empty or partial. Never fails.
  static InjectInfo from_value(const Json& value);
  bool operator==(const InjectInfo&) const = default;
};

// The list's dependency on `name`, appended with no fields when absent.
RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name);

// The relation dependencies of the model's asynchronous computed fields, in
// order of first appearance; a nested selection that does not parse fails
// with the parser's message.
Result<std::vector<RelDep>> collect_rel_deps(const schema::Schema& schema);

// Appends to the query's top-level `fields` the field dependencies it does not
// select yet, and returns what is to be stripped afterwards. `relations` is
// the query's relation list before object-field selections are flattened:
// a sub-selection there ("address { city }") selects paths of that field.
std::vector<std::string> collect_field_deps(std::vector<std::string>& fields,
                                            const pipeline::ast::RelList& relations,
                                            const schema::Schema& schema);

// Adds each dependency to the query's relation selections; the result's
// `fields` is empty.
InjectInfo inject_into_ast(pipeline::ast::RelList& relations, const std::vector<RelDep>& deps);

// collect_rel_deps, then inject_into_ast; a model without asynchronous
// computed fields leaves the query alone.
Result<InjectInfo> merge_depends_into_ast(pipeline::ast::RelList& relations, const schema::Schema& schema);

// Removes from every object item what `info` names. Never fails.
void strip_dep_injected(Json::array_t& items, const InjectInfo& info);

}  // namespace orvane::computes::inject
