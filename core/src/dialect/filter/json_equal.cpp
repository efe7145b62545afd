// Equality of a whole JSON column (or an element of it) with an array or
// object operand, as the local evaluator compares values: numbers by value,
// an object's members in any order, texts by their characters however the
// stored text escapes them, every byte counted.
#include <string>
#include <utility>
#include <vector>

#include "dialect/filter/op.hpp"
#include "dialect/traits.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::dialect::filter::op {

namespace {

// How deep an operand is compared part by part: arrays nested in arrays
// are paths of positions, each level a few characters.
constexpr int kMaxPartsDepth = 256;
// How many objects, one inside the other, such a comparison goes through:
// each is a member found by its key, two tables of a join on MariaDB,
// which joins at most 61, one on SQLite, which joins at most 64.
constexpr std::size_t kMaxMemberChain = 30;

// A one-key object whose key begins with "$" ({"$date": …}, {"$numberLong":
// "1"}): the local evaluator compares the value it stands for, SQL would
// compare the object.
bool is_wrapper(const Json& value) {
  return value.is_object() && value.size() == 1 && value.begin().key().starts_with('$');
}

Status check_operand(const Ctx& ctx, const Target& t, const Json& operand) {
  std::vector<const Json*> pending{&operand};
  while (!pending.empty()) {
    const Json* at = pending.back();
    pending.pop_back();
    if (is_wrapper(*at)) {
      return fail(fmt("JSON 字段 \"{}\" 的整值条件里含 Extended JSON 包装 {}：本地求值器按它代表的值比较，SQL 按 JSON 结构比较，"
                      "结果会不同，拒绝翻译",
                      {t.key, compact(*at)}));
    }
    if (at->is_structured()) {
      for (const Json& inner : *at) pending.push_back(&inner);
    } else if (auto st = check_json_number(ctx, t.key, *at); !st) {
      // Each number inside is compared with the stored one at its place.
      return st;
    }
  }
  return ok_status();
}

// `value` with every whole double a 64-bit integer can be written as that
// integer: its shortest decimal would be another number to jsonb
// (9.223372036854776e18 is not 2^63 there). Walked with a stack: values
// nest as deep as the conversion lets them.
Json exact_numbers(Json value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* at = pending.back();
    pending.pop_back();
    if (at->is_number_float()) {
      Json held;
      const Json& exact = exact_json_number(*at, held);
      if (&exact == &held) *at = std::move(held);
    } else if (at->is_structured()) {
      for (Json& inner : *at) pending.push_back(&inner);
    }
  }
  return value;
}

// Where a part of the compared value is read: at a path of positions below
// a JSON value, or (a scalar member of an object) in a member row.
struct Part {
  std::string value;
  std::string path;  // a quoted literal: '$', '$[0][2]'
  std::string row;   // the member row's alias; the other two empty
};

// A member found by its key in the object at `object`, read in the rows
// `alias`.
struct KeyStep {
  Part object;
  std::string alias;
  std::string key;
};

// The tests of one member of an object (or of the whole value, without
// steps): its value read at `part` after the members met on the way.
struct Group {
  std::vector<KeyStep> chain;
  Part part;
  const Json* operand;
  int depth;  // of the operand within the whole one
};

// Writes the comparison of one value with the operand, part by part, its
// parameters bound in text order. Each member of an object is tested by a
// subquery of its own over the members met from the top, never inside
// another's: SQLite's parser holds about five subqueries one inside the
// other.
class PartsWriter {
 public:
  PartsWriter(Ctx& ctx, const Target& t) : ctx_(ctx), t_(t), traits_(ctx.backend.traits()) {}

  Result<WhereClause> equals(const std::string& value, const Json& operand) {
    std::vector<WhereClause> tests;
    if (auto st = group(Group{{}, Part{value, "'$'", ""}, &operand, 0}, tests); !st) return std::move(st).failure();
    return and_group(std::move(tests), "AND");
  }

 private:
  // Appends the group's tests to `tests`, then those of the members it
  // meets, each behind the last.
  Status group(const Group& g, std::vector<WhereClause>& tests) {
    if (g.chain.size() > kMaxMemberChain) {
      return fail(fmt("JSON 字段 \"{}\" 的整值条件里对象套对象超过 {} 层，{} 逐层比较写不下，拒绝翻译",
                      {t_.key, std::to_string(kMaxMemberChain), traits_.name}));
    }
    std::vector<WhereClause> own;
    std::string from;
    for (const KeyStep& step : g.chain) {
      if (!from.empty()) from += ", ";
      traits_.json_members(from, step.object.value, step.object.path, step.alias);
      WhereClause key;
      key.sql = same_text(key, fmt(traits_.json_member_key, {step.alias}), Json(step.key));
      own.push_back(std::move(key));
    }
    std::vector<Group> members;
    if (auto st = local(g, g.part, *g.operand, g.depth, own, members); !st) return st;
    WhereClause all = and_group(std::move(own), "AND");
    if (!from.empty()) all.sql = "EXISTS (SELECT 1 FROM " + from + " WHERE " + all.sql + ")";
    tests.push_back(std::move(all));
    for (const Group& member : members) {
      if (auto st = group(member, tests); !st) return st;
    }
    return ok_status();
  }

  // The tests of `operand` read at `part` that meet no member: its type,
  // its size, its scalars, its elements at their positions. Each member of
  // an object goes to `members`.
  Status local(const Group& g, const Part& part, const Json& operand, int depth, std::vector<WhereClause>& tests,
               std::vector<Group>& members) {
    if (depth > kMaxPartsDepth) {
      return fail(fmt("JSON 字段 \"{}\" 的整值条件嵌套超过 {} 层，拒绝翻译", {t_.key, std::to_string(kMaxPartsDepth)}));
    }
    if (stack::exhausted()) return stack::exhausted_failure();
    if (!operand.is_structured()) {
      auto test = scalar(part, operand);
      if (!test) return std::move(test).failure();
      tests.push_back(std::move(test.value()));
      return ok_status();
    }
    const std::string_view type_name = operand.is_array() ? traits_.json_array_type : traits_.json_object_type;
    tests.push_back(WhereClause{type(part) + " = " + std::string(type_name), {}});
    tests.push_back(
        WhereClause{fmt(traits_.json_size_in, {part.value, part.path}) + " = " + std::to_string(operand.size()), {}});
    if (operand.is_array()) {
      // The path is a quoted literal: a position goes before its close.
      const std::string_view open = std::string_view(part.path).substr(0, part.path.size() - 1);
      for (std::size_t i = 0; i < operand.size(); ++i) {
        const Part element{part.value, std::string(open) + "[" + std::to_string(i) + "]'", ""};
        if (auto st = local(g, element, operand[i], depth + 1, tests, members); !st) return st;
      }
      return ok_status();
    }
    for (auto it = operand.begin(); it != operand.end(); ++it) {
      if (auto st = check_json_text(ctx_, t_, Json(it.key())); !st) return st;
      Group member{g.chain, {}, &*it, depth + 1};
      const std::string alias = "__jm" + std::to_string(++aliases_);
      member.chain.push_back(KeyStep{part, alias, it.key()});
      // A scalar member is read in its row; an array or object member is a
      // JSON value of its own, read by its paths.
      member.part = it->is_structured() ? Part{fmt(traits_.json_spread_json, {alias}), "'$'", ""} : Part{"", "", alias};
      members.push_back(std::move(member));
    }
    return ok_status();
  }

  std::string type(const Part& part) const {
    if (!part.row.empty()) return fmt(traits_.json_spread_type, {part.row});
    return fmt(traits_.json_type_in, {part.value, part.path});
  }

  // The part read as `kind`, NULL for a value of another JSON type.
  std::string typed(const Part& part, int kind) const {
    std::string out = "CASE WHEN " + type(part) + " IN (" + std::string(traits_.json_type_names[kind]) + ") THEN ";
    if (part.row.empty()) {
      traits_.json_typed_in(out, part.value, part.path, kind);
    } else {
      traits_.json_spread_typed(out, part.row, kind);
    }
    out += " END";
    return out;
  }

  // A text equal to the bound `text` byte for byte, whatever the collation.
  std::string same_text(WhereClause& into, const std::string& read, const Json& text) {
    std::string ph = param_expr(ctx_, into, text);
    if (traits_.text_equals.empty()) return read + " = " + ph;
    std::string again;
    if (traits_.placeholder_again != nullptr) {
      traits_.placeholder_again(again, ctx_.counter);
    } else {
      again = param_expr(ctx_, into, text);
    }
    return fmt(traits_.text_equals, {read, ph, read, again});
  }

  Result<WhereClause> scalar(const Part& part, const Json& operand) {
    WhereClause out;
    if (operand.is_null()) {
      out.sql = type(part) + " = " + std::string(traits_.json_type_names[kJsonNull]);
      return out;
    }
    if (auto st = check_json_text(ctx_, t_, operand); !st) return std::move(st).failure();
    if (auto st = check_json_number(ctx_, t_.key, operand); !st) return std::move(st).failure();
    const int kind = operand.is_number() ? kJsonNumber : operand.is_string() ? kJsonString : kJsonBool;
    const std::string read = typed(part, kind);
    if (kind == kJsonString) {
      out.sql = same_text(out, read, operand);
      return out;
    }
    Json held;
    out.sql = read + " = " + param_expr(ctx_, out, exact_json_number(operand, held));
    return out;
  }

  Ctx& ctx_;
  const Target& t_;
  const BackendTraits& traits_;
  int aliases_ = 0;
};

// Whether the JSON value `value` equals the operand.
Result<std::string> value_equals(Ctx& ctx, const Target& t, WhereClause& out, const std::string& value,
                                 const Json& operand) {
  const std::string_view by_value = ctx.backend.traits().json_value;
  if (!by_value.empty()) {
    std::string ph = param_expr(ctx, out, Json(json_text(exact_numbers(operand))));
    return value + " = " + fmt(by_value, {ph});
  }
  auto parts = PartsWriter(ctx, t).equals(value, operand);
  if (!parts) return std::move(parts).failure();
  for (Json& p : parts->params) out.params.push_back(std::move(p));
  return std::move(parts->sql);
}

}  // namespace

Result<WhereClause> whole_value_equals(Ctx& ctx, const Target& t, const Json& operand, bool negate) {
  if (auto st = check_operand(ctx, t, operand); !st) return std::move(st).failure();
  const BackendTraits& traits = ctx.backend.traits();
  // Nothing stored nests deeper than the engine holds: such an operand
  // equals no value, and its paths would reach nothing either.
  if (traits.json_max_depth > 0 && nesting_depth(operand) > traits.json_max_depth) {
    return WhereClause{std::string(negate ? traits.always_true : traits.always_false), {}};
  }
  WhereClause out;
  auto whole = value_equals(ctx, t, out, t.column, operand);
  if (!whole) return std::move(whole).failure();
  // An element of a stored array equals it too, as a filter reads a field
  // holding an array.
  constexpr std::string_view kElement = "__jv";
  std::string element = "EXISTS (SELECT 1 FROM ";
  traits.json_spread(element, t.column, kElement);
  const std::string_view kind = operand.is_array() ? traits.json_array_type : traits.json_object_type;
  element += " WHERE " + fmt(traits.json_spread_type, {kElement}) + " = " + std::string(kind) + " AND ";
  auto inside = value_equals(ctx, t, out, fmt(traits.json_spread_json, {kElement}), operand);
  if (!inside) return std::move(inside).failure();
  element += inside.value() + ")";
  out.sql = "(" + whole.value() + " OR " + element + ")";
  if (negate) out.sql = "(" + out.sql + ") IS NOT TRUE";
  return out;
}

}  // namespace orvane::dialect::filter::op
