// Read planning: the plan of a query text (find, two-phase or aggregate),
// the page a list query asks for, and restoring a two-phase plan's order.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "computes/inject.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::query {

inline constexpr double kDefaultPageSize = 50;
// Larger pages are cut down to this size.
inline constexpr double kMaxPageSize = 5000;

struct Page {
  double page = 0;  // zero-based
  double pageSize = kDefaultPageSize;

  // {"page", "pageSize"} by the number rule: non-finite as 0, an integral
  // value of magnitude at most 2^53 as an integer, anything else as a double.
  Json to_value() const;
};

// The number rule of Page::to_value for any paging value.
Json page_number_value(double value);

// Page mode when `params` has "page" or "pageSize"; otherwise offset mode
// from the root parameters "skip" and "limit". The size always ends in
// [1, kMaxPageSize] (50 for a size that is not a positive finite number) and
// the page is a whole number >= 0. Never fails.
Page resolve_page(const pipeline::ast::Ast& ast, const Json& params);

enum class QueryMode { Find, TwoPhase, Aggregate };

struct QueryPlan {
  std::string collection;
  Json::array_t commands;  // one, or phase one and phase two
  std::optional<Json> postprocess;
  std::optional<Json> sort;  // the whole {"$sort": ...} stage of a two-phase plan
  QueryMode mode = QueryMode::Aggregate;
  // Where the commands wait for a value of the host (placeholders.hpp).
  Json::array_t placeholders;

  // {"collection", "commands", "mode", "postprocess", "sort"}; absent as
  // null; "placeholders" only when there are some.
  Json to_value() const&;
  Json to_value() &&;  // moves the commands out instead of copying them
};

// Where the merged owner and row condition of the root is bound.
inline constexpr std::string_view kOwnerParam = "__core_owner__";
inline constexpr std::string_view kOneLimitParam = "__core_one_limit__";
inline constexpr std::string_view kOneSortParam = "__core_one_sort__";
// Phase two's match waits for phase one's identifiers in place of this text.
inline constexpr std::string_view kPhaseOneIds = "{{phase1.ids}}";

// Plans a query text against a copy of `params`; the caller's value is never
// changed.
Result<QueryPlan> plan_query(std::string_view gql, const Json& params, const schema::registry::Registry& registry,
                             const permission::Context* ctx);
// The same with a value the caller no longer needs, which planning writes
// into instead of a copy.
Result<QueryPlan> plan_query(std::string_view gql, Json&& params, const schema::registry::Registry& registry,
                             const permission::Context* ctx);
// The same, with a limit of 1 bound unless the query gives a limit, and its
// sort (or none) followed by "_id", unless it passes a raw pipeline or
// groups.
Result<QueryPlan> plan_query_one(std::string_view gql, const Json& params,
                                 const schema::registry::Registry& registry, const permission::Context* ctx);
Result<QueryPlan> plan_query_one(std::string_view gql, Json&& params, const schema::registry::Registry& registry,
                                 const permission::Context* ctx);

// Plans a parsed query; the owner condition and reserved parameters are
// written into `params`.
Result<QueryPlan> plan_query_ast_mut(pipeline::ast::Ast ast, Json& params, const schema::registry::Registry& registry,
                                     const permission::Context* ctx);

// A parsed query after the opening of read planning, ready for build_plan.
struct PreparedRead {
  pipeline::ast::Ast ast;                  // condition bound, dependencies injected
  pipeline::ast::Ast planned;              // its copy for the post-processing description
  computes::inject::InjectInfo info;       // what the injection added
  const schema::Schema* schema = nullptr;  // the root model, owned by the registry
  bool raw = false;                        // the caller passed a pipeline of its own
};

// The opening every read plan shares: the context refusals, the model
// lookup, the read rule and RBAC read check, the caller's condition and sort
// judged on the model, the owner and row conditions bound (under
// kOwnerParam, written into `params`), the dependencies of asynchronous
// computed fields injected (none for a raw pipeline or a grouping), the
// flattened copy, and the read checks of every selected relation.
Result<PreparedRead> prepare_read(pipeline::ast::Ast ast, Json& params, const schema::registry::Registry& registry,
                                  const permission::Context* ctx);

// Builds the commands of a query whose access checks and injection are done:
// `ast` drives the pipeline, `planned` (the flattened selection) becomes the
// post-processing description.
Result<QueryPlan> build_plan(pipeline::ast::Ast ast, pipeline::ast::Ast planned, computes::inject::InjectInfo info,
                             const Json& params, const schema::registry::Registry& registry,
                             const permission::Context* ctx);

// Whether the root parameter "pipeline" is bound to an array: only that is
// taken as the caller's own pipeline.
bool has_pipeline(const pipeline::ast::Ast& ast, const Json& params);

// With a context, every selected relation (nested ones too) must be readable
// on its model and its target model readable by rule and RBAC. With `params`
// and a non-internal context, each relation's condition and sort must also
// name only what the context may read on the target model, its hidden join
// field (rbac::hidden_join_field) included. `hidden` is the root model's
// own hidden join field (pipeline::ast::Ast::hidden_join).
Status check_readable_relations(const pipeline::ast::RelList& relations, const schema::Schema& schema,
                                const schema::registry::Registry& registry, const permission::Context* ctx,
                                const Json* params = nullptr, std::string_view hidden = {});

// A condition or sort may only name what the context can read: a filter on a
// hidden field would reveal its values one query at a time. Logical groups,
// "$not"/"$elemMatch" operands and "$expr" field references are judged too.
// Without a context, or for an internal one, everything passes. `hidden`
// names the model's hidden join field where its documents come through a
// link whose key the context may not read (rbac::hidden_join_field): it is
// judged as a field the context may not read, and "$$" variables with it.
// `in_part` marks documents that hold more than the context may read,
// whatever the model's rules say: those a lookup reaches below such a link,
// where the enclosing lookups' variables hold its key, and a grouped query's,
// whose key lookups join related documents whole ahead of its condition.
// Variables, "$" alone and the operators that read a whole document are
// judged there as for a context that reads the model in part.
Status check_condition_readable(const schema::registry::Registry& registry, const schema::Schema& schema,
                                const permission::Context* ctx, const Json& condition,
                                std::string_view hidden = {}, bool in_part = false);
// A grouped query sorts its groups: a key that names one of the `aliases`
// (the group's "agg" object) is the group's own value, not a field.
Status check_sort_readable(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, const Json& sort, std::string_view hidden = {},
                           const Json* aliases = nullptr);

// The same judgement of a condition that selects the documents a write
// changes: which documents a write touches, counts or returns must not hang
// on a hidden value either. "_id" by identity (a value, "$eq" or "$in") is
// always allowed, so a context that may write a model it may not read still
// writes by identifier; every other name needs the model's read rule too.
Status check_write_condition_readable(const schema::registry::Registry& registry, const schema::Schema& schema,
                                      const permission::Context* ctx, const Json& condition);

// What a write copies out of a stored document (the source of "$rename")
// must be readable like a condition on it: the model's read rule and the
// field the path reaches. Refused with "ERR_PERMISSION:无访问权限".
Status check_write_source_readable(const schema::registry::Registry& registry, const schema::Schema& schema,
                                   const permission::Context* ctx, std::string_view path);

// Whether a plan's sort stage orders by a dotted path ({"$sort": {"a.b": 1}}).
bool sorts_by_relation(const Json* sort);

// Puts two-phase results back into phase one's order of identifiers (stable;
// unknown identifiers last). Only with a sort and two or more identifiers.
void restore_sort_order(Json::array_t& items, const Json::array_t& ids, const Json* sort);

}  // namespace orvane::command::query
