// WHERE translation: a filter document becomes one condition text with its
// bound parameters, numbered by the statement's placeholder counter.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/column.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::dialect::filter {

// Filters nest through "$and"/"$or"/"$nor" arrays and "$not" objects, one
// recursion per level. Conversion admits 1000 JSON levels; no real filter
// comes near 256. A thread whose stack cannot hold that many levels (a small
// stack, a sanitized build's larger frames) is stopped by the stack check
// that every level makes as well.
inline constexpr int kMaxFilterDepth = 256;

struct WhereClause {
  std::string sql;          // the condition; empty means none
  Json::array_t params;  // in the order of their placeholders in `sql`

  bool operator==(const WhereClause&) const = default;
};

// Keys that stand for a condition on related rows rather than on a column.
class RelPredResolver {
 public:
  virtual ~RelPredResolver() = default;
  // The key's whole clause, std::nullopt when the key is not one of its
  // predicates, or a failure.
  virtual Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                                     std::vector<std::string>* warnings) const = 0;
};

// Maps a filter key to its column; std::nullopt when the key cannot be
// translated in this statement. Names in the result are logical.
using ColumnResolver = std::function<std::optional<ColumnRef>(std::string_view key)>;

struct Ctx {
  std::string alias;                          // table alias of the statement; may be empty
  ColumnResolver columns;                     // filter key -> column
  std::size_t& counter;                       // placeholders already written in the statement
  const RelPredResolver* rel_pred = nullptr;  // asked first for every field key
  std::vector<std::string>* warnings = nullptr;  // degraded translations; none: they fail
  Backend backend;
  // The model whose columns the keys name: a key that reaches a column
  // under a name that is not its field's own is refused.
  const schema::Schema& model;

  // The condition of a filter: null or {} give none.
  Result<WhereClause> root(const Json& filter);
  // The SQL column of a logical name: "alias.quoted_physical", or the name
  // unchanged under an empty alias. Refuses names that cannot be a column.
  Result<std::string> ident_of(std::string_view name) const;

  // The one message of a walk nested past kMaxFilterDepth.
  static Fail too_deep();

  int depth = 0;  // nesting of the walk in progress
  // The names are a group's keys and accumulators (HAVING): each is present
  // in every group document, null where it is null, and a range between one
  // and an operand of another kind is refused (the local evaluator orders
  // kinds by rank, the columns compare none).
  bool group_values = false;
};

// Clauses with text joined by `joiner` in a balanced tree: (a J b),
// ((a J b) J c), ((a J b) J (c J d)); one stays bare. The nesting grows
// with the logarithm of the count, so a group of thousands of members stays
// within every engine's expression depth, and the text is written once.
WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner);

// Compact JSON text: no blanks, keys in ascending order.
std::string json_text(const Json& value);

}  // namespace orvane::dialect::filter
