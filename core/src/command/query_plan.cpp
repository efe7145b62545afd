// Read planning: access checks, the owner condition, dependency injection,
// and the choice between a find, a two-phase and an aggregate plan.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "bson.hpp"
#include "command/cmd.hpp"
#include "command/context.hpp"
#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/query_checks.hpp"
#include "pipeline/relation_filter.hpp"
#include "rbac.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::command::query {

namespace {

using pipeline::ast::Ast;
using pipeline::ast::RelList;
using schema::registry::Registry;

constexpr std::string_view kDenied = "ERR_PERMISSION:无访问权限";
constexpr std::string_view kRelationsTooDeep = "关系选择嵌套过深";

const char* mode_name(QueryMode mode) {
  switch (mode) {
    case QueryMode::Find: return "find";
    case QueryMode::TwoPhase: return "two_phase";
    case QueryMode::Aggregate: return "aggregate";
  }
  return "aggregate";
}

bool needs_field_check(const permission::Context* ctx) { return ctx != nullptr && !ctx->internal; }

// Expression operators that reach fields without naming them as "$path"
// (or run caller code): refused outright for a context that may not read the
// whole model, whatever they name, so the rule stays simple to audit.
constexpr std::string_view kOpaqueExprOps[] = {"$getField", "$let", "$objectToArray", "$function", "$accumulator"};
// Condition operators that test fields the condition does not name.
constexpr std::string_view kOpaqueConditionOps[] = {"$jsonSchema", "$text"};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

// Whether the context may read the field a path names on the model, through
// relations too: a path whose root is a relation ("post.secret", as a sort
// after the lookups reads it) is judged by the relation's readability, the
// related model's read rules and then the rest of the path on that model.
// Every model on the way is also judged by the column the whole remaining
// path maps to on a SQL source. `hidden` is the model's hidden join field
// (rbac::hidden_join_field), and each relation on the way hides its own
// foreign field where the context may not read its local one.
//
// Some paths reach more than one field: the empty path is the whole document
// (the local evaluator compares and sorts by it, key by key), a relation's
// name alone is the related document as a lookup joined it (a grouped
// query's key lookup joins it whole, ahead of the caller's condition), and a
// relation predicate's lookup ("__rp…", ahead of the caller's condition too)
// holds the related documents' join values. They are for contexts that read
// the whole model and no hidden join field.
bool path_readable(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                   std::string_view path, std::string_view hidden) {
  const auto& policy = registry.policy();
  const schema::Schema* model = &schema;
  for (std::size_t hops = 0;; ++hops) {
    if (path.empty() || types::root_segment(path).starts_with(pipeline::relation_filter::kPredicatePrefix)) {
      return hidden.empty() && rbac::reads_whole_model(policy, *model, ctx);
    }
    if (rbac::reaches_hidden_join(*model, path, hidden)) return false;
    const std::string_view root = types::root_segment(path);
    auto rel = model->relations.find(root);
    if (rel == model->relations.end()) return rbac::is_field_readable_overlay(policy, *model, ctx, path);
    if (!permission::is_relation_readable(policy.roleRules, *model, ctx, root)) return false;
    if (const std::string* column = schema::column_field(*model, path);
        column != nullptr && !rbac::is_field_readable_overlay(policy, *model, ctx, *column)) {
      return false;
    }
    if (hops >= pipeline::ast::kMaxRelationDepth || rel->second.model.empty()) return false;
    auto target = registry.get_entry(rel->second.model);
    if (!target) return false;
    const schema::Schema& next = target.value()->schema;
    if (!rbac::reads_model(policy, next, ctx)) return false;
    hidden = rbac::hidden_join_field(policy, *model, ctx, rel->second.localField, rel->second.foreignField, hidden);
    model = &next;
    path.remove_prefix(std::min(path.size(), root.size() + 1));
  }
}

// Whether a context may only read part of the model; asked at most once per
// check, and only when an expression or operator needs the answer. Documents
// that hide their join field are read in part, whatever the rules say, and so
// are documents that hold more than the model's own (`in_part`): below such a
// link every enclosing lookup binds its local key as a variable, and a grouped
// query's key lookups join related documents whole.
class PartialReader {
 public:
  PartialReader(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                std::string_view hidden, bool in_part)
      : registry_(registry), schema_(schema), ctx_(ctx) {
    if (!hidden.empty() || in_part) partial_ = true;
  }
  bool operator()() {
    if (!partial_) partial_ = !rbac::reads_whole_model(registry_.policy(), schema_, ctx_);
    return *partial_;
  }

 private:
  const Registry& registry_;
  const schema::Schema& schema_;
  const permission::Context* ctx_;
  std::optional<bool> partial_;
};

// Whether a "$..." reference of an expression reads only what the context
// may read. Only "$name" and "$name.sub" name one field, judged like a
// condition key. A variable ("$$ROOT", "$$CURRENT", any other), "$" alone
// and a path that begins with "." read the whole document (or a key of it
// that no field name covers) on some executor: they are for contexts that
// may read the whole model.
bool reference_readable(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                        std::string_view hidden, PartialReader& partial, std::string_view reference) {
  const std::string_view path = reference.substr(1);
  if (path.empty() || path.front() == '$' || path.front() == '.') return !partial();
  return path_readable(registry, schema, ctx, path, hidden);
}

enum class Step { Stop, Skip, Enter };

// Visits every value below `root` with the key it stands under (array
// elements under their array's key), depth first with the stack on the
// heap: Stop ends the walk and answers true, Skip passes over the value's
// content.
template <class Visit>
bool walk_members(const Json& root, Visit&& visit) {
  std::vector<std::pair<std::string_view, const Json*>> pending{{std::string_view(), &root}};
  while (!pending.empty()) {
    const auto [key, value] = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (const auto& [child_key, child] : value->items()) {
        const Step step = visit(std::string_view(child_key), child);
        if (step == Step::Stop) return true;
        if (step == Step::Enter && child.is_structured()) pending.emplace_back(child_key, &child);
      }
    } else if (value->is_array()) {
      for (const auto& child : *value) {
        const Step step = visit(key, child);
        if (step == Step::Stop) return true;
        if (step == Step::Enter && child.is_structured()) pending.emplace_back(key, &child);
      }
    }
  }
  return false;
}

// An aggregation expression names fields only through its "$..." strings;
// the operators that reach fields by other means are refused for a context
// that reads only part of the model.
bool expr_readable(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                   std::string_view hidden, PartialReader& partial, const Json& expr) {
  auto refused = [&](const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().starts_with('$') &&
           !reference_readable(registry, schema, ctx, hidden, partial, value.get_ref<const std::string&>());
  };
  if (refused(expr)) return false;
  return !walk_members(expr, [&](std::string_view key, const Json& value) {
    return (is_one_of(key, kOpaqueExprOps) && partial()) || refused(value) ? Step::Stop : Step::Enter;
  });
}

// Whether every "$expr" inside a field's condition reads only what the
// context may read. Such an expression sits in an "$elemMatch" operand, under
// "$not" or "$all" or in another "$elemMatch" as deep as the caller nests
// them; whatever it names there, an executor that runs it reads the document,
// so it is judged as the condition's own "$expr" is.
bool field_exprs_readable(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                          std::string_view hidden, PartialReader& partial, const Json& value) {
  return !walk_members(value, [&](std::string_view key, const Json& child) {
    if (key != "$expr") return Step::Enter;
    return expr_readable(registry, schema, ctx, hidden, partial, child) ? Step::Skip : Step::Stop;
  });
}

// Whether an object key of kOpaqueConditionOps stands anywhere in the value.
bool has_opaque_condition_op(const Json& condition) {
  return walk_members(condition, [](std::string_view key, const Json&) {
    return is_one_of(key, kOpaqueConditionOps) ? Step::Stop : Step::Enter;
  });
}

Json type_refusal(const Json& condition) { return Json(fmt("条件必须是对象，收到 {}", {condition.type_name()})); }

}  // namespace

// ---------------------------------------------------------------- checks

namespace {

// A value that picks documents by identity alone: a plain value, an
// identifier wrapper, or "$eq"/"$in" over such values. An operand that is an
// operator object is none: a store reads a pattern ({"$regularExpression": …},
// {"$regex": …} once the host decodes Extended JSON) among "$in"'s values as
// a match on every identifier it fits.
bool names_identity(const Json& value) {
  if (!value.is_object()) return true;
  if (value.size() != 1) return false;
  const auto entry = value.begin();
  const std::string& op = entry.key();
  const Json& operand = entry.value();
  if (op == "$oid") return true;
  if (op == "$eq") return bson::is_identifier_value(operand);
  return op == "$in" && operand.is_array() && std::all_of(operand.begin(), operand.end(), bson::is_identifier_value);
}

// The walk both condition checks share. A write may name "_id" by identity
// whatever the context may read, and names nothing else when the context may
// not read the model at all.
Status check_condition_fields(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                              const Json& condition, bool for_write, std::string_view join_hidden,
                              bool in_part) {
  if (!needs_field_check(ctx)) return ok_status();
  const auto& policy = registry.policy();
  const bool model_readable = !for_write || rbac::reads_model(policy, schema, ctx);
  PartialReader partial(registry, schema, ctx, join_hidden, in_part);
  if (has_opaque_condition_op(condition) && (!model_readable || partial())) return fail(std::string(kDenied));
  // Logical groups and "$not" are followed by the shared walk; "$elemMatch"
  // operands queue up here as conditions of their own.
  std::vector<const Json*> pending{&condition};
  while (!pending.empty()) {
    const Json* cond = pending.back();
    pending.pop_back();
    const bool hidden = types::any_logical_key(*cond, true, [&](const std::string& key, const Json& value) {
      if (for_write && key == "_id" && names_identity(value)) return false;
      if (!model_readable) return true;
      if (key == "$expr") return !expr_readable(registry, schema, ctx, join_hidden, partial, value);
      if (key == "$elemMatch") {
        pending.push_back(&value);
        return false;
      }
      if (!key.empty() && key[0] == '$') return false;
      // A relation predicate: its relation and filter are judged where the
      // predicate is planned.
      if (schema.relations.find(key) != schema.relations.end()) return false;
      return !path_readable(registry, schema, ctx, key, join_hidden) ||
             !field_exprs_readable(registry, schema, ctx, join_hidden, partial, value);
    });
    if (hidden) return fail(std::string(kDenied));
  }
  return ok_status();
}

}  // namespace

Status check_condition_readable(const Registry& registry, const schema::Schema& schema,
                                const permission::Context* ctx, const Json& condition, std::string_view hidden,
                                bool in_part) {
  return check_condition_fields(registry, schema, ctx, condition, false, hidden, in_part);
}

Status check_write_condition_readable(const Registry& registry, const schema::Schema& schema,
                                      const permission::Context* ctx, const Json& condition) {
  return check_condition_fields(registry, schema, ctx, condition, true, {}, false);
}

Status check_write_source_readable(const Registry& registry, const schema::Schema& schema,
                                   const permission::Context* ctx, std::string_view path) {
  if (!needs_field_check(ctx)) return ok_status();
  const auto& policy = registry.policy();
  const bool readable = rbac::reads_model(policy, schema, ctx) && path_readable(registry, schema, ctx, path, {});
  return readable ? ok_status() : fail(std::string(kDenied));
}

Status check_sort_readable(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                           const Json& sort, std::string_view hidden, const Json* aliases) {
  if (!needs_field_check(ctx)) return ok_status();
  auto paths = types::sort_paths(sort);
  if (!paths) return std::move(paths).failure();
  for (std::string_view path : paths.value()) {
    if (aliases != nullptr && aliases->is_object() && member(*aliases, path) != nullptr) continue;
    if (!path_readable(registry, schema, ctx, path, hidden)) return fail(std::string(kDenied));
  }
  return ok_status();
}

namespace {

// The caller's condition and sort of one selection, judged on its model.
Status check_own_params(const pipeline::ast::ParamMap& own, const Json& params, const Registry& registry,
                        const schema::Schema& schema, const permission::Context* ctx, std::string_view hidden,
                        bool under_hidden_link) {
  const Json* condition = pipeline::ast::resolve_param(own, "condition", params);
  if (pipeline::ast::is_given(condition)) {
    if (auto s = check_condition_readable(registry, schema, ctx, *condition, hidden, under_hidden_link); !s) {
      return s;
    }
  }
  const Json* sort = pipeline::ast::resolve_param(own, "sort", params);
  if (pipeline::ast::is_given(sort)) return check_sort_readable(registry, schema, ctx, *sort, hidden);
  return ok_status();
}

// One relation selection to check, with the model that declares it and that
// model's hidden join field.
struct RelVisit {
  const pipeline::ast::NamedRel* rel;
  const schema::Schema* owner;
  std::string_view hidden;
  bool under_hidden_link;  // the owner's documents lie below a link whose key is hidden
  std::size_t depth;
};

void push_selections(std::vector<RelVisit>& stack, const RelList& relations, const schema::Schema& owner,
                     std::string_view hidden, bool under_hidden_link, std::size_t depth) {
  for (auto it = relations.rbegin(); it != relations.rend(); ++it) {
    stack.push_back({&*it, &owner, hidden, under_hidden_link, depth});
  }
}

}  // namespace

Status check_readable_relations(const RelList& relations, const schema::Schema& schema, const Registry& registry,
                                const permission::Context* ctx, const Json* params, std::string_view hidden) {
  if (ctx == nullptr) return ok_status();
  const auto& policy = registry.policy();
  // Depth-first in selection order (a relation, then its own selections),
  // kept on the heap.
  std::vector<RelVisit> stack;
  push_selections(stack, relations, schema, hidden, !hidden.empty(), 0);
  while (!stack.empty()) {
    const RelVisit visit = stack.back();
    stack.pop_back();
    const auto& [name, rel] = *visit.rel;
    auto def = visit.owner->relations.find(name);
    if (def == visit.owner->relations.end() || def->second.model.empty()) continue;
    if (!permission::is_relation_readable(policy.roleRules, *visit.owner, ctx, name)) {
      return fail(std::string(kDenied));
    }
    auto target = registry.get_entry(def->second.model);
    if (!target) return std::move(target).failure();
    const schema::Schema& target_schema = target.value()->schema;
    if (!permission::evaluate(policy.roleRules, ctx, target_schema.read, permission::CreatorCheck::assume())) {
      return fail(std::string(kDenied));
    }
    if (auto s = rbac::ensure_read(policy, target_schema.name, ctx); !s) return s;
    const std::string_view target_hidden = rbac::hidden_join_field(
        policy, *visit.owner, ctx, def->second.localField, def->second.foreignField, visit.hidden);
    const bool under_hidden_link = visit.under_hidden_link || !target_hidden.empty();
    if (params != nullptr) {
      auto s = check_own_params(rel.params, *params, registry, target_schema, ctx, target_hidden, under_hidden_link);
      if (!s) return s;
    }
    if (visit.depth + 1 > pipeline::ast::kMaxRelationDepth) return fail(std::string(kRelationsTooDeep));
    push_selections(stack, rel.relations, target_schema, target_hidden, under_hidden_link, visit.depth + 1);
  }
  return ok_status();
}

bool has_pipeline(const Ast& ast, const Json& params) {
  const Json* value = pipeline::ast::resolve_param(ast.params, "pipeline", params);
  return value != nullptr && value->is_array();
}

bool sorts_by_relation(const Json* sort) {
  if (sort == nullptr || !sort->is_object()) return false;
  const Json* by = member(*sort, "$sort");
  if (by == nullptr) return false;
  auto paths = types::sort_paths(*by);
  return paths && std::any_of(paths->begin(), paths->end(),
                              [](std::string_view path) { return path.find('.') != std::string_view::npos; });
}

void restore_sort_order(Json::array_t& items, const Json::array_t& ids, const Json* sort) {
  if (sort == nullptr || ids.size() < 2) return;
  // Identifiers meet as a federated merge's joins meet them; a null or
  // missing one goes by the empty key, which no other value has.
  auto key_of = [](const Json* id) {
    auto key = id != nullptr ? bson::join_key(*id) : std::nullopt;
    return key ? std::move(*key) : std::string();
  };
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(key_of(&ids[i]), i);
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (position, original index)
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto it = position.find(key_of(items[i].is_object() ? member(items[i], "_id") : nullptr));
    order.emplace_back(it != position.end() ? it->second : ids.size(), i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json::array_t sorted;
  sorted.reserve(items.size());
  for (const auto& [pos, index] : order) sorted.push_back(std::move(items[index]));
  items = std::move(sorted);
}

Json QueryPlan::to_value() const& { return QueryPlan(*this).to_value(); }

Json QueryPlan::to_value() && {
  Json out = Json::object();
  out["collection"] = std::move(collection);
  Json cmds = Json::array();
  cmds.get_ref<Json::array_t&>() = std::move(commands);
  out["commands"] = std::move(cmds);
  out["mode"] = mode_name(mode);
  out["postprocess"] = postprocess ? std::move(*postprocess) : Json(nullptr);
  out["sort"] = sort ? std::move(*sort) : Json(nullptr);
  if (!placeholders.empty()) out[std::string(placeholders::kKey)] = Json(std::move(placeholders));
  return out;
}

// ---------------------------------------------------------------- planning

namespace {

bool has_key(const Json& stage, std::string_view key) { return stage.is_object() && member(stage, key) != nullptr; }

// A lookup that splits a two-phase plan: any lookup but the relation
// predicates' own ("__rp…"), which belong to the filtering.
bool is_split_lookup(const Json& stage) {
  const Json* lookup = stage.is_object() ? member(stage, "$lookup") : nullptr;
  if (lookup == nullptr) return false;
  const Json* as = lookup->is_object() ? member(*lookup, "as") : nullptr;
  if (as != nullptr && as->is_string()) {
    const auto& text = as->get_ref<const std::string&>();
    if (text.size() >= 4 && text.compare(0, 4, "__rp") == 0) return false;
  }
  return true;
}

bool is_order_stage(const Json& stage) {
  return has_key(stage, "$sort") || has_key(stage, "$skip") || has_key(stage, "$limit");
}

Json project_stage(Json projection) { return object_of("$project", std::move(projection)); }

}  // namespace

namespace {

// The commands of a query whose checks are all done, on its registered model.
Result<QueryPlan> assemble_plan(Ast ast, Ast planned, computes::inject::InjectInfo info, const Json& params,
                                const Registry& registry, const permission::Context* ctx,
                                const schema::Schema& schema, bool raw) {
  auto built = pipeline::build::build_pipeline(ast, params, registry, ctx);
  if (!built) return std::move(built).failure();
  Json::array_t stages = std::move(built).value();

  const bool grouped = std::any_of(stages.begin(), stages.end(), [](const Json& s) { return has_key(s, "$group"); });
  std::optional<Json> projection;
  if (raw) {
    projection = pipeline::projection::build_pipeline_projection(ast, schema, ctx, registry);
  } else if (!grouped) {
    projection = pipeline::projection::build_projection(ast, schema, ctx, registry);
  }

  QueryPlan plan;
  plan.collection = schema.collection;
  if (!raw && !grouped) {
    Json description = Json::object();
    description["ast"] = planned.to_value();
    description["inject"] = info.empty() ? Json(nullptr) : info.to_value();
    plan.postprocess = std::move(description);
  }

  if (!raw && stages.size() == 1 && has_key(stages[0], "$match")) {
    Json filter = std::move(stages[0]["$match"]);
    plan.commands.push_back(cmd::cmd_find(schema, std::move(filter), projection ? &*projection : nullptr));
    plan.mode = QueryMode::Find;
    return plan;
  }

  auto split = std::find_if(stages.begin(), stages.end(), is_split_lookup);
  const bool paged = !raw && std::any_of(stages.begin(), stages.end(), [](const Json& s) {
    return has_key(s, "$skip") || has_key(s, "$limit");
  });
  auto first_with = [&](std::string_view key) {
    return std::find_if(stages.begin(), stages.end(), [&](const Json& s) { return has_key(s, key); });
  };
  auto sort_it = first_with("$sort");
  std::optional<Json> sort_stage;
  if (sort_it != stages.end()) sort_stage = *sort_it;

  if (split != stages.end() && !grouped && paged && !sorts_by_relation(sort_stage ? &*sort_stage : nullptr)) {
    // Every stage goes to one phase: phase one takes those before the split
    // and the order stages after it, phase two the rest. The order stages
    // are found before any stage moves.
    const auto order = {sort_it, first_with("$skip"), first_with("$limit")};
    Json::array_t two;
    two.reserve(static_cast<std::size_t>(stages.end() - split) + 2);
    two.push_back(object_of("$match", object_of("_id", object_of("$in", std::string(kPhaseOneIds)))));
    for (auto it = split; it != stages.end(); ++it) {
      if (!is_order_stage(*it)) two.push_back(std::move(*it));
    }
    if (projection) two.push_back(project_stage(std::move(*projection)));

    Json::array_t one(std::make_move_iterator(stages.begin()), std::make_move_iterator(split));
    for (auto it : order) {
      if (it != stages.end() && it >= split) one.push_back(std::move(*it));
    }
    one.push_back(project_stage(object_of("_id", 1)));

    plan.commands.push_back(cmd::cmd_aggregate(schema, std::move(one)));
    plan.commands.push_back(cmd::cmd_aggregate(schema, std::move(two)));
    // The identifiers go where phase two's first stage holds the text; a
    // caller's condition holding the same text further on stays as written.
    plan.placeholders.push_back(placeholders::entry(
        Json::array({"commands", plan.commands.size() - 1, "pipeline", 0, "$match", "_id", "$in"}), kPhaseOneIds));
    plan.sort = std::move(sort_stage);
    plan.mode = QueryMode::TwoPhase;
    return plan;
  }

  if (projection) stages.push_back(project_stage(std::move(*projection)));
  if (auto s = types::validate_pipeline_stages(stages); !s) return std::move(s).failure();
  plan.commands.push_back(cmd::cmd_aggregate(schema, std::move(stages)));
  plan.mode = QueryMode::Aggregate;
  return plan;
}

}  // namespace

Result<QueryPlan> build_plan(Ast ast, Ast planned, computes::inject::InjectInfo info, const Json& params,
                             const Registry& registry, const permission::Context* ctx) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(ast.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (auto s = check_readable_relations(ast.relations, schema, registry, ctx, &params, ast.hidden_join); !s) {
    return std::move(s).failure();
  }
  const bool raw = has_pipeline(ast, params);
  return assemble_plan(std::move(ast), std::move(planned), std::move(info), params, registry, ctx, schema, raw);
}

namespace {

// Whether a grouped query's key lookups, which join each related document
// whole ahead of the caller's condition, join one that holds something the
// context may not read: a field of the related model, or the foreign join
// field where it may not read the local one. Its condition then reads the
// document in part, whatever the root model's rules say.
bool group_joins_unreadable(const Registry& registry, const schema::Schema& schema, const permission::Context* ctx,
                            const Json* group, std::string_view hidden) {
  if (!needs_field_check(ctx) || !pipeline::ast::is_given(group) || !group->is_object()) return false;
  const Json* by = member(*group, "by");
  if (by == nullptr || !by->is_array()) return false;
  return std::any_of(by->begin(), by->end(), [&](const Json& key) {
    return key.is_string() && key.get_ref<const std::string&>().find('.') != std::string::npos &&
           pipeline::checks::joins_unreadable(registry, schema, ctx, key.get_ref<const std::string&>(), hidden);
  });
}

}  // namespace

Result<PreparedRead> prepare_read(Ast ast, Json& params, const Registry& registry, const permission::Context* ctx) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(ast.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (!params.is_object()) params = Json::object();
  const auto& policy = registry.policy();
  if (ctx != nullptr &&
      !permission::evaluate(policy.roleRules, ctx, schema.read, permission::CreatorCheck::assume())) {
    return fail(std::string(kDenied));
  }
  if (auto s = rbac::ensure_read(policy, schema.name, ctx); !s) return std::move(s).failure();

  const bool raw = has_pipeline(ast, params);
  const Json* condition = pipeline::ast::resolve_param(ast.params, "condition", params);
  const bool given = pipeline::ast::is_given(condition);
  // Anything but an object would be wrapped or dropped by the owner merge,
  // and whether it is refused would then hang on the model's rules.
  if (given && !condition->is_object()) return fail(type_refusal(*condition).get<std::string>());
  // The caller's own values are judged before the system's conditions join
  // them: those may name fields (createdBy) the context cannot read.
  if (given) {
    const bool in_part = group_joins_unreadable(
        registry, schema, ctx, pipeline::ast::resolve_param(ast.params, "group", params), ast.hidden_join);
    if (auto s = check_condition_readable(registry, schema, ctx, *condition, ast.hidden_join, in_part); !s) {
      return std::move(s).failure();
    }
  }
  const Json* sort = pipeline::ast::resolve_param(ast.params, "sort", params);
  if (pipeline::ast::is_given(sort)) {
    const Json* group = pipeline::ast::resolve_param(ast.params, "group", params);
    const Json* aliases = pipeline::ast::is_given(group) && group->is_object() ? member(*group, "agg") : nullptr;
    if (auto s = check_sort_readable(registry, schema, ctx, *sort, ast.hidden_join, aliases); !s) {
      return std::move(s).failure();
    }
  }

  // Raw mode puts the access condition ahead of the caller's stages itself.
  if (ctx != nullptr && !raw) {
    auto merged = permission::merge_owner_condition(policy.roleRules, schema, ctx, given ? condition : nullptr);
    auto narrowed = rbac::merge_row_condition(policy, schema.name, ctx, "read", std::move(merged));
    if (!narrowed) return std::move(narrowed).failure();
    std::optional<Json> result = std::move(narrowed).value();
    // Bound under a name of its own: a relation reusing the caller's
    // parameter must not inherit the root's access condition.
    if (result && result->is_object() && !result->empty()) {
      params[std::string(kOwnerParam)] = std::move(*result);
      ast.params["condition"] = "@" + std::string(kOwnerParam);
    } else {
      ast.params.erase("condition");
    }
  }

  PreparedRead out;
  out.schema = &schema;
  out.raw = raw;
  const Json* group = pipeline::ast::resolve_param(ast.params, "group", params);
  if (raw || pipeline::ast::is_given(group)) {
    out.planned = ast.clone();
  } else {
    auto injected = computes::inject::merge_depends_into_ast(ast.relations, schema);
    if (!injected) return std::move(injected).failure();
    out.info = std::move(injected).value();
    out.info.fields = computes::inject::collect_field_deps(ast.fields, ast.relations, schema);
    out.planned = ast.clone();
    pipeline::build::flatten_object_fields_impl(out.planned.fields, out.planned.relations, schema);
  }
  if (auto s = check_readable_relations(ast.relations, schema, registry, ctx, &params, ast.hidden_join); !s) {
    return std::move(s).failure();
  }
  out.ast = std::move(ast);
  return out;
}

Result<QueryPlan> plan_query_ast_mut(Ast ast, Json& params, const Registry& registry,
                                     const permission::Context* ctx) {
  auto prepared = prepare_read(std::move(ast), params, registry, ctx);
  if (!prepared) return std::move(prepared).failure();
  PreparedRead& q = prepared.value();
  return assemble_plan(std::move(q.ast), std::move(q.planned), std::move(q.info), params, registry, ctx, *q.schema,
                       q.raw);
}

Result<QueryPlan> plan_query(std::string_view gql, Json&& params, const Registry& registry,
                             const permission::Context* ctx) {
  auto ast = pipeline::parse::parse_gql(gql);
  if (!ast) return std::move(ast).failure();
  return plan_query_ast_mut(std::move(ast).value(), params, registry, ctx);
}

Result<QueryPlan> plan_query(std::string_view gql, const Json& params, const Registry& registry,
                             const permission::Context* ctx) {
  return plan_query(gql, Json(params), registry, ctx);
}

Result<QueryPlan> plan_query_one(std::string_view gql, Json&& params, const Registry& registry,
                                 const permission::Context* ctx) {
  auto ast = pipeline::parse::parse_gql(gql);
  if (!ast) return std::move(ast).failure();
  if (has_pipeline(ast.value(), params)) return plan_query_ast_mut(std::move(ast).value(), params, registry, ctx);
  if (!params.is_object()) params = Json::object();
  if (ast->params.find("limit") == ast->params.end()) {
    ast->params["limit"] = "@" + std::string(kOneLimitParam);
    params[std::string(kOneLimitParam)] = 1;
  }
  auto prepared = prepare_read(std::move(ast).value(), params, registry, ctx);
  if (!prepared) return std::move(prepared).failure();
  PreparedRead& q = prepared.value();
  // The one document is the first in the caller's order, then by "_id":
  // executors keep documents in different orders, and each must pick the
  // same one. The caller's sort was judged as it gave it; the "_id" is the
  // planner's, which every read hands back. Groups are ordered by their
  // keys already; a sort the builder refuses is left for it to refuse.
  const Json* sort = pipeline::ast::resolve_param(q.ast.params, "sort", params);
  if (!pipeline::ast::is_given(pipeline::ast::resolve_param(q.ast.params, "group", params))) {
    std::optional<Json> ordered;
    if (!pipeline::ast::is_given(sort)) {
      ordered = Json{{"_id", 1}};
    } else if (auto with_id = cmd::sort_with_id(*sort); with_id && with_id->size() > sort->size()) {
      ordered = std::move(with_id).value();
    }
    if (ordered) {
      const std::string bound = "@" + std::string(kOneSortParam);
      q.ast.params["sort"] = bound;
      q.planned.params["sort"] = bound;
      params[std::string(kOneSortParam)] = std::move(*ordered);
    }
  }
  return assemble_plan(std::move(q.ast), std::move(q.planned), std::move(q.info), params, registry, ctx, *q.schema,
                       q.raw);
}

Result<QueryPlan> plan_query_one(std::string_view gql, const Json& params, const Registry& registry,
                                 const permission::Context* ctx) {
  return plan_query_one(gql, Json(params), registry, ctx);
}

}  // namespace orvane::command::query
