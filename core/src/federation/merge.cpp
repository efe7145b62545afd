// Joining the per-unit results of a federated plan into nested root documents.
#include "federation/merge.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "bson.hpp"
#include "federation/plan/unit_index.hpp"
#include "number.hpp"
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
  bool local_array = false;      // each element of the parents' join value joins
  std::string_view drop_local;   // removed from the parents once every edge is joined
  std::string_view drop_foreign; // removed from the children likewise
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
  const Json* array = member(edge, "localArray");
  e.local_array = array != nullptr && array->is_boolean() && array->get<bool>();
  e.drop_local = text_or_empty(edge, "dropLocal");
  e.drop_foreign = text_or_empty(edge, "dropForeign");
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

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// What a relation's lookup reads at a join field, the way a field reference
// reads it: the value the path reaches through objects or, where it meets an
// array with segments left, the array of what the rest of the path reads in
// each element that is an object (elements where it reads nothing left out).
// Refers into the row while no array is crossed, and builds the value
// otherwise. Walks with a stack of its own, so no nesting costs the stack.
class Read {
 public:
  Read(const Json& row, std::span<const std::string_view> segments) {
    // One open array: the elements still to read, the segment they start at
    // and what they have read so far.
    struct Open {
      const Json* array;
      std::size_t next;
      std::size_t segment;
      Json found;
    };
    std::vector<Open> open;
    const Json* reached = descend(row, segments, 0, open);
    if (open.empty()) {
      at_ = reached;
      return;
    }
    for (;;) {
      Open& top = open.back();
      if (top.next == top.array->size()) {
        Json done = std::move(top.found);
        open.pop_back();
        if (open.empty()) {
          built_ = std::move(done);
          at_ = &built_;
          return;
        }
        open.back().found.push_back(std::move(done));
        continue;
      }
      const Json& element = (*top.array)[top.next++];
      if (!element.is_object()) continue;
      const std::size_t depth = open.size();
      const Json* value = descend(element, segments, top.segment, open);
      if (open.size() == depth && value != nullptr) open.back().found.push_back(*value);
    }
  }

  // nullptr when the path reads nothing.
  const Json* value() const { return at_; }

 private:
  // Follows the segments from `at` through objects: the value reached, or
  // nullptr when a key is missing or an array opens (pushed onto `open`).
  template <class Open>
  static const Json* descend(const Json& at, std::span<const std::string_view> segments, std::size_t segment,
                             std::vector<Open>& open) {
    const Json* current = &at;
    for (; segment < segments.size(); ++segment) {
      if (current->is_array()) {
        open.push_back(Open{current, 0, segment, Json::array()});
        return nullptr;
      }
      current = member(*current, segments[segment]);
      if (current == nullptr) return nullptr;
    }
    return current;
  }

  const Json* at_ = nullptr;
  Json built_;
};

// Calls `take(value)` for every value a join field's read contributes: the
// value itself, or under `elements` each element of an array (and nothing
// for any other value).
template <class Take>
void join_values(const Json* read, bool elements, Take&& take) {
  static const Json kNull;
  if (!elements) return take(read != nullptr ? *read : kNull);
  if (read == nullptr || !read->is_array()) return;
  for (const Json& element : *read) take(element);
}

// Child rows by join key, each list in row order. A missing or null join
// value is kept apart from every text: otherwise a parent without its local
// field would receive a child whose foreign value happens to be the string
// "null".
class ChildIndex {
 public:
  // Under `elements` an array foreign value joins by each element, as the
  // lookup of an array local field matches it; any other value by itself.
  ChildIndex(const Json::array_t& rows, std::string_view foreign, bool elements) {
    const auto segments = segments_of(foreign);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Read read(rows[i], segments);
      const Json* v = read.value();
      const bool fan_out = elements && v != nullptr && v->is_array();
      join_values(v, fan_out, [&](const Json& value) { add(value, i); });
    }
  }

  // The first row, in the unit's row order, that meets any of the parent's
  // join values: what a "one" relation takes. Costs one lookup per value,
  // however many rows share it.
  std::optional<std::size_t> first_match(const Json* local, bool elements) const {
    std::optional<std::size_t> first;
    join_values(local, elements, [&](const Json& value) {
      const std::vector<std::size_t>* found = lookup(value);
      if (found == nullptr || found->empty()) return;
      if (!first || found->front() < *first) first = found->front();
    });
    return first;
  }

  // The positions of the rows that meet any of the parent's join values,
  // ascending, each once.
  std::vector<std::size_t> matches(const Json* local, bool elements) const {
    std::vector<std::size_t> out;
    std::size_t lists = 0;
    join_values(local, elements, [&](const Json& value) {
      const std::vector<std::size_t>* found = lookup(value);
      if (found == nullptr || found->empty()) return;
      out.insert(out.end(), found->begin(), found->end());
      ++lists;
    });
    if (lists > 1) {
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }

 private:
  void add(const Json& value, std::size_t row) {
    auto key = bson::join_key(value);
    std::vector<std::size_t>& list = key ? by_key_[std::move(*key)] : nulls_;
    if (list.empty() || list.back() != row) list.push_back(row);
  }

  const std::vector<std::size_t>* lookup(const Json& value) const {
    auto key = bson::join_key(value);
    if (!key) return &nulls_;
    auto it = by_key_.find(*key);
    return it == by_key_.end() ? nullptr : &it->second;
  }

  std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> by_key_;
  std::vector<std::size_t> nulls_;
};

void attach(const Edge& edge, const Json::array_t& rows, Json::array_t& roots) {
  const ChildIndex children(rows, edge.foreign, edge.local_array);
  const auto local = segments_of(edge.local);
  std::vector<Json*> parents;
  collect_at_path(roots, edge.path, parents);
  for (Json* parent : parents) {
    if (!parent->is_object()) continue;
    const Read read(*parent, local);
    Json attached;
    if (edge.one) {
      const auto first = children.first_match(read.value(), edge.local_array);
      attached = first ? rows[*first] : Json(nullptr);
    } else {
      const auto found = children.matches(read.value(), edge.local_array);
      attached = Json::array();
      attached.get_ref<Json::array_t&>().reserve(found.size());
      for (std::size_t row : found) attached.push_back(rows[row]);
    }
    (*parent)[std::string(edge.rel)] = std::move(attached);
  }
}

// Replaces `level` with the members under `key` of its objects, the elements
// of a member that is an array in its place; `next` is scratch space.
void step_into(std::vector<Json*>& level, std::string_view key, std::vector<Json*>& next) {
  next.clear();
  for (Json* v : level) {
    if (!v->is_object()) continue;
    auto it = v->find(key);
    if (it == v->end()) continue;
    if (it->is_array()) {
      for (Json& element : *it) next.push_back(&element);
    } else {
      next.push_back(&*it);
    }
  }
  level.swap(next);
}

// Removes the dotted `field` from every object in `documents`, entering
// arrays along the way as a projection does.
void remove_field(std::vector<Json*> documents, std::string_view field) {
  if (field.empty()) return;
  const auto segments = segments_of(field);
  std::vector<Json*> next;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) step_into(documents, segments[i], next);
  for (Json* v : documents) {
    if (v->is_object()) v->erase(std::string(segments.back()));
  }
}

// Takes back the join keys the units fetched only for the merge, once every
// edge has read them: a deeper edge may join on a key a shallower one
// fetched.
void drop_join_keys(const std::vector<Edge>& edges, Json::array_t& roots) {
  for (const Edge& edge : edges) {
    if (!edge.drop_local.empty()) {
      std::vector<Json*> parents;
      collect_at_path(roots, edge.path, parents);
      remove_field(std::move(parents), edge.drop_local);
    }
    if (!edge.drop_foreign.empty()) {
      std::vector<std::string> below = edge.path;
      below.emplace_back(edge.rel);
      std::vector<Json*> children;
      collect_at_path(roots, below, children);
      remove_field(std::move(children), edge.drop_foreign);
    }
  }
}

}  // namespace

void collect_at_path(std::span<Json> values, std::span<const std::string> path, std::vector<Json*>& out) {
  std::vector<Json*> level;
  level.reserve(values.size());
  for (Json& v : values) level.push_back(&v);
  std::vector<Json*> next;
  for (const std::string& step : path) step_into(level, step, next);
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

  std::vector<Edge> joined;
  joined.reserve(edges->size());
  for (const Json& raw : *edges) {
    auto edge = read_edge(raw);
    if (!edge) return std::move(edge).failure();
    auto unit = units.find(edge->key);
    if (unit == units.end()) return fail(fmt("join 边引用了不存在的取数单元 key: {}", {edge->key}));
    attach(*edge, results[unit->second].get_ref<const Json::array_t&>(), roots);
    joined.push_back(std::move(edge).value());
  }
  drop_join_keys(joined, roots);
  return Json(std::move(roots));
}

}  // namespace orvane::federation::merge
