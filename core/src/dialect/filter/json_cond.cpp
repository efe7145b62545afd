// Conditions on a whole JSON column: membership in an array field, equality
// of whole values, and existence.
#include <optional>
#include <utility>
#include <vector>

#include "dialect/filter/op.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect::filter::op {

namespace {

Fail bad_value(std::string_view key) {
  return fail(fmt("JSON 字段 \"{}\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃",
                  {key}));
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
          return fail(fmt("JSON 字段 \"{}\" 不支持条件操作符 {}（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）", {t.key, op}));
        }
      }
    }
  } else {
    tests.push_back({value, false});
  }

  const BackendTraits& traits = ctx.backend.traits();
  std::vector<WhereClause> parts;
  for (const auto& [v, negate] : tests) {
    if (is_array) {
      if (v.is_boolean() || v.is_number() || v.is_string()) {
        if (auto st = check_json_text(ctx, t, v); !st) return std::move(st).failure();
        if (auto st = check_json_number(ctx, t.key, v); !st) return std::move(st).failure();
        WhereClause member;
        Json held;
        const Json& element = exact_json_number(v, held);
        Json param;
        switch (traits.membership_param) {
          case BackendTraits::MembershipParam::JsonText: param = json_text(element); break;
          case BackendTraits::MembershipParam::Value: param = element; break;
        }
        std::string ph = param_expr(ctx, member, std::move(param));
        const int kind = v.is_number() ? kJsonNumber : v.is_string() ? kJsonString : kJsonBool;
        const std::string_view form =
            v.is_number() && !traits.json_number_membership.empty() ? traits.json_number_membership : traits.json_membership;
        member.sql = fmt(form, {t.column, ph, traits.json_type_names[kind]});
        if (negate) member.sql = "(" + member.sql + ") IS NOT TRUE";
        parts.push_back(std::move(member));
      } else if (v.is_array()) {
        auto equal = whole_value_equals(ctx, t, v, negate);
        if (!equal) return std::move(equal).failure();
        parts.push_back(std::move(equal.value()));
      } else {
        return bad_value(t.key);
      }
    } else {
      if (!v.is_object()) return bad_value(t.key);
      std::string warning = fmt(
          "对象字段 \"{}\" 的整值等值（U2）存在跨后端语义差异：{} 的对象比较键序无关，而 MongoDB 字段顺序敏感 —— "
          "可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）",
          {t.key, traits.name});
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
