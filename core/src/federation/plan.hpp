// Federated read planning: one query whose relations reach models kept at
// several data sources, cut into per-source fetch units joined by hash-join
// edges, every unit planned as an ordinary read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::federation::plan {

inline constexpr std::int64_t kPlanVersion = 3;
// Rows one unit may hand to the in-memory join.
inline constexpr std::uint64_t kMaxRowsPerSource = 100000;
inline constexpr std::uint64_t kMaxRowsPerSourceText2Query = 10000;
inline constexpr std::string_view kNoticeLayer = "federation";
inline constexpr std::string_view kRawPipelineRefusal = "联邦查询不支持用户 $pipeline（无法跨源下推）";

// One fetch unit cut out of the query.
struct UnitSpec {
  std::string key;            // "1", "2", … in cutting order; "0" is the root's
  schema::Location location;  // the link chosen for the model (role and priority unused)
  std::string model;
  pipeline::ast::Ast ast;     // the unit's own query
  std::size_t depth = 0;      // relation names on the path to the objects that receive its rows
};

// One hash-join edge: hang the rows of unit `key` under `rel` of the parent
// objects reached through `path`.
struct EdgeSpec {
  std::string parent;  // the model whose relation was cut
  std::string rel;
  std::string local;
  std::string foreign;
  std::string cardinality;  // "one" or "many"
  std::vector<std::string> path;
  std::string key;
  // The parent declares `local` an array: each element joins, as the
  // relation's lookup matches them, and a value that is no array joins nothing.
  bool local_array = false;
  // What the merge removes from the parents and from the children once every
  // edge is joined: a join key the unit fetched only for the merge (the
  // key's top-level field, or the key itself where the caller selected
  // something else inside that field).
  std::optional<std::string> drop_local;
  std::optional<std::string> drop_foreign;

  // {"cardinality", "dropForeign", "dropLocal", "foreign", "key", "local",
  // "localArray", "parent", "path", "rel"}
  Json to_value() const;
};

// {"database", "priority", "role", "schema", "source"}; absent parts as null.
Json location_to_link_value(const schema::Location& location);

// A degraded notice: {"code", "hint", "layer": "federation", "message"}.
Json degraded_notice(std::string_view code, std::string message, std::string_view hint);

// The federated plan of a query text: {"degraded", "join", "kind", "links",
// "maxRowsPerSource", "postprocess", "root", "sources", "v"}. `params` is
// copied (anything but an object reads as {}); `ds_config` is the data-source
// map {"sources": {name: kind}}, null or malformed reading as empty. The same
// query and registry always give the same plan.
Result<Json> plan_federated(std::string_view gql, const Json& params, const schema::registry::Registry& registry,
                            const permission::Context* ctx, const Json& ds_config);

}  // namespace orvane::federation::plan
