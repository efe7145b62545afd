// Joining the per-unit results of a federated plan into nested root documents.
#include "federation/merge.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "bson.hpp"
#include "federation/plan/unit_index.hpp"
#include "text.hpp"

namespace orvane::federation::merge {

namespace {

// The join edge as the merge reads it; everything else of the edge is ignored.
struct Edge {
  std::string_view rel;          // member that receives the children
  bool one = false;              // cardinality exactly "one": a single child, not an array
  std::string_view local;        // parents' join field
  std::string_view foreign;      // children's join field
  std::string_view key;          // unit that fetched the children
  std::vector<std::string> path; // relation names from the root documents to the parents
};

std::string_view text_or_empty(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

Result<Edge> read_edge(const Json& edge) {
  const std::string* rel = non_empty_text(edge, "rel");
  const std::string* cardinality = non_empty_text(edge, "cardinality");
  if (rel == nullptr || cardinality == nullptr) return fail("非法 join 边：缺少 rel / cardinality");
  Edge e;
  e.rel = *rel;
  e.one = *cardinality == "one";
  e.local = text_or_empty(edge, "local");
  e.foreign = text_or_empty(edge, "foreign");
  e.key = text_or_empty(edge, "key");
  if (const Json* path = member(edge, "path"); path != nullptr && path->is_array()) {
    e.path.reserve(path->size());
    for (const Json& step : *path) e.path.push_back(step.is_string() ? step.get<std::string>() : std::string());
  }
  return e;
}

std::uint64_t row_limit(const Json& plan) {
  const Json* max = member(plan, "maxRowsPerSource");
  if (max == nullptr) return kDefaultMaxRowsPerSource;
  // A Python int converts as a signed integer, a large one as unsigned.
  if (max->is_number_unsigned()) return max->get<std::uint64_t>();
  if (max->is_number_integer() && max->get<std::int64_t>() >= 0) return max->get<std::uint64_t>();
  return kDefaultMaxRowsPerSource;
}

// Child rows grouped by join key. A missing or null join value is kept apart
// from every text: otherwise a parent without its local field would receive
// a child whose foreign value happens to be the string "null".
class ChildIndex {
 public:
  ChildIndex(const Json::array_t& rows, std::string_view foreign) {
    for (const Json& row : rows) {
      const Json* v = member(row, foreign);
      if (v == nullptr || v->is_null()) {
        nulls_.push_back(&row);
      } else {
        by_key_[bson::id_key(*v)].push_back(&row);
      }
    }
  }

  // Rows whose join value meets `value` (nullptr: the field is absent).
  const std::vector<const Json*>& matches(const Json* value) const {
    if (value == nullptr || value->is_null()) return nulls_;
    auto it = value->is_string() ? by_key_.find(std::string_view(value->get_ref<const std::string&>()))
                                 : by_key_.find(bson::id_key(*value));
    return it == by_key_.end() ? none_ : it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<const Json*>, TextHash, std::equal_to<>> by_key_;
  std::vector<const Json*> nulls_;
  std::vector<const Json*> none_;
};

void attach(const Edge& edge, const ChildIndex& children, Json::array_t& roots) {
  std::vector<Json*> parents;
  collect_at_path(roots, edge.path, parents);
  for (Json* parent : parents) {
    if (!parent->is_object()) continue;
    const auto& found = children.matches(member(*parent, edge.local));
    Json attached;
    if (edge.one) {
      attached = found.empty() ? Json(nullptr) : *found.front();
    } else {
      attached = Json::array();
      attached.get_ref<Json::array_t&>().reserve(found.size());
      for (const Json* row : found) attached.push_back(*row);
    }
    (*parent)[std::string(edge.rel)] = std::move(attached);
  }
}

}  // namespace

void collect_at_path(std::span<Json> values, std::span<const std::string> path, std::vector<Json*>& out) {
  std::vector<Json*> level;
  level.reserve(values.size());
  for (Json& v : values) level.push_back(&v);
  std::vector<Json*> next;
  for (const std::string& step : path) {
    next.clear();
    for (Json* v : level) {
      if (!v->is_object()) continue;
      auto it = v->find(step);
      if (it == v->end()) continue;
      if (it->is_array()) {
        for (Json& element : *it) next.push_back(&element);
      } else {
        next.push_back(&*it);
      }
    }
    level.swap(next);
  }
  out.insert(out.end(), level.begin(), level.end());
}

Result<Json> merge_federated(const Json& plan, Json::array_t results) {
  const Json* sources = member(plan, "sources");
  if (sources == nullptr || !sources->is_array()) return fail("联邦计划缺少 sources");
  if (results.size() != sources->size()) {
    return fail(fmt("联邦结果数与取数单元数不一致: results = {}, sources = {}",
                    {std::to_string(results.size()), std::to_string(sources->size())}));
  }
  // Every count is checked before any row is copied: the limit exists so that
  // an unbounded fetch never gets joined in memory.
  const std::uint64_t limit = row_limit(plan);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].is_array()) return fail(fmt("第 {} 个取数单元的结果必须是数组", {std::to_string(i)}));
    if (results[i].size() > limit) {
      return fail(fmt("第 {} 个取数单元返回 {} 行，超过联邦内存 join 上限 {}（拒绝静默全表拉取）",
                      {std::to_string(i), std::to_string(results[i].size()), std::to_string(limit)}));
    }
  }
  const auto units = plan::unit_index(*sources);
  const Json* join = member(plan, "join");
  const Json* edges = join != nullptr ? member(*join, "edges") : nullptr;
  const bool joins = edges != nullptr && edges->is_array() && !edges->empty();

  // The root rows are moved out unless an edge takes its children from the
  // root unit itself; those children must stay the rows as fetched.
  bool root_is_child = false;
  if (joins && !results.empty()) {
    for (const Json& edge : *edges) {
      auto it = units.find(text_or_empty(edge, "key"));
      if (it != units.end() && it->second == 0) root_is_child = true;
    }
  }
  Json::array_t roots;
  if (!results.empty()) {
    auto& first = results[0].get_ref<Json::array_t&>();
    roots = root_is_child ? first : std::move(first);
  }
  if (!joins) return Json(std::move(roots));

  for (const Json& raw : *edges) {
    auto edge = read_edge(raw);
    if (!edge) return std::move(edge).failure();
    auto unit = units.find(edge->key);
    if (unit == units.end()) return fail(fmt("join 边引用了不存在的取数单元 key: {}", {edge->key}));
    const ChildIndex children(results[unit->second].get_ref<const Json::array_t&>(), edge->foreign);
    attach(*edge, children, roots);
  }
  return Json(std::move(roots));
}

}  // namespace orvane::federation::merge
