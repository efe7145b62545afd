// The federated plan: the root read checks, link selection, cutting, and
// every unit planned by the read planner.
#include "federation/plan.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "datasource.hpp"
#include "federation/plan/reach.hpp"
#include "federation/plan/route.hpp"
#include "federation/plan/select.hpp"
#include "pipeline/parse.hpp"

namespace orvane::federation::plan {

namespace {

// An absent value becomes JSON null, so the key is still written and every unit and edge carries
// the same set of members.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Copies each string into a JSON array, keeping the list's order; an empty list gives [].
Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// {"commands", "database", "key", "mode", "model", "schema", "sort", "source"},
// and "placeholders" when its commands hold some.
Json unit_value(std::string key, const schema::Location& link, std::string model,
                command::query::QueryPlan plan) {
  // The query plan is consumed into its value, and the members below are moved out of it rather
  // than copied, so `value` is not read again afterwards.
  Json value = std::move(plan).to_value();
  Json out = Json::object();
  out["commands"] = std::move(value["commands"]);
  out["database"] = optional_text(link.database);
  out["key"] = std::move(key);
  out["mode"] = std::move(value["mode"]);
  out["model"] = std::move(model);
  out["schema"] = optional_text(link.schema);
  out["sort"] = std::move(value["sort"]);
  out["source"] = link.source;
  // A two-phase unit's placeholder stands at the same place of its commands.
  if (auto it = value.find(command::placeholders::kKey); it != value.end()) {
    out[std::string(command::placeholders::kKey)] = std::move(*it);
  }
  return out;
}

}  // namespace

// The optional drop fields become null when unset. The merge reads a non-string as an empty name
// and removes nothing for it.
Json EdgeSpec::to_value() const {
  Json out = Json::object();
  out["cardinality"] = cardinality;
  out["dropForeign"] = optional_text(drop_foreign);
  out["dropLocal"] = optional_text(drop_local);
  out["foreign"] = foreign;
  out["key"] = key;
  out["local"] = local;
  out["localArray"] = local_array;
  out["parent"] = parent;
  out["path"] = strings(path);
  out["rel"] = rel;
  return out;
}

// The role is written by its name from role_name, not as a number. An unset database, priority,
// role or schema becomes null.
Json location_to_link_value(const schema::Location& location) {
  Json out = Json::object();
  out["database"] = optional_text(location.database);
  out["priority"] = location.priority ? Json(*location.priority) : Json(nullptr);
  out["role"] = location.role ? Json(std::string(schema::role_name(*location.role))) : Json(nullptr);
  out["schema"] = optional_text(location.schema);
  out["source"] = location.source;
  return out;
}

Json degraded_notice(std::string_view code, std::string message, std::string_view hint) {
  Json out = Json::object();
  out["code"] = std::string(code);
  out["hint"] = std::string(hint);
  out["layer"] = std::string(kNoticeLayer);
  out["message"] = std::move(message);
  return out;
}

Result<Json> plan_federated(std::string_view gql, const Json& params, const schema::registry::Registry& registry,
                            const permission::Context* ctx, const Json& ds_config) {
  // The data-source map is parsed before the query text, so a malformed map fails the call before
  // any parsing or permission work is done.
  auto sources = datasource::DataSourceConfig::from_json(ds_config);
  if (!sources) return std::move(sources).failure();
  // The Text2Query profile caps each unit at 10000 rows and any other profile at 100000. The cap
  // is written as maxRowsPerSource, which the merge checks before joining.
  const std::uint64_t max_rows = registry.policy().profile == schema::registry::Profile::Text2Query
                                     ? kMaxRowsPerSourceText2Query
                                     : kMaxRowsPerSource;
  Json work = params.is_object() ? params : Json::object();
  auto parsed = pipeline::parse::parse_gql(gql);
  if (!parsed) return std::move(parsed).failure();

  // The same opening as an ordinary read of the root model, so the root
  // unit is refused exactly where that read would be.
  auto prepared = command::query::prepare_read(std::move(parsed).value(), work, registry, ctx);
  if (!prepared) return std::move(prepared).failure();
  command::query::PreparedRead& root = prepared.value();
  const std::string root_name = root.schema->name;

  // The models the root reaches through its relations. Candidate lists are pushed in the same
  // order as graph->models, so candidates[i] belongs to graph->models[i].
  auto graph = select::collect_graph(root_name, root.ast.relations, registry);
  if (!graph) return std::move(graph).failure();
  std::vector<std::vector<schema::Location>> candidates;
  candidates.reserve(graph->models.size());
  Json links = Json::object();
  for (const auto& model : graph->models) {
    auto list = select::candidates_of(registry, model);
    if (!list) return std::move(list).failure();
    Json values = Json::array();
    for (const auto& loc : list.value()) values.push_back(location_to_link_value(loc));
    links[model] = std::move(values);
    candidates.push_back(std::move(list).value());
  }
  auto selection = select::select_links(graph.value(), candidates, sources.value());
  if (!selection) return std::move(selection).failure();

  route::Cuts cuts;
  if (selection->approx) cuts.degraded.push_back(select::degraded_approx());
  // `path` starts empty; the walk fills cuts.units, cuts.edges and cuts.degraded for every
  // relation it cuts into a separate fetch unit.
  const route::WalkEnv env{registry, sources.value(), selection->chosen, work, ctx};
  std::vector<std::string> path;
  if (auto s = route::walk(env, root_name, route::Level::UnitRead, root.ast.fields, root.ast.relations,
                           root.ast.join_keys, root.ast.hidden_join, path, cuts);
      !s) {
    return std::move(s).failure();
  }
  route::detect_cross_source_sort(root.ast, work, cuts.edges, cuts.degraded);
  // A raw pipeline is refused only when at least one edge was cut. A query that stays in one
  // source plans as the root unit alone.
  if (root.raw && !cuts.edges.empty()) return fail(std::string(kRawPipelineRefusal));
  // Each unit's read joins in, at its own link, what its condition, computes
  // and grouping keys name through relations: never a model of another source.
  if (auto s = reach::check_unit(registry, sources.value(), selection->chosen.at(root_name), root.ast, work, ctx); !s) {
    return std::move(s).failure();
  }
  for (const auto& unit : cuts.units) {
    if (auto s = reach::check_unit(registry, sources.value(), unit.location, unit.ast, work, ctx); !s) {
      return std::move(s).failure();
    }
  }
  // Shallower edges come first, and edges with equal depth keep their walk order. The merge
  // attaches edges in array order, so a deeper edge's path runs through members that earlier edges
  // have already set.
  std::stable_sort(cuts.edges.begin(), cuts.edges.end(),
                   [](const EdgeSpec& a, const EdgeSpec& b) { return a.path.size() < b.path.size(); });

  auto root_plan = command::query::build_plan(std::move(root.ast), std::move(root.planned), std::move(root.info),
                                              work, registry, ctx);
  if (!root_plan) return std::move(root_plan).failure();
  // The postprocess moves to the plan's top level and is cleared from the root plan before that
  // plan is serialized as unit "0".
  Json postprocess = root_plan->postprocess ? std::move(*root_plan->postprocess) : Json(nullptr);
  root_plan->postprocess.reset();

  Json units = Json::array();
  // The root unit always comes first, because the merge takes results[0] as the root documents.
  units.push_back(unit_value("0", selection->chosen.at(root_name), root_name, std::move(root_plan).value()));
  // Units sort by depth with a stable sort, so units at the same depth keep their cutting order
  // after the root.
  std::stable_sort(cuts.units.begin(), cuts.units.end(),
                   [](const UnitSpec& a, const UnitSpec& b) { return a.depth < b.depth; });
  for (auto& unit : cuts.units) {
    // Each unit reads with its own rules and its own copy of the parameters.
    Json unit_params = work;
    auto plan = command::query::plan_query_ast_mut(std::move(unit.ast), unit_params, registry, ctx);
    if (!plan) return std::move(plan).failure();
    units.push_back(unit_value(std::move(unit.key), unit.location, std::move(unit.model), std::move(plan).value()));
  }

  Json edges = Json::array();
  for (const auto& edge : cuts.edges) edges.push_back(edge.to_value());
  Json out = Json::object();
  out["degraded"] = Json(std::move(cuts.degraded));
  // The join type is always "hash". The merge reads only the edges, in this order.
  out["join"] = Json{{"edges", std::move(edges)}, {"type", "hash"}};
  out["kind"] = "federated";
  out["links"] = std::move(links);
  out["maxRowsPerSource"] = max_rows;
  out["postprocess"] = std::move(postprocess);
  out["root"] = root_name;
  out["sources"] = std::move(units);
  out["v"] = kPlanVersion;
  return out;
}

}  // namespace orvane::federation::plan
