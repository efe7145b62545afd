// Filter matching: whether one document satisfies a filter object of logical
// groups, $expr and per-field conditions.
#pragma once

#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"
#include "local/value/path.hpp"

namespace orvane::local::filter {

using value::Candidates;

// The four range operators.
enum class Relation { Greater, GreaterOrEqual, Less, LessOrEqual };

// Whether `doc` satisfies `filter` (null matches everything); `variables`
// are read by $expr. The Scope forms share a command's compiled patterns and
// depth across its documents.
Result<bool> matches(const Json& doc, const Json& filter);
Result<bool> matches_with_vars(const Json& doc, const Json& filter, const Json& variables);
Result<bool> matches_in(const Json& doc, const Json& filter, Scope& scope);

// Adds to `roots` the first segment of every field path `filter` tests,
// through $and, $or and $nor: a document holding just those members matches
// as the whole document does. False when the filter may read more ($expr, an
// empty path) or has a shape its evaluation refuses.
bool fields_tested(const Json& filter, std::vector<std::string_view>& roots);

// Whether a field condition is an operator object: a non-empty object with a
// key that begins with "$", other than the five Extended JSON wrappers.
bool is_operator_object(const Json& condition);

// One field condition (an operator object or a value to equal) over the
// values its path reached.
Result<bool> cond_matches(const Candidates& candidates, const Json& condition);
Result<bool> cond_matches(const Candidates& candidates, const Json& condition, Scope& scope);

// $in (negate false) or $nin (negate true); the argument must be an array.
Result<bool> in_hit(const Candidates& candidates, const Json& argument, bool negate);

// Whether some candidate (or element of one) stands in `relation` to the
// argument.
bool ordered_hit(const Candidates& candidates, const Json& argument, Relation relation);

}  // namespace orvane::local::filter
