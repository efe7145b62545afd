// Cutting a query into fetch units: every relation whose target cannot be
// fetched with its parent leaves the parent's query and becomes a unit of its
// own, with the join edge that hangs its rows back under the parents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "error.hpp"
#include "federation/plan.hpp"
#include "federation/plan/select.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::federation::plan::route {

// What a walk appends to.
struct Cuts {
  std::vector<UnitSpec> units;   // in cutting order (post-order)
  std::vector<EdgeSpec> edges;   // same order as the units
  Json::array_t degraded;
};

// What stays the same through one walk.
struct WalkEnv {
  const schema::registry::Registry& registry;
  const datasource::DataSourceConfig& sources;
  const select::ChosenLinks& chosen;
  const Json& params;
  const permission::Context* ctx;  // whose rules decide which join keys are hidden
};

// The read that fetches the documents of one level of the selection: a
// unit's own read (the root's or a cut relation's) or a relation lookup kept
// inside it. Each decides in its own way when a selection means every field.
enum class Level { UnitRead, Lookup };

// Walks the selections of `model` (`fields`, `relations` and `join_keys`
// changed in place) below `path`, deepest relations first, and cuts every
// relation whose target's chosen link is not compatible with the model's. A
// level that reads every field keeps doing so: its join keys come with it.
// A join key the context may not read goes to `join_keys`, which the read
// fetches anyway, and the merge always removes it. `hidden` is the level's
// hidden join field (rbac::hidden_join_field), a key the context may not
// read; a cut unit's is its Ast's `hidden_join`.
Status walk(const WalkEnv& env, std::string_view model, Level level, std::vector<std::string>& fields,
            pipeline::ast::RelList& relations, std::vector<std::string>& join_keys, std::string_view hidden,
            std::vector<std::string>& path, Cuts& out);

// Appends `name` unless it is empty, "_id", or already listed, itself or
// through a field it lies inside ("ref" holds "ref.pid").
void ensure_field(std::vector<std::string>& fields, std::string_view name);

// A notice for every key of the root's sort whose first segment is a cut
// relation of the root: the source cannot sort by what it does not fetch.
void detect_cross_source_sort(const pipeline::ast::Ast& root, const Json& params, const std::vector<EdgeSpec>& edges,
                              Json::array_t& degraded);

}  // namespace orvane::federation::plan::route
