// A list query planned together with the count command of its total.
#pragma once

#include <optional>
#include <string_view>

#include "command/query.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::count {

// Where a paged list binds its skip and limit when its query names none.
inline constexpr std::string_view kPageSkipParam = "__core_page_skip__";
inline constexpr std::string_view kPageLimitParam = "__core_page_limit__";

struct CountQueryPlan {
  query::QueryPlan plan;
  // countDocuments over the list's own condition; for a list of groups (the
  // group parameter) or of what a caller's own pipeline gives, an aggregate
  // whose one document {"count": n} counts them.
  Json countCommand;
  query::Page page;
  bool cut = true;    // the list is limited to the page; false when it holds every row

  // Whether rows lie beyond this page, given the host's count of them: more
  // than this page and those before it, where the list is cut to a page; a
  // list of every row leaves none (NaN: false).
  bool has_more(double total) const;

  // The plan's JSON form with "countCommand", "page" and "pageSize" added.
  Json to_value() const&;
  Json to_value() &&;
};

// The caller's condition narrowed to what the context may read: the owner
// condition, then the RBAC "read" row condition; {} when nothing remains. A
// condition that is neither null nor an object is refused rather than
// wrapped or dropped.
Result<Json> read_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const permission::Context* ctx, const Json* condition);

// Plans the page that `params` asks for ("page"/"pageSize", or the query's
// own skip and limit) and the count of every row (or group) the list can
// reach. The caller's `params` are not changed.
Result<CountQueryPlan> plan_query_with_count(std::string_view gql, const Json& params,
                                             const schema::registry::Registry& registry,
                                             const permission::Context* ctx);
// The same with a value the caller no longer needs, which planning writes
// into instead of a copy.
Result<CountQueryPlan> plan_query_with_count(std::string_view gql, Json&& params,
                                             const schema::registry::Registry& registry,
                                             const permission::Context* ctx);

}  // namespace orvane::command::count
