// $lookup in its equality form (local and foreign paths) and its pipeline
// form (variables bound from the document, a sub-pipeline over the foreign
// documents).
#include "local/pipeline/lookup.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local/depth.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "local/value/path.hpp"
#include "text.hpp"

namespace orvane::local::pipeline {

namespace {

bool equal(const Json& a, const Json& b) { return value::compare(a, b) == 0; }

// The document's values at the local path, arrays opened one level; null
// when the path reaches nothing.
std::vector<const Json*> local_values(const Json& doc, std::string_view path) {
  std::vector<const Json*> out;
  for (const Json* c : value::resolve_path_candidates(doc, path)) {
    if (c->is_array()) {
      for (const Json& element : *c) out.push_back(&element);
    } else {
      out.push_back(c);
    }
  }
  if (out.empty()) out.push_back(&value::null_value());
  return out;
}

// The foreign documents by the values they join on, so that each document
// finds its joins without a walk over the whole foreign collection.
class ForeignIndex {
 public:
  // `values_of(doc, add)` calls `add(value)` for each value `doc` joins on.
  template <class ValuesOf>
  ForeignIndex(const DocRefs& foreign, ValuesOf&& values_of) {
    for (std::size_t p = 0; p < foreign.size(); ++p) {
      values_of(*foreign[p], [&](const Json& v) { add(v, p); });
    }
  }

  // The positions of the foreign documents that join, in foreign order,
  // each once.
  std::vector<std::size_t> joining(const std::vector<const Json*>& wanted) const {
    std::vector<std::size_t> out;
    for (const Json* w : wanted) {
      if (auto key = value::equality_key(*w)) {
        if (auto it = keyed_.find(*key); it != keyed_.end()) {
          out.insert(out.end(), it->second.positions.begin(), it->second.positions.end());
        }
      } else {
        // A value without a key text is compared with one value of each key:
        // the values that share a key are all equal.
        for (const auto& [_, entry] : keyed_) {
          if (equal(*entry.sample, *w)) out.insert(out.end(), entry.positions.begin(), entry.positions.end());
        }
      }
      for (const auto& [v, p] : unkeyed_) {
        if (equal(*v, *w)) out.push_back(p);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  void add(const Json& v, std::size_t position) {
    if (auto key = value::equality_key(v)) {
      Entry& entry = keyed_[*key];
      if (entry.sample == nullptr) entry.sample = &v;
      if (entry.positions.empty() || entry.positions.back() != position) entry.positions.push_back(position);
    } else {
      unkeyed_.emplace_back(&v, position);
    }
  }

  struct Entry {
    const Json* sample = nullptr;        // one of the values with this key
    std::vector<std::size_t> positions;  // ascending
  };
  std::unordered_map<std::string, Entry> keyed_;
  std::vector<std::pair<const Json*, std::size_t>> unkeyed_;  // values without a key text
};

// The equality form joins on each value at the foreign path and on each
// element of an array there.
void path_values(const Json& doc, std::string_view path, const auto& add) {
  for (const Json* c : value::resolve_path_candidates(doc, path)) {
    add(*c);
    if (c->is_array()) {
      for (const Json& element : *c) add(element);
    }
  }
}

// A sub-pipeline that opens with {$match: {$expr: {$eq: ["$path", "$$name"]}}},
// the form of the relation lookups the planner writes: the $match keeps the
// foreign documents whose value at the path equals the variable, which an
// index finds without evaluating the expression for every pair.
struct VariableEquality {
  std::string_view path;      // without its "$"
  std::string_view variable;  // without its "$$"
};

std::optional<VariableEquality> variable_equality(std::span<const Json> stages) {
  if (stages.empty()) return std::nullopt;
  const Json& stage = stages.front();
  if (!stage.is_object() || stage.size() != 1 || stage.begin().key() != "$match") return std::nullopt;
  const Json& filter = stage.begin().value();
  if (!filter.is_object() || filter.size() != 1 || filter.begin().key() != "$expr") return std::nullopt;
  const Json& expr = filter.begin().value();
  if (!expr.is_object() || expr.size() != 1 || expr.begin().key() != "$eq") return std::nullopt;
  const Json& operands = expr.begin().value();
  if (!operands.is_array() || operands.size() != 2 || !operands[0].is_string() || !operands[1].is_string()) {
    return std::nullopt;
  }
  auto field = [](const std::string& t) { return t.starts_with('$') && !t.starts_with("$$"); };
  auto variable = [](const std::string& t) { return t.starts_with("$$") && t.find('.') == std::string::npos; };
  const auto& a = operands[0].get_ref<const std::string&>();
  const auto& b = operands[1].get_ref<const std::string&>();
  if (field(a) && variable(b)) return VariableEquality{std::string_view(a).substr(1), std::string_view(b).substr(2)};
  if (variable(a) && field(b)) return VariableEquality{std::string_view(b).substr(1), std::string_view(a).substr(2)};
  return std::nullopt;
}

// The levels a $match of an $expr of $eq over two references walks below a
// sub-pipeline's own: the filter, the operator, its operands. Near the
// nesting bound the stage runs as written, so that it is refused as written.
constexpr int kVariableEqualityDepth = 3;

// The variables of one document's sub-pipeline: the stage's own, with the
// `let` members evaluated against the document and the stage's variables.
Result<Json> bind_let(const Json& let, const Json& doc, Scope& scope) {
  Json vars = scope.vars;
  if (!let.is_object()) return vars;
  for (auto it = let.begin(); it != let.end(); ++it) {
    auto v = value::eval_expr(*it, doc, scope);
    if (!v) return v;
    vars[it.key()] = std::move(v).value();
  }
  return vars;
}

}  // namespace

Result<Rows> apply_lookup(const Json& snapshot, Rows rows, const Json& spec, Scope& scope) {
  if (!spec.is_object()) return fail(fmt("$lookup 需要对象，收到 {}", {value::type_name(spec)}));
  const Json* from = member(spec, "from");
  if (from == nullptr || !from->is_string()) return fail("$lookup 缺少 from");
  const Json* as = member(spec, "as");
  if (as == nullptr || !as->is_string()) return fail("$lookup 缺少 as");
  const std::string& from_name = from->get_ref<const std::string&>();
  const std::string& as_path = as->get_ref<const std::string&>();
  if (!path_within_depth(as_path)) return depth_exceeded();

  static const Json kNoDocuments = Json::array();
  const Json* foreign = member(snapshot, from_name);
  if (foreign == nullptr) foreign = &kNoDocuments;
  if (!foreign->is_array()) {
    return fail(fmt("集合 \"{}\" 必须是文档数组，收到 {}", {from_name, value::type_name(*foreign)}));
  }

  const Json* local_field = member(spec, "localField");
  const Json* pipeline = member(spec, "pipeline");
  const bool equality = local_field != nullptr && local_field->is_string();
  if (!equality && pipeline == nullptr) {
    if (local_field == nullptr) return fail("$lookup 需要 localField/foreignField 或 pipeline 之一");
    // Read as no condition, a stray value would join everything to everything.
    return fail(fmt("$lookup 的 localField 必须是字符串，收到 {}（拒绝静默全连接）", {value::type_name(*local_field)}));
  }
  std::span<const Json> stages;
  if (pipeline != nullptr && pipeline->is_array()) stages = pipeline->get_ref<const Json::array_t&>();
  const Json* let = member(spec, "let");
  const Json& let_members = let != nullptr ? *let : value::null_value();

  std::string_view local_path, foreign_path;
  if (equality) {
    local_path = local_field->get_ref<const std::string&>();
    const Json* foreign_field = member(spec, "foreignField");
    foreign_path = foreign_field != nullptr && foreign_field->is_string()
                       ? std::string_view(foreign_field->get_ref<const std::string&>())
                       : local_path;
  }

  // A sub-pipeline's documents land `as` levels down in this document, and
  // its own lookups nest theirs further: the levels count against the bound
  // for as long as the sub-pipelines run.
  DepthGuard nesting(scope.env.depth, pipeline != nullptr ? path_segments(as_path) : 0);
  if (nesting.exceeded()) return nesting.failure();

  DocRefs foreign_docs;
  foreign_docs.reserve(foreign->size());
  for (const Json& f : *foreign) foreign_docs.push_back(&f);
  std::optional<ForeignIndex> index;
  if (equality) {
    index.emplace(foreign_docs, [&](const Json& f, const auto& add) { path_values(f, foreign_path, add); });
  }
  // Only for the pipeline form alone: after an equality join the pipeline
  // runs over the few documents that joined.
  std::optional<VariableEquality> by_variable;
  std::deque<Json> read_through_arrays;  // the index's values that a path crossing arrays builds
  std::optional<ForeignIndex> variable_index;
  if (!equality && scope.env.depth + 1 + kVariableEqualityDepth <= kMaxEvalDepth) {
    by_variable = variable_equality(stages);
    // The index stands in for the variable only where `let` or an outer
    // stage binds it; $$ROOT, $$CURRENT and unbound names run as written.
    if (by_variable && (value::is_document_variable(by_variable->variable) ||
                        (member(let_members, by_variable->variable) == nullptr &&
                         member(scope.vars, by_variable->variable) == nullptr))) {
      by_variable.reset();
    }
    if (by_variable) {
      // The path is read as the $expr reads it, at the nesting the stage
      // would read it at; a read that fails leaves the stage to run as
      // written and report its own failure.
      DepthGuard as_written(scope.env.depth, 1 + kVariableEqualityDepth);
      bool read_all = true;
      variable_index.emplace(foreign_docs, [&](const Json& f, const auto& add) {
        if (const Json* v = value::get_path(f, by_variable->path)) return add(*v);
        auto read = value::read_field_path(f, by_variable->path, scope);
        if (!read) {
          read_all = false;
        } else if (!*read) {
          add(value::null_value());
        } else {
          read_through_arrays.push_back(std::move(**read));
          add(read_through_arrays.back());
        }
      });
      if (!read_all) {
        variable_index.reset();
        by_variable.reset();
      }
    }
  }
  for (Json& doc : rows) {
    // The sub-pipeline reads the foreign documents where they are and copies
    // only what it keeps.
    DocRefs joined;
    if (equality) {
      for (std::size_t p : index->joining(local_values(doc, local_path))) joined.push_back(foreign_docs[p]);
    } else if (!by_variable) {
      joined = foreign_docs;
    }
    Rows found;
    // With both a local path and a pipeline, the pipeline runs over the
    // documents that joined by value.
    if (pipeline != nullptr) {
      auto vars = bind_let(let_members, doc, scope);
      if (!vars) return std::move(vars).failure();
      Scope inner{scope.env, *vars};
      std::span<const Json> rest = stages;
      if (by_variable) {
        const Json* bound = member(*vars, by_variable->variable);
        const std::vector<const Json*> wanted{bound != nullptr ? bound : &value::null_value()};
        for (std::size_t p : variable_index->joining(wanted)) joined.push_back(foreign_docs[p]);
        rest = rest.subspan(1);
      }
      auto produced = run_stages_in_place(snapshot, std::move(joined), rest, inner);
      if (!produced) return std::move(produced).failure();
      found = std::move(produced).value();
    } else {
      found.reserve(joined.size());
      for (const Json* f : joined) found.push_back(*f);
    }
    value::set_path(doc, as_path, to_array(std::move(found)));
  }
  return rows;
}

}  // namespace orvane::local::pipeline
