// Conditions on a whole JSON column: a scalar or null among the values the
// column holds, equality of whole values, and existence.
#include <optional>
#include <utility>
#include <vector>

#include "dialect/filter/op.hpp"
#include "dialect/traits.hpp"
#include "refusal.hpp"
#include "text.hpp"

namespace orvane::dialect::filter::op {

namespace {

Fail bad_value(std::string_view key) {
  return fail(fmt("JSON 字段 \"{}\" 不支持该条件取值（SQL 源上数组字段取标量、null 或数组，对象字段取标量、null 或对象）："
                  "比较其中对象的键时写点号路径 {\"{}.<键>\": 值}",
                  {key, key}));
}

// An operator the SQL translation does not run on a whole JSON field; those
// no executor runs say what to write instead.
Fail json_operator_refusal(std::string_view key, std::string_view op) {
  std::string message = fmt("JSON 字段 \"{}\" 不支持条件操作符 {}（SQL 源上整个数组或对象字段的条件只有 $eq、$ne、$exists）",
                            {key, op});
  if (op == "$all" || op == "$elemMatch" || op == "$size") message += "：" + refusal::filter_operator_instead(op, key);
  return fail(std::move(message));
}

// The column read as a path of no segments: the value itself, and an
// array's own elements (never an array inside it, nor an object's values),
// as a filter reads a field's value on every other executor. Numbers are
// compared as the JSON values they are, exactly: MariaDB's JSON_OVERLAPS
// would take 1.0000000000000002 for 1 and 1e-300 for 0.
const std::vector<std::string> kNoSegments;

Target read_as_path(const Target& t) {
  Target whole = t;
  whole.json_column = t.column;
  whole.path = &kNoSegments;
  return whole;
}

// A stored null: the column's NULL on a row whose presence list names the
// field (a missing field is no null), or a JSON null, an array's element
// included.
Result<WhereClause> holds_null(Ctx& ctx, const Target& t) {
  WhereClause stored;
  const std::string present = ctx.alias.empty() ? std::string("TRUE") : presence_test(ctx, stored, t.key);
  stored.sql = "(" + t.column + " IS NULL AND " + present + ")";
  auto json_null = path_any(ctx, read_as_path(t), LeafTest::null());
  if (!json_null) return json_null;
  std::vector<WhereClause> either;
  either.push_back(std::move(stored));
  either.push_back(std::move(json_null.value()));
  return and_group(std::move(either), "OR");
}

// Some value is held and none of them (nor an element of an array held)
// is null: a missing field and a stored null fail alike, as they do on
// every other executor.
Result<WhereClause> holds_no_null(Ctx& ctx, const Target& t) {
  const Target whole = read_as_path(t);
  auto held = path_reaches(ctx, whole);
  if (!held) return held;
  auto null = path_any(ctx, whole, LeafTest::null());
  if (!null) return null;
  null->sql = "(" + null->sql + ") IS NOT TRUE";
  std::vector<WhereClause> both;
  both.push_back(std::move(held.value()));
  both.push_back(std::move(null.value()));
  return and_group(std::move(both), "AND");
}

}  // namespace

Result<WhereClause> json_cond(Ctx& ctx, const Json& value, const Target& t, bool is_array) {
  // Every "$eq" and "$ne" of the object is a test of its own, all of which
  // must hold: {"$eq": "a", "$ne": "b"} keeps the arrays holding "a" but
  // not "b", never those without "a".
  struct Test {
    Json operand;
    bool negate;
  };
  std::vector<Test> tests;
  std::optional<bool> exists;
  if (value.is_object() && !value.empty()) {
    std::size_t dollar = 0;
    for (const auto& [k, v] : value.items()) dollar += k.starts_with('$') ? 1 : 0;
    if (dollar != 0 && dollar != value.size()) {
      return fail(fmt("JSON 字段 \"{}\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）", {t.key}));
    }
    if (dollar == 0) {
      tests.push_back({value, false});
    } else {
      for (const auto& [op, v] : value.items()) {
        if (op == "$eq") {
          tests.push_back({v, false});
        } else if (op == "$ne") {
          tests.push_back({v, true});
        } else if (op == "$exists") {
          exists = !(v.is_boolean() && !v.get<bool>());
        } else {
          return json_operator_refusal(t.key, op);
        }
      }
    }
  } else {
    tests.push_back({value, false});
  }

  const BackendTraits& traits = ctx.backend.traits();
  std::vector<WhereClause> parts;
  for (const auto& [v, negate] : tests) {
    if (v.is_boolean() || v.is_number() || v.is_string()) {
      // An array field's own elements, or the value itself; an object
      // field holding an array or a scalar is read alike.
      if (auto st = check_json_text(ctx, t, v); !st) return std::move(st).failure();
      if (auto st = check_json_number(ctx, t.key, v); !st) return std::move(st).failure();
      const int kind = v.is_number() ? kJsonNumber : v.is_string() ? kJsonString : kJsonBool;
      auto member = path_any(ctx, read_as_path(t), LeafTest::compare(kind, "=", v));
      if (!member) return member;
      if (negate) member->sql = "(" + member->sql + ") IS NOT TRUE";
      parts.push_back(std::move(member.value()));
    } else if (v.is_null()) {
      // A grant's null ({"$eq": null, "$exists": true}) among them.
      auto null = negate ? holds_no_null(ctx, t) : holds_null(ctx, t);
      if (!null) return null;
      parts.push_back(std::move(null.value()));
    } else if (is_array) {
      if (v.is_array()) {
        auto equal = whole_value_equals(ctx, t, v, negate);
        if (!equal) return std::move(equal).failure();
        parts.push_back(std::move(equal.value()));
      } else {
        return bad_value(t.key);
      }
    } else {
      if (!v.is_object()) return bad_value(t.key);
      // Every executor here compares an object's members in any order; a
      // document store that compares them in stored order may match fewer.
      // A read goes on and says so; a write's filter refuses it.
      std::string warning = fmt(
          "对象字段 \"{}\" 的整值等值按成员比较、与成员顺序无关（{} 与本地求值器相同；按成员顺序比较的文档库可能少命中）："
          "写入的条件不接受它，请按 _id 或点号路径 {\"{}.<键>\": 值} 选出文档",
          {t.key, traits.name, t.key});
      if (ctx.warnings == nullptr) return fail(std::move(warning));
      ctx.warnings->push_back(std::move(warning));
      auto equal = whole_value_equals(ctx, t, v, negate);
      if (!equal) return std::move(equal).failure();
      parts.push_back(std::move(equal.value()));
    }
  }
  if (exists) {
    WhereClause test;
    if (ctx.alias.empty()) {
      test.sql = t.column + (*exists ? " IS NOT NULL" : " IS NULL");
    } else {
      std::string p = presence_test(ctx, test, t.key);
      test.sql = *exists ? p : "NOT (" + p + ")";
    }
    parts.push_back(std::move(test));
  }
  return and_group(std::move(parts), "AND");
}

}  // namespace orvane::dialect::filter::op
