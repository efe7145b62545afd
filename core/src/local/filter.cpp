// Filter matching over the candidate values of dotted paths.
#include "local/filter.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "bson.hpp"
#include "local/depth.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "refusal.hpp"
#include "text.hpp"

namespace orvane::local::filter {

namespace {

using value::compare;
using value::type_name;

bool equal(const Json& a, const Json& b) { return compare(a, b) == 0; }

// How a field's values equal a condition's: by the order, or (for `_id`) as
// identities, numbers of one kind only.
enum class Equality : bool { Order, Identity };

bool equal_as(Equality eq, const Json& a, const Json& b) {
  return eq == Equality::Identity ? value::same_identity(a, b) : equal(a, b);
}

// Some candidate, or an element of an array candidate, satisfies `test`.
template <class Test>
bool any_value(const Candidates& candidates, Test&& test) {
  for (const Json* c : candidates) {
    if (test(*c)) return true;
    if (c->is_array() && std::any_of(c->begin(), c->end(), test)) return true;
  }
  return false;
}

bool eq_hit(const Candidates& candidates, const Json& argument, Equality eq) {
  return any_value(candidates, [&](const Json& v) { return equal_as(eq, v, argument); });
}

Result<bool> cond_matches_as(const Candidates& candidates, const Json& condition, Scope& scope, Equality eq);
Result<bool> in_hit_as(const Candidates& candidates, const Json& argument, bool negate, Equality eq);

// One operator of an operator object: hit, no hit, or a failure.
struct OperatorCall {
  const Candidates& candidates;
  const Json& argument;
  const Json& operators;  // the whole operator object ($regex reads $options)
  Scope& scope;
  Equality eq;
};
using OperatorFn = Result<bool> (*)(const OperatorCall&);

Result<bool> op_eq(const OperatorCall& c) { return eq_hit(c.candidates, c.argument, c.eq); }

Result<bool> op_ne(const OperatorCall& c) {
  // A missing field is not "not null": {f: {$ne: null}} asks for f to be
  // present, as the SQL translation's IS NOT NULL does.
  if (c.candidates.empty()) return !c.argument.is_null();
  return !eq_hit(c.candidates, c.argument, c.eq);
}

template <Relation R>
Result<bool> op_range(const OperatorCall& c) {
  return ordered_hit(c.candidates, c.argument, R);
}

template <bool Negate>
Result<bool> op_in(const OperatorCall& c) {
  return in_hit_as(c.candidates, c.argument, Negate, c.eq);
}

Result<bool> op_not(const OperatorCall& c) {
  // A value under $not ({"$not": {"x": 1}}, {"$not": 5}) is no condition:
  // a document store refuses it, so reading it as "not equal" would answer
  // where the others do not. {} stays the negation of {f: {}}.
  if (!c.argument.is_object() || (!c.argument.empty() && !is_operator_object(c.argument))) {
    return fail(fmt("$not 需要操作符对象（如 {\"$gt\": 1}、{\"$regex\": …}），收到 {}，不能当作取值比较",
                    {type_name(c.argument)}));
  }
  auto inner = cond_matches_as(c.candidates, c.argument, c.scope, c.eq);
  if (!inner) return inner;
  return !*inner;
}

Result<bool> op_exists(const OperatorCall& c) { return !c.candidates.empty() == value::truthy(c.argument); }

Result<bool> op_options(const OperatorCall& c) {
  if (member(c.operators, "$regex") == nullptr) return fail("$options 出现在没有 $regex 的条件中，该修饰符无法生效");
  return true;
}

Result<bool> op_regex(const OperatorCall& c) {
  if (!c.argument.is_string()) return fail(fmt("$regex 需要字符串模式，收到 {}", {type_name(c.argument)}));
  std::string_view flags;
  if (const Json* options = member(c.operators, "$options"); options != nullptr && !options->is_null()) {
    if (!options->is_string()) return fail(fmt("$options 需要字符串，收到 {}", {type_name(*options)}));
    flags = options->get_ref<const std::string&>();
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (flags[i] != 'i' && flags[i] != 'm' && flags[i] != 's') {
        // Name the whole character, not one byte of it.
        auto cp = decode_utf8(flags, i);
        return fail(fmt("不支持的 $regex 修饰符: '{}'（本地求值器仅支持 i/m/s，拒绝静默）", {flags.substr(i, cp.length)}));
      }
    }
  }
  auto pattern = c.scope.env.regexes.get(flags, c.argument.get_ref<const std::string&>());
  if (!pattern) return std::move(pattern).failure();
  for (const Json* candidate : c.candidates) {
    auto search = [&](const Json& v) -> Result<bool> {
      if (!v.is_string()) return false;
      return (*pattern)->search(v.get_ref<const std::string&>());
    };
    if (candidate->is_array()) {
      for (const Json& element : *candidate) {
        auto hit = search(element);
        if (!hit || *hit) return hit;
      }
    } else {
      auto hit = search(*candidate);
      if (!hit || *hit) return hit;
    }
  }
  return false;
}

struct OperatorEntry {
  std::string_view key;
  OperatorFn fn;
};
constexpr OperatorEntry kOperators[] = {
    {"$eq", op_eq},
    {"$ne", op_ne},
    {"$gt", op_range<Relation::Greater>},
    {"$gte", op_range<Relation::GreaterOrEqual>},
    {"$lt", op_range<Relation::Less>},
    {"$lte", op_range<Relation::LessOrEqual>},
    {"$in", op_in<false>},
    {"$nin", op_in<true>},
    {"$not", op_not},
    {"$exists", op_exists},
    {"$regex", op_regex},
    {"$options", op_options},
};

bool satisfies(const Json& v, const Json& argument, Relation relation) {
  auto c = compare(v, argument);
  switch (relation) {
    case Relation::Greater: return c > 0;
    case Relation::GreaterOrEqual: return c >= 0;
    case Relation::Less: return c < 0;
    case Relation::LessOrEqual: return c <= 0;
  }
  return false;
}

constexpr std::string_view kGroupKeys[] = {"$and", "$or", "$nor"};

// Whether some key of the object begins with "$".
bool has_operator_key(const Json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().starts_with('$')) return true;
  }
  return false;
}

// Whether the logical groups of `filter` ($and, $or, $nor) hold for `doc`.
Result<bool> groups_hold(const Json& doc, const Json& filter, Scope& scope) {
  for (std::string_view key : kGroupKeys) {
    const Json* group = member(filter, key);
    if (group == nullptr) continue;
    if (!group->is_array()) return fail(fmt("{} 需要数组", {key}));
    if (key == "$nor" && group->empty()) return fail("$nor 需要非空数组");
    // $and stops at the first miss, $or and $nor at the first match.
    const bool stop_on = key != "$and";
    bool stopped = false;
    for (const Json& sub : *group) {
      auto m = matches_in(doc, sub, scope);
      if (!m) return m;
      if (*m == stop_on) {
        stopped = true;
        break;
      }
    }
    const bool group_holds = key == "$and" ? !stopped : key == "$or" ? stopped : !stopped;
    if (!group_holds) return false;
  }
  return true;
}

}  // namespace

bool fields_tested(const Json& filter, std::vector<std::string_view>& roots) {
  // The groups nest as deep as the caller wrote them: an explicit stack.
  std::vector<const Json*> pending{&filter};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_null()) continue;
    if (!current->is_object()) return false;
    for (auto it = current->begin(); it != current->end(); ++it) {
      const std::string& key = it.key();
      if (key.empty()) return false;  // the empty path reaches the whole document
      if (key[0] != '$') {
        roots.push_back(std::string_view(key).substr(0, key.find('.')));
        continue;
      }
      const bool group = key == "$and" || key == "$or" || key == "$nor";
      if (!group || !it->is_array()) return false;
      for (const Json& sub : *it) pending.push_back(&sub);
    }
  }
  return true;
}

bool is_operator_object(const Json& condition) {
  return condition.is_object() && !condition.empty() && !bson::is_extended(condition) && has_operator_key(condition);
}

Result<bool> matches(const Json& doc, const Json& filter) { return matches_with_vars(doc, filter, no_vars()); }

Result<bool> matches_with_vars(const Json& doc, const Json& filter, const Json& variables) {
  return in_fresh_scope(variables, [&](Scope& scope) { return matches_in(doc, filter, scope); });
}

Result<bool> matches_in(const Json& doc, const Json& filter, Scope& scope) {
  DepthGuard guard(scope.env.depth);
  if (guard.exceeded()) return guard.failure();
  if (filter.is_null()) return true;
  if (!filter.is_object()) {
    return fail(fmt("filter 必须是对象或 null，收到 {}（拒绝静默按「无过滤」处理）", {type_name(filter)}));
  }
  // Most filters name fields only: the operators are looked up only in one
  // that has a "$" key.
  if (has_operator_key(filter)) {
    if (auto held = groups_hold(doc, filter, scope); !held || !*held) return held;
    if (const Json* expr = member(filter, "$expr")) {
      auto v = value::eval_expr(*expr, doc, scope);
      if (!v) return std::move(v).failure();
      if (!v->is_boolean()) {
        return fail(fmt("$expr 必须求值为布尔，收到 {}（拒绝静默按真值处理）", {type_name(*v)}));
      }
      if (!v->get<bool>()) return false;
    }
  }
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    if (key.starts_with('$')) {
      if (key == "$and" || key == "$or" || key == "$nor" || key == "$expr") continue;
      return fail(refusal::top_operator(key));
    }
    const Equality eq = key == "_id" && scope.id_is_identity ? Equality::Identity : Equality::Order;
    const std::string_view outer = std::exchange(scope.field, key);
    auto m = cond_matches_as(value::resolve_path_candidates(doc, key), *it, scope, eq);
    scope.field = outer;
    if (!m || !*m) return m;
  }
  return true;
}

Result<bool> cond_matches(const Candidates& candidates, const Json& condition) {
  return in_fresh_scope(no_vars(), [&](Scope& scope) { return cond_matches(candidates, condition, scope); });
}

Result<bool> cond_matches(const Candidates& candidates, const Json& condition, Scope& scope) {
  return cond_matches_as(candidates, condition, scope, Equality::Order);
}

Result<bool> in_hit(const Candidates& candidates, const Json& argument, bool negate) {
  return in_hit_as(candidates, argument, negate, Equality::Order);
}

namespace {

Result<bool> cond_matches_as(const Candidates& candidates, const Json& condition, Scope& scope, Equality eq) {
  DepthGuard guard(scope.env.depth);
  if (guard.exceeded()) return guard.failure();
  if (!is_operator_object(condition)) return eq_hit(candidates, condition, eq);
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    const auto* entry = std::find_if(std::begin(kOperators), std::end(kOperators),
                                     [&](const OperatorEntry& e) { return e.key == it.key(); });
    if (entry == std::end(kOperators)) {
      return fail(refusal::filter_operator(it.key(), scope.field));
    }
    auto hit = entry->fn(OperatorCall{candidates, *it, condition, scope, eq});
    if (!hit || !*hit) return hit;
  }
  return true;
}

Result<bool> in_hit_as(const Candidates& candidates, const Json& argument, bool negate, Equality eq) {
  if (!argument.is_array()) {
    return fail(fmt("{} 需要数组，收到 {}", {negate ? "$nin" : "$in", type_name(argument)}));
  }
  // As with $ne, a missing field is not "not null" for a $nin that lists null.
  if (negate && candidates.empty()) {
    return std::none_of(argument.begin(), argument.end(), [](const Json& v) { return v.is_null(); });
  }
  const bool paired = std::any_of(argument.begin(), argument.end(),
                                  [&](const Json& wanted) { return eq_hit(candidates, wanted, eq); });
  return paired != negate;
}

}  // namespace

bool ordered_hit(const Candidates& candidates, const Json& argument, Relation relation) {
  const bool whole_arrays = argument.is_array();
  for (const Json* c : candidates) {
    if (c->is_array()) {
      if (whole_arrays && satisfies(*c, argument, relation)) return true;
      for (const Json& element : *c) {
        if (satisfies(element, argument, relation)) return true;
      }
    } else if (satisfies(*c, argument, relation)) {
      return true;
    }
  }
  return false;
}

}  // namespace orvane::local::filter
