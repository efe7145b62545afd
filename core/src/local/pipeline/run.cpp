// The stage loop: one table from stage name to stage, and $facet, which
// runs sub-pipelines over the same working list.
#include "local/pipeline/run.hpp"

#include <optional>
#include <string>
#include <utility>

#include "local/depth.hpp"
#include "local/filter.hpp"
#include "local/pipeline/group.hpp"
#include "local/pipeline/lookup.hpp"
#include "local/pipeline/sort.hpp"
#include "local/pipeline/stages.hpp"
#include "local/value/order.hpp"
#include "text.hpp"

namespace orvane::local::pipeline {

namespace {

// What one stage is handed.
struct StageCall {
  const Json& snapshot;
  const Json& value;
  std::string_view key;
  Scope& scope;
  bool id_is_identity;  // the rows' `_id` is still their stored identity
};
using StageFn = Result<Rows> (*)(Rows rows, const StageCall& call);

Result<Rows> apply_facet(Rows rows, const StageCall& c) {
  if (!c.value.is_object()) return fail(fmt("$facet 需要对象，收到 {}", {value::type_name(c.value)}));
  Json out = Json::object();
  // Each sub-pipeline reads the working list in place and copies what it keeps.
  DocRefs docs;
  docs.reserve(rows.size());
  for (const Json& row : rows) docs.push_back(&row);
  for (auto it = c.value.begin(); it != c.value.end(); ++it) {
    if (!it->is_array()) return fail(fmt("$facet 的子管道 \"{}\" 必须是阶段数组", {it.key()}));
    const auto& stages = it->get_ref<const Json::array_t&>();
    Scope scope{c.scope.env, c.scope.vars, c.id_is_identity};
    auto produced = run_stages_in_place(c.snapshot, docs, stages, scope);
    if (!produced) return std::move(produced).failure();
    out[it.key()] = to_array(std::move(produced).value());
  }
  Rows single;
  single.push_back(std::move(out));
  return single;
}

struct StageEntry {
  std::string_view key;
  StageFn run;
};
// The only stages of the local pipeline; anything else is refused, never
// skipped.
constexpr StageEntry kStages[] = {
    {"$match",
     [](Rows rows, const StageCall& c) {
       Scope scope{c.scope.env, c.scope.vars, c.id_is_identity};
       return apply_match(std::move(rows), c.value, scope);
     }},
    {"$sort", [](Rows rows, const StageCall& c) { return apply_sort(std::move(rows), c.value); }},
    {"$skip", [](Rows rows, const StageCall& c) { return apply_skip(std::move(rows), c.value); }},
    {"$limit", [](Rows rows, const StageCall& c) { return apply_limit(std::move(rows), c.value); }},
    {"$project", [](Rows rows, const StageCall& c) { return apply_project(std::move(rows), c.value, c.scope); }},
    {"$unwind", [](Rows rows, const StageCall& c) { return apply_unwind(std::move(rows), c.value); }},
    {"$lookup",
     [](Rows rows, const StageCall& c) { return apply_lookup(c.snapshot, std::move(rows), c.value, c.scope); }},
    {"$group", [](Rows rows, const StageCall& c) { return apply_group(std::move(rows), c.value, c.scope); }},
    {"$addFields",
     [](Rows rows, const StageCall& c) { return apply_add_fields(std::move(rows), c.value, c.key, c.scope); }},
    {"$set", [](Rows rows, const StageCall& c) { return apply_add_fields(std::move(rows), c.value, c.key, c.scope); }},
    {"$facet", apply_facet},
    {"$replaceRoot",
     [](Rows rows, const StageCall& c) { return apply_replace_root(std::move(rows), c.value, c.scope); }},
};

// Whether a stage gives its documents an `_id` that is no stored document's
// identity: a group's key, a new root, a facet's one document, or an `_id`
// that a projection or $addFields computes.
bool builds_id(std::string_view key, const Json& value) {
  if (key == "$group" || key == "$replaceRoot" || key == "$facet") return true;
  const Json* id = value.is_object() ? member(value, "_id") : nullptr;
  if (id == nullptr) return false;
  if (key == "$addFields" || key == "$set") return true;
  return key == "$project" && !id->is_boolean() && !id->is_number();  // a number or boolean includes or drops it
}

// The stage's single member, or the refusal of its shape.
Result<Json::const_iterator> stage_member(const Json& stage) {
  if (!stage.is_object()) return fail(fmt("管道阶段必须是单键对象，收到 {}", {value::type_name(stage)}));
  if (stage.size() != 1) {
    return fail(fmt("管道阶段必须恰有一个键，收到 {} 个（{}）", {std::to_string(stage.size()), compact(stage)}));
  }
  return stage.begin();
}

// The stages in order over `rows`, at the depth the caller holds;
// `id_is_identity` tells whether the rows' `_id` is still their stored one.
Result<Rows> stage_loop(const Json& snapshot, Rows rows, std::span<const Json> stages, Scope& scope,
                        bool id_is_identity);

}  // namespace

Json to_array(Rows rows) {
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>() = std::move(rows);
  return out;
}

Result<Json> run(const Json& collections, std::string_view name, std::span<const Json> stages, Env& env) {
  if (!collections.is_object()) {
    return fail(fmt("collections 必须是对象 {集合名: [文档…]}，收到 {}", {value::type_name(collections)}));
  }
  const Json* stored = member(collections, name);
  if (stored != nullptr && !stored->is_array()) {
    return fail(fmt("集合 \"{}\" 必须是文档数组，收到 {}", {name, value::type_name(*stored)}));
  }
  Scope scope{env, no_vars()};
  DocRefs docs;
  if (stored != nullptr) {
    docs.reserve(stored->size());
    for (const Json& doc : *stored) docs.push_back(&doc);
  }
  auto produced = run_stages_in_place(collections, std::move(docs), stages, scope);
  if (!produced) return std::move(produced).failure();
  return to_array(std::move(produced).value());
}

Result<DocRefs> keep_in_place(DocRefs docs, std::span<const Json>& stages, Scope& scope) {
  while (!stages.empty()) {
    const Json& stage = stages.front();
    if (!stage.is_object() || stage.size() != 1) break;
    const std::string& key = stage.begin().key();
    const Json& value = stage.begin().value();
    Result<DocRefs> next = fail("");
    if (key == "$match") {
      next = apply_match(std::move(docs), value, scope);
    } else if (key == "$sort") {
      // A $limit right after a $sort needs only the first documents of the order.
      std::size_t keep = static_cast<std::size_t>(-1);
      if (stages.size() > 1) {
        const Json& after = stages[1];
        if (after.is_object() && after.size() == 1 && after.begin().key() == "$limit") {
          if (auto n = usize_of("$limit", after.begin().value())) {
            keep = static_cast<std::size_t>(*n);
            stages = stages.subspan(1);
          }
        }
      }
      next = apply_sort(std::move(docs), value, keep);
    } else if (key == "$skip") {
      next = apply_skip(std::move(docs), value);
    } else if (key == "$limit") {
      next = apply_limit(std::move(docs), value);
    } else {
      break;
    }
    if (!next) return next;
    docs = std::move(next).value();
    stages = stages.subspan(1);
  }
  return docs;
}

Result<Rows> run_stages_in_place(const Json& snapshot, DocRefs docs, std::span<const Json> stages, Scope& scope) {
  DepthGuard guard(scope.env.depth);
  if (guard.exceeded()) return guard.failure();
  // The leading stages that only keep, drop or reorder documents, and a
  // $group after them, read the documents where they are: only what they
  // let through is copied.
  auto kept = keep_in_place(std::move(docs), stages, scope);
  if (!kept) return std::move(kept).failure();
  return after_in_place(snapshot, kept.value(), stages, scope);
}

Result<Rows> after_in_place(const Json& snapshot, const DocRefs& kept, std::span<const Json> stages, Scope& scope) {
  Rows rows;
  bool id_is_identity = scope.id_is_identity;
  const Json* group = stages.empty() ? nullptr : &stages.front();
  if (group != nullptr && group->is_object() && group->size() == 1 && group->begin().key() == "$group") {
    auto grouped = apply_group(kept, group->begin().value(), scope);
    if (!grouped) return std::move(grouped).failure();
    rows = std::move(grouped).value();
    stages = stages.subspan(1);
    id_is_identity = false;
  } else {
    rows.reserve(kept.size());
    for (const Json* doc : kept) rows.push_back(*doc);
  }
  return stage_loop(snapshot, std::move(rows), stages, scope, id_is_identity);
}

Result<Rows> run_stages(const Json& snapshot, Rows rows, std::span<const Json> stages, Scope& scope) {
  DepthGuard guard(scope.env.depth);
  if (guard.exceeded()) return guard.failure();
  return stage_loop(snapshot, std::move(rows), stages, scope, scope.id_is_identity);
}

namespace {

Result<Rows> stage_loop(const Json& snapshot, Rows rows, std::span<const Json> stages, Scope& scope,
                        bool id_is_identity) {
  for (const Json& stage : stages) {
    auto found = stage_member(stage);
    if (!found) return std::move(found).failure();
    const std::string& key = (*found).key();
    const StageEntry* entry = nullptr;
    for (const auto& e : kStages) {
      if (e.key == key) entry = &e;
    }
    if (entry == nullptr) {
      return fail(fmt(
          "不支持的聚合阶段 {}（本地求值器拒绝静默跳过；支持 "
          "$match/$sort/$skip/$limit/$project/$unwind/$lookup/$group/$addFields/$set/$facet/$replaceRoot）",
          {key}));
    }
    auto next = entry->run(std::move(rows), StageCall{snapshot, (*found).value(), key, scope, id_is_identity});
    if (!next) return next;
    rows = std::move(next).value();
    if (builds_id(key, (*found).value())) id_is_identity = false;
  }
  return rows;
}

}  // namespace

}  // namespace orvane::local::pipeline
