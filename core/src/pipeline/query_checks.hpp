// Checks that the root pipeline and every relation lookup apply alike to a
// query's parameters: the text2query row cap and the refusal of conditions
// and sorts on relation-aggregate computes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::checks {

// The most rows one text2query read (root or relation) may ask for.
inline constexpr std::int64_t kT2qMaxLimit = 1000;

// Under text2query a numeric limit below zero is refused: several stores read
// a negative limit as "no limit", which would slip past the row cap.
Status refuse_negative_t2q_limit(bool text2query, const Json& limit);

// The smaller of the number and kT2qMaxLimit, truncated toward zero to a
// signed 64-bit integer; values beyond that range saturate. A NaN reads as
// the cap.
Json capped_t2q_limit(const Json& number);

// Refuses a condition key (top level or inside "$and"/"$or"/"$nor" arrays)
// that names a relation-aggregate compute of the model, by its name or its
// name followed by ".": such a value is computed after the match and the sort,
// so the test would silently see a missing field.
Status refuse_agg_compute_condition(const schema::Schema& schema, const Json& condition);

// The same refusal for the top-level keys of a sort object.
Status refuse_agg_compute_sort(const schema::Schema& schema, const Json& sort);

// The model's computes that `key` names: one named by the whole key or by
// the part of it before one of its "."s, each looked up by name, since a
// model may declare thousands. Each is passed to `each` with its name, in
// ascending order.
template <class Each>
void for_each_compute_named(const schema::Schema& schema, std::string_view key, Each&& each) {
  for (std::size_t dot = key.find('.');; dot = key.find('.', dot + 1)) {
    const std::string_view name = key.substr(0, dot);
    if (const schema::ComputeDef* def = schema.compute(name)) each(name, *def);
    if (dot == std::string_view::npos) return;
  }
}

// The names of the model's computes that some key names, sorted, each once;
// views into `keys`.
std::vector<std::string_view> computes_named(const schema::Schema& schema, std::span<const std::string> keys);

// Whether a lookup of the relation that `path` begins with, which joins the
// related documents whole (a grouped query's key lookup, the working array of
// a relation-aggregate compute), hands the context more than it may read: a
// field of the related model, or the relation's foreign join field where it
// may not read the local one (`hidden`: the model's own hidden join field,
// rbac::hidden_join_field). False where the path names no relation.
bool joins_unreadable(const schema::registry::Registry& registry, const schema::Schema& schema,
                      const permission::Context* ctx, std::string_view path, std::string_view hidden);

}  // namespace orvane::pipeline::checks
