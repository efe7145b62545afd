// The aggregate SELECT: relation lookups become LEFT JOINs, a $group stage a
// GROUP BY statement; one statement per pipeline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/ir.hpp"
#include "dialect/locate.hpp"
#include "dialect/select/relation_agg.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::select {

// The texts joined by `sep`.
inline std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  std::size_t size = 0;
  for (const std::string& p : parts) size += p.size() + sep.size();
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "SELECT " and the items joined by ", ", then each of `rest`, written once
// into one buffer: a grouped statement's select list may run to megabytes.
inline std::string select_text(const std::vector<std::string>& items, std::initializer_list<std::string_view> rest) {
  constexpr std::string_view kSelect = "SELECT ";
  constexpr std::string_view kSep = ", ";
  std::size_t size = kSelect.size();
  for (const std::string& item : items) size += item.size() + kSep.size();
  for (std::string_view part : rest) size += part.size();
  std::string out;
  out.reserve(size);
  out += kSelect;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += kSep;
    out += items[i];
  }
  for (std::string_view part : rest) out += part;
  return out;
}

// ---------------------------------------------------------------- paging

// Paging composed in pipeline order: a $skip after a $limit shortens the
// page, a second $limit only narrows it. Counts are read as the local
// evaluator reads them, so a bad one is refused rather than read as "none".
struct Paging {
  std::int64_t skip = 0;
  std::optional<std::int64_t> limit;

  Status add_skip(const Json& value) {
    auto n = types::stage_count("$skip", value);
    if (!n) return std::move(n).failure();
    skip = *n > INT64_MAX - skip ? INT64_MAX : skip + *n;
    if (limit) limit = std::max<std::int64_t>(0, *limit - *n);
    return ok_status();
  }
  Status add_limit(const Json& value) {
    auto n = types::stage_count("$limit", value);
    if (!n) return std::move(n).failure();
    limit = limit ? std::min(*limit, *n) : *n;
    return ok_status();
  }
  bool pages() const { return limit.has_value() || skip > 0; }
};

// ---------------------------------------------------------------- $sort

// The keys of one $sort stage of a pipeline (the root's, a relation
// lookup's, or the one after a $group), read by types::sort_keys as every
// executor reads them. `paged`: a $skip or $limit came before it in the same
// pipeline, a page that one statement cannot cut before it orders again.
Result<std::vector<types::SortKey>> sort_stage(const Json& value, bool paged);

// Puts what a later $sort stage orders by before what the earlier ones do:
// it orders every row again, and since every executor sorts stably the
// earlier order only breaks its ties.
template <class T>
void order_before(std::vector<T>& order, std::vector<T> later) {
  order.insert(order.begin(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
}

// The ORDER BY word of a key's direction.
std::string_view order_word(Backend backend, bool descending);

// One relation lookup joined to the statement as "r{position}".
struct Join {
  std::optional<std::size_t> parent;  // the join this one is nested in
  std::optional<std::int64_t> skip;   // paging of each parent's related rows
  std::optional<std::int64_t> limit;
  std::string relation;               // name in the parent model
  std::string alias;                  // the lookup's "as"
  std::string model;                  // target model
  std::string local_field;
  std::string foreign_field;
  std::vector<std::string> path;      // relation names from the root down to this one
  std::vector<bool> ones;             // per level of `path`: to-one
  std::optional<Json> condition;      // the lookup pipeline's condition on related rows
  std::vector<types::SortKey> sort;   // its $sort stages' keys, by priority (views into the command)
  bool is_one = false;
  // The related fields its $project keeps (every declared one without).
  Projection projection;
  // Left out of the documents by a $project that does not keep it; still
  // joined where an order or a nested join reads it.
  bool hidden = false;
  // A to-one relation's array turned into its one document (or nothing) by
  // an $unwind that keeps documents without one, as its join gives it.
  bool unwound = false;
};

// The joins of one level (the root's, or those nested in one lookup) by
// their "as", so that an $unwind finds its join without a search of every
// join: a command may look up hundreds of relations.
struct LevelJoins {
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_alias;  // positions in the joins
  std::set<std::string, std::less<>> ones;                                // "as" of the to-one joins

  void add(const std::vector<Join>& joins, std::size_t n);
  // Marks the joins an $unwind of `alias` turns into single documents.
  void unwind(std::vector<Join>& joins, std::string_view alias) const;
};

// The relation an $unwind stage turns into a single document: its path, a
// to-one relation in `ones`, with preserveNullAndEmptyArrays true (one that
// drops the documents without a related one, or numbers the elements, is
// what a LEFT JOIN does not do).
Result<std::string> unwound_relation(const Json& unwind, const std::set<std::string, std::less<>>& ones);
// The refusal of a to-one lookup left an array.
Fail not_unwound(std::string_view alias);

// The relation a lookup of `model` stands for: the relation named `as`, else
// the first (ascending by name) whose target model or collection is `from`.
std::optional<Join> resolve_join(const schema::Schema& model, const schema::registry::Registry& registry,
                                 std::string_view as, std::string_view from);

// Adds the join of `lookup` and of the lookups nested in it to `joins`.
Status collect_lookup(const schema::Schema& model, const schema::registry::Registry& registry, const Json& lookup,
                      std::optional<std::size_t> parent, const std::vector<std::string>& path,
                      const std::vector<bool>& ones, std::vector<Join>& joins, std::vector<std::string>& warnings);

// The condition a lookup pipeline puts on the related rows, without the
// correlation {"$expr": {"$eq"|"$in": ["$<foreignField>", "$$<let variable>"]}}
// that the join's ON clause states; any other use of a lookup variable is
// refused, since it cannot be translated. Only the first `stage_count`
// stages of its pipeline are read.
Result<std::optional<Json>> lookup_extra_condition(const Json& lookup, std::string_view foreign_field,
                                                   std::size_t stage_count = SIZE_MAX);

// A rendered join: the clause after FROM, its select items and row columns,
// the parameters of its condition.
struct JoinSql {
  std::string clause;
  std::vector<std::string> items;
  std::vector<ir::RowCol> columns;
  Json::array_t params;
};
// The labels of one statement's select list: each one the dialects keep
// whole and read alike, none twice. A root field's column is labelled by its
// physical name, so a field "p_0_title" meets the label of the relation p's
// "title", "p_0_title", which the engines would then resolve to either
// column.
class Labels {
 public:
  // A label the statement already uses.
  void reserve(std::string label) { taken_.insert(std::move(label)); }
  // `wanted`, or a short "__c{n}" when a dialect would not keep it as written
  // (too long, NUL, a character beyond the Basic Multilingual Plane, a blank
  // or control character first) or it is taken.
  std::string take(std::string wanted);

 private:
  std::set<std::string, std::less<>> taken_;
  std::size_t seq_ = 0;
};

// Whether a $project left the join's documents out, its own or an
// enclosing relation's.
bool join_hidden(const std::vector<Join>& joins, std::size_t n);
// `root` is the aggregated model, whose columns the top-level joins read.
Result<JoinSql> render_join(Backend backend, const schema::Schema& root, const schema::registry::Registry& registry,
                            const std::vector<Join>& joins, std::size_t n, std::size_t& counter,
                            std::vector<std::string>& warnings, Labels& labels);
// The ORDER BY items that keep each parent's related rows in the lookup's
// order (window joins by their row number), ending with the related _id.
Result<std::vector<std::string>> join_order_items(Backend backend, const schema::registry::Registry& registry,
                                                  const std::vector<Join>& joins, std::size_t n);

// ---------------------------------------------------------------- computed aggregates

// A compute whose value aggregates related rows, asked for by a lookup "_"
// + name; joined as a grouped subquery "a{position}".
struct ComputeAgg {
  std::string name;           // the compute; also the output column
  std::string relation;       // the relation its aggregate reads
  std::string model;          // the relation's target model
  std::string local_field;    // on the aggregated model
  std::string foreign_field;  // on the target model
  std::string op;             // the aggregate operator as written
  std::optional<std::string> field;  // the aggregated field of the target
  std::optional<Json> condition;     // the lookup's conditions on related rows (row rules)
  // Why those conditions cannot be translated; reported when the join is
  // rendered, after the target model is found, so that an unregistered
  // target is what the host hears about first.
  std::optional<std::string> condition_refusal;
  // Left out of the documents by a $project that does not keep it.
  bool hidden = false;
};

// The computed aggregate a lookup "_" + name stands for; std::nullopt when
// the model has no such aggregate compute, so the lookup is a relation one.
Result<std::optional<ComputeAgg>> resolve_compute_agg(const schema::Schema& model, const Json& lookup);

// The LEFT JOIN of computed aggregate `n` with its one column.
Result<JoinSql> render_compute_agg(Backend backend, const schema::registry::Registry& registry,
                                   const schema::Schema& model, const ComputeAgg& agg, std::size_t n,
                                   std::size_t& counter, std::vector<std::string>& warnings, Labels& labels);

// Answers the proxy keys "{as}.0" of relation-aggregate predicates with
// their [NOT] EXISTS test on the statement's rows "t".
class PredResolver final : public filter::RelPredResolver {
 public:
  PredResolver(const std::vector<relation_agg::SqlRelPredicate>& preds, const schema::Schema& model,
               const schema::registry::Registry& registry, Backend backend);

  Result<std::optional<filter::WhereClause>> resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                                     std::vector<std::string>* warnings) const override;

 private:
  // Each predicate by its lookup's "as" (the first of a repeated one): a
  // condition holds one proxy key per predicate, so a search of the list
  // for each would cost the square of their number.
  std::unordered_map<std::string_view, const relation_agg::SqlRelPredicate*> by_as_;
  const schema::Schema& model_;
  const schema::registry::Registry& registry_;
  Backend backend_;
};

// ---------------------------------------------------------------- $group

enum class GroupAggKind : unsigned char { Count, CountField, Sum, Avg, Min, Max };

struct GroupKey {
  std::string alias;  // its place in the documents: "_id", or "_id." and its place inside an _id object
  std::string path;   // referenced field path
};

struct GroupAggCol {
  std::string alias;
  std::optional<std::string> field;
  GroupAggKind kind;
};

// A group may hold thousands of keys and accumulators, each looked up by
// name for every output, condition and order: the names are indexed.
struct GroupSpec {
  std::vector<GroupKey> keys;
  std::vector<GroupAggCol> aggs;  // in ascending alias order, as the stage's members come
  // Every place a key's alias passes through ("_id", "_id.a", "_id.a.b")
  // with the positions of the keys at or below it, in key order.
  std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> keys_under;

  // The positions of the keys at or below `name`; nullptr for none.
  const std::vector<std::size_t>* keys_at(std::string_view name) const;
  // The position of the accumulator named `alias`.
  std::optional<std::size_t> agg_at(std::string_view alias) const;
};

Result<GroupSpec> parse_group(const Json& stage);
// Refuses a "$$name" reference where a $group takes a field: read as one it
// would name the column "name". The local evaluator binds $$ROOT and
// $$CURRENT to the whole document, which no column holds, and refuses every
// other name as unbound.
Status refuse_variable(std::string_view reference);
// One value of the documents a $group gives: a key, an accumulator, or the
// null "_id" of a group without keys, at its place in those documents.
struct GroupOutput {
  enum class From : unsigned char { Key, Agg, NullId };
  From from = From::NullId;
  std::size_t index = 0;          // of the key or the accumulator
  std::vector<std::string> path;  // one segment per level
};

// The documents a $group gives, as the local evaluator gives them ("_id"
// and the accumulators), or as a $project after it leaves them.
struct GroupShape {
  std::vector<GroupOutput> outputs;
  bool projected = false;
  // Names of the projected documents and the group's own names they read:
  // {"k": "$_id"} gives {"k", "_id"}, a kept accumulator its own name.
  std::vector<std::pair<std::string, std::string>> renames;
  // The first of the renames of each name of the projected documents.
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> rename_of;

  // The group's own name ("_id", "_id.k", an accumulator) that `name` of
  // the documents reads; std::nullopt when they have nothing there.
  std::optional<std::string> group_name_of(std::string_view name) const;
};

// The shape of `group`'s documents after `project` (nullptr for none);
// refuses a projection that is not an inclusion, an exclusion or a
// rename of the group's own values, as the statement could not give it.
Result<GroupShape> group_shape(const GroupSpec& group, const Json* project);

// A sort key after a $group, in the group's own names.
struct GroupSortKey {
  std::string name;
  bool descending;
};

// What follows a $group in the pipeline, in the translation of the group.
struct GroupTail {
  // A $match after the group; `projected`: after its $project, so it names
  // fields of the projected documents.
  struct Having {
    const Json* filter;
    bool projected;
  };
  std::vector<Having> having;
  std::vector<GroupSortKey> sort;  // by priority
  std::int64_t skip = 0;
  std::optional<std::int64_t> limit;
  std::optional<GroupShape> shape;  // set by a $project after the group
  // The document a keyless group answers with when no row reaches it (the
  // default of a following $replaceRoot), or nullptr for no document.
  const Json* empty_default = nullptr;
};

// A $match before any $group; `projected`: after the root's $project, so it
// may read only what that keeps.
struct RootMatch {
  const Json* filter;
  bool projected;
};

// `projection`: the root's $project before the group, or nullptr.
Result<ir::SqlStmt> translate_group(Backend backend, const LocatedModel& located,
                                    const schema::registry::Registry& registry, const GroupSpec& group,
                                    const std::vector<RootMatch>& matches, const Projection* projection,
                                    const std::vector<Join>& joins, const GroupTail& tail, std::size_t& counter,
                                    std::vector<std::string>* warnings,
                                    const filter::RelPredResolver* rel_pred = nullptr);

// ---------------------------------------------------------------- entry

Result<std::vector<ir::SqlStmt>> translate_aggregate(Backend backend, const LocatedModel& located,
                                                     const Json& stages, const schema::registry::Registry& registry,
                                                     std::vector<std::string>& warnings,
                                                     std::vector<ir::UnsupportedEntry>& unsupported);

}  // namespace orvane::dialect::select
