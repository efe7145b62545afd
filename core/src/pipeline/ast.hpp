// The parsed form of a query text: the root model's Ast, each selected
// relation's RelAst, their JSON form, and how a parameter resolves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace orvane::pipeline::ast {

// Parameter key -> value text as written ("@cond"); written out in key order.
using ParamMap = std::map<std::string, std::string, std::less<>>;

struct RelAst;
struct NamedRel;
// (relation name, selection) in text order; a name may repeat.
using RelList = std::vector<NamedRel>;

// Relation selections deeper than this are refused when read from JSON: the
// tree is walked recursively (writing, copying, destroying), and the parser
// never builds one deeper than its own body bound.
inline constexpr std::size_t kMaxRelationDepth = 64;

struct RelAst {
  std::vector<std::string> fields;  // requested fields, text order, duplicates kept
  RelList relations;                // nested relation selections
  ParamMap params;
  // Fields a federated merge joins through, fetched whatever the context
  // may read; the merge removes them. Never part of the JSON form.
  std::vector<std::string> join_keys;

  Json to_value() const;
  static Result<RelAst> from_value(const Json& value);
};

// One entry of a relation list. A plain pair would do, but std::pair of a
// type that holds a vector of the same pair does not compile everywhere.
struct NamedRel {
  std::string first;  // the relation's name
  RelAst second;

  NamedRel() = default;
  NamedRel(std::string name, RelAst rel) : first(std::move(name)), second(std::move(rel)) {}
};

struct Ast {
  std::string model;
  ParamMap params;
  std::vector<std::string> fields;
  RelList relations;
  std::vector<std::string> join_keys;  // as RelAst's
  // A federated unit's documents hang under parents through a link whose
  // local key the context may not read: the link's foreign field, which
  // the read treats as a field the context may not read (the merge removes
  // it; it is one of the join keys). Empty otherwise. Never part of the
  // JSON form.
  std::string hidden_join;

  Json to_value() const;
  static Result<Ast> from_value(const Json& value);
  Ast clone() const;  // a deep copy; nothing is shared
};

// The selections a lookup is built for: the last of each name, in list
// order. An earlier selection of the same name would be overwritten by the
// later one's lookup (both place their documents under the name), and
// building it anyway makes a query repeating one relation cost as much per
// repeat as a new one.
std::vector<const NamedRel*> last_of_each(const RelList& relations);

// Removes from `relations` every selection a later one of the same name
// overwrites, keeping the order of the others.
void drop_shadowed(RelList& relations);

// The member of the request's params that a parameter text names: the text
// without its first character ("@cond" names "cond"); a first character of
// several bytes leaves the empty name. None for an empty text.
std::optional<std::string_view> param_name(std::string_view text);

// The request's value that the parameter `key` of `map` names: its text
// without the first character ("@cond" names "cond"). nullptr when the key,
// its text or the named member of `params` is missing. The pointer is into
// `params`; a JSON null is returned as a value, not as absence.
const Json* resolve_param(const ParamMap& map, std::string_view key, const Json& params);

// A resolved parameter counts as given when it is present and not null.
inline bool is_given(const Json* value) { return value != nullptr && !value->is_null(); }

}  // namespace orvane::pipeline::ast
