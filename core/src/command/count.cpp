// Paged lists with their count command.
#include "command/count.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "command/cmd.hpp"
#include "pipeline/group.hpp"
#include "pipeline/parse.hpp"
#include "rbac.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::command::count {

namespace {

using pipeline::ast::Ast;

constexpr std::string_view kRelationPredicate =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计";

// Sets the member of `params` that the root parameter `key` names, when the
// query has that parameter.
void bind_root(const Ast& ast, std::string_view key, Json& params, double value) {
  auto it = ast.params.find(key);
  if (it == ast.params.end()) return;
  const auto name = pipeline::ast::param_name(it->second);
  if (name) params[std::string(*name)] = query::page_number_value(value);
}

// Whether the list is one aggregate that groups the rows: its page holds
// groups.
bool lists_groups(const query::QueryPlan& plan) {
  if (plan.commands.size() != 1) return false;
  const Json* stages = member(plan.commands.front(), "pipeline");
  return stages != nullptr && stages->is_array() &&
         std::any_of(stages->begin(), stages->end(), [](const Json& s) { return member(s, "$group") != nullptr; });
}

// Whether the list is read from the caller's own stages, whose documents
// need not be the rows its condition keeps.
bool lists_own_stages(const Ast& ast, const Json& params) {
  const Json* stages = pipeline::ast::resolve_param(ast.params, "pipeline", params);
  return stages != nullptr && stages->is_array();
}

// The total of a list that is not simply the rows its condition keeps (a
// grouped one pages over its groups; a caller's stages may drop, cut or
// multiply rows): the same query, unpaged, and the count of the documents it
// gives. A grouped query is counted unsorted; a caller's stages keep the
// query's sort, which takes the place of their own $sort, so that the count
// is refused exactly where the list is.
Result<Json> count_of_list(Ast ast, Json params, bool own_stages, const schema::registry::Registry& registry,
                           const permission::Context* ctx, const schema::Schema& schema) {
  for (const std::string_view key : {"sort", "skip", "limit"}) {
    if (own_stages && key == "sort") continue;
    if (auto it = ast.params.find(key); it != ast.params.end()) ast.params.erase(it);
  }
  auto whole = query::plan_query_ast_mut(std::move(ast), params, registry, ctx);
  if (!whole) return std::move(whole).failure();
  // A grouped query plans one aggregate.
  Json& command = whole->commands.front();
  auto listed = command.find("pipeline");
  if (whole->commands.size() != 1 || listed == command.end() || !listed->is_array()) {
    return fail("列表不是单条聚合命令，无法按其文档计数");
  }
  Json::array_t stages = std::move(listed->get_ref<Json::array_t&>());
  pipeline::group::append_count_of_groups(stages);
  return cmd::cmd_aggregate(schema, std::move(stages));
}

}  // namespace

bool CountQueryPlan::has_more(double total) const {
  return cut && total > (page.page + 1) * page.pageSize;
}

Json CountQueryPlan::to_value() const& { return CountQueryPlan(*this).to_value(); }

Json CountQueryPlan::to_value() && {
  Json out = std::move(plan).to_value();
  out["countCommand"] = std::move(countCommand);
  Json page_value = page.to_value();
  out["page"] = std::move(page_value["page"]);
  out["pageSize"] = std::move(page_value["pageSize"]);
  return out;
}

Result<Json> read_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const permission::Context* ctx, const Json* condition) {
  if (condition != nullptr && !condition->is_null() && !condition->is_object()) {
    return fail(fmt("条件必须是对象，收到 {}", {condition->type_name()}));
  }
  const auto& policy = registry.policy();
  auto merged = permission::merge_owner_condition(policy.roleRules, schema, ctx, condition);
  auto narrowed = rbac::merge_row_condition(policy, schema.name, ctx, "read", std::move(merged));
  if (!narrowed) return std::move(narrowed).failure();
  std::optional<Json> filter = std::move(narrowed).value();
  if (!filter || filter->is_null()) return Json::object();
  return std::move(*filter);
}

Result<CountQueryPlan> plan_query_with_count(std::string_view gql, const Json& params,
                                             const schema::registry::Registry& registry,
                                             const permission::Context* ctx) {
  return plan_query_with_count(gql, Json(params), registry, ctx);
}

Result<CountQueryPlan> plan_query_with_count(std::string_view gql, Json&& params,
                                             const schema::registry::Registry& registry,
                                             const permission::Context* ctx) {
  auto parsed = pipeline::parse::parse_gql(gql);
  if (!parsed) return std::move(parsed).failure();
  Ast ast = std::move(parsed).value();
  auto entry = registry.get_entry(ast.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;

  if (!params.is_object()) params = Json::object();
  const query::Page page = query::resolve_page(ast, params);
  const double skip = page.page * page.pageSize;
  const bool page_mode = member(params, "page") != nullptr || member(params, "pageSize") != nullptr;
  // In offset mode a query without a limit lists every row from the first:
  // nothing lies beyond it, whatever the count.
  const bool cut = page_mode || ast.params.find("limit") != ast.params.end();
  if (page_mode) {
    if (ast.params.find("skip") == ast.params.end()) ast.params["skip"] = "@" + std::string(kPageSkipParam);
    if (ast.params.find("limit") == ast.params.end()) ast.params["limit"] = "@" + std::string(kPageLimitParam);
  }
  // The caller's own skip and limit follow the resolved page too: offset mode
  // rounds the skip down to a whole page, and a skip without a limit starts
  // over at the first row.
  bind_root(ast, "skip", params, skip);
  bind_root(ast, "limit", params, page.pageSize);

  const Json* condition = pipeline::ast::resolve_param(ast.params, "condition", params);
  static const Json kNoCondition = Json::object();
  const bool given = condition != nullptr && types::is_truthy(*condition);
  auto filter = read_filter(registry, schema, ctx, given ? condition : &kNoCondition);
  if (!filter) return std::move(filter).failure();
  if (types::has_relation_predicate(schema, filter.value())) return fail(std::string(kRelationPredicate));

  // A list that may group (by the group parameter) or is read from the
  // caller's stages is planned a second time, unpaged, for its count.
  const bool own_stages = lists_own_stages(ast, params);
  std::optional<std::pair<Ast, Json>> unpaged;
  if (own_stages || pipeline::ast::is_given(pipeline::ast::resolve_param(ast.params, "group", params))) {
    unpaged.emplace(ast.clone(), params);
  }
  auto plan = query::plan_query_ast_mut(std::move(ast), params, registry, ctx);
  if (!plan) return std::move(plan).failure();
  if (!unpaged || !(own_stages || lists_groups(plan.value()))) {
    return CountQueryPlan{std::move(plan).value(), cmd::cmd_count_documents(schema, std::move(filter).value()), page,
                          cut};
  }
  auto count = count_of_list(std::move(unpaged->first), std::move(unpaged->second), own_stages, registry, ctx,
                             schema);
  if (!count) return std::move(count).failure();
  return CountQueryPlan{std::move(plan).value(), std::move(count).value(), page, cut};
}

}  // namespace orvane::command::count
