// The models a fetch unit's own commands join in, and the refusal of one
// that its link cannot read.
#include "federation/plan/reach.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "federation/plan/select.hpp"
#include "pipeline/group.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/query_checks.hpp"
#include "pipeline/relation_filter.hpp"
#include "text.hpp"

namespace orvane::federation::plan::reach {

namespace {

std::string place_of(const schema::Location& at) {
  std::string out = at.source;
  if (at.database && !at.database->empty()) out += "/" + *at.database;
  if (at.schema && !at.schema->empty()) out += "/" + *at.schema;
  return out;
}

struct Unit {
  const schema::registry::Registry& registry;
  const datasource::DataSourceConfig& sources;
  const schema::Location& at;
  const std::string& model;  // the unit's model, whose link `at` is

  // `what` joins `target` in through `owner`.`relation`: refused unless a
  // link of `target` is one the unit's link reaches. An unregistered target
  // is the read planner's to refuse.
  Status check(std::string_view what, std::string_view owner, std::string_view relation,
               std::string_view target) const {
    auto links = select::candidates_of(registry, target);
    if (!links || links->empty()) return ok_status();
    const auto& list = links.value();
    if (std::any_of(list.begin(), list.end(),
                    [&](const schema::Location& l) { return select::compatible(at, l, sources); })) {
      return ok_status();
    }
    // Planning it across units would need a fetch of its own and a join the
    // merge does not make; read in the unit, it would read whatever the
    // unit's source holds under that name, or fail there.
    return fail(fmt("联邦查询的{}跨源：关系 {}.{} 的目标 {} 在 {}，取数单元 {} 在 {}（一个取数单元读不到另一数据源，拒绝）",
                    {what, owner, relation, target, place_of(list.front()), model, place_of(at)}));
  }
};

Status check_condition(const Unit& unit, const schema::Schema& schema, const Json& condition,
                       std::string_view hidden, const permission::Context* ctx) {
  // Planned as the unit's read will plan it; a predicate it refuses is its
  // to refuse, before anything is said of where the related model lives.
  auto planned = pipeline::relation_filter::plan(schema, unit.registry, ctx, condition, hidden);
  if (!planned || !planned.value()) return ok_status();
  for (const auto& pred : planned.value()->predicates) {
    if (auto s = unit.check("关系条件", schema.name, pred.relation, pred.model); !s) return s;
    for (const auto& nested : pred.nested) {
      if (auto s = unit.check("关系条件", pred.model, nested.relation, nested.model); !s) return s;
    }
  }
  return ok_status();
}

Status check_computes(const Unit& unit, const schema::Schema& schema, const pipeline::ast::Ast& ast,
                      const permission::Context* ctx) {
  // The computes the fields name (a field or a path below it), judged in
  // name order.
  const rbac::ReadableNames readable = pipeline::projection::readable_field_set(schema, ctx, unit.registry);
  for (std::string_view name : pipeline::checks::computes_named(schema, ast.fields)) {
    const schema::ComputeDef& def = *schema.compute(name);
    if (!def.agg || !def.agg->is_object() || def.agg->empty() || !def.agg->begin()->is_string()) continue;
    if (!readable.compute(name)) continue;
    const std::string& path = def.agg->begin()->get_ref<const std::string&>();
    const std::string relation = path.substr(0, path.find('.'));
    auto rel = schema.relations.find(relation);
    if (rel == schema.relations.end()) continue;
    if (auto s = unit.check(fmt("计算列 {} ", {name}), schema.name, relation, rel->second.model); !s) return s;
  }
  return ok_status();
}

Status check_group(const Unit& unit, const schema::Schema& schema, const Json& group) {
  auto spec = pipeline::group::parse(group, schema, unit.registry);
  if (!spec) return ok_status();
  for (const std::string& key : spec->by) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) continue;
    auto rel = schema.relations.find(std::string_view(key).substr(0, dot));
    if (rel == schema.relations.end()) continue;
    if (auto s = unit.check(fmt("分组键 {} ", {key}), schema.name, rel->first, rel->second.model); !s) return s;
  }
  return ok_status();
}

}  // namespace

Status check_unit(const schema::registry::Registry& registry, const datasource::DataSourceConfig& sources,
                  const schema::Location& at, const pipeline::ast::Ast& ast, const Json& params,
                  const permission::Context* ctx) {
  auto entry = registry.get_entry(ast.model);
  if (!entry) return ok_status();
  const schema::Schema& schema = entry.value()->schema;
  const Unit unit{registry, sources, at, schema.name};
  const Json* condition = pipeline::ast::resolve_param(ast.params, "condition", params);
  if (pipeline::ast::is_given(condition) && condition->is_object()) {
    if (auto s = check_condition(unit, schema, *condition, ast.hidden_join, ctx); !s) return s;
  }
  const Json* group = pipeline::ast::resolve_param(ast.params, "group", params);
  if (pipeline::ast::is_given(group)) return check_group(unit, schema, *group);
  // A raw pipeline reads no computed field.
  if (pipeline::ast::is_given(pipeline::ast::resolve_param(ast.params, "pipeline", params))) return ok_status();
  return check_computes(unit, schema, ast, ctx);
}

}  // namespace orvane::federation::plan::reach
