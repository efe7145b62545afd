// Link selection: compatibility, the relation graph, candidates, the search
// over assignments and its scoring.
#include "federation/plan/select.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "dialect/traits.hpp"
#include "federation/plan.hpp"
#include "stack.hpp"

namespace orvane::federation::plan::select {

namespace {

using datasource::DataSource;
using datasource::DataSourceConfig;
using schema::Location;

constexpr std::string_view kRelationsTooDeep = "关系选择嵌套过深";

// A database or schema part; the empty text spells none, as in the catalogue.
const std::string* part(const std::optional<std::string>& value) {
  return value && !value->empty() ? &*value : nullptr;
}

bool same_part(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const std::string* pa = part(a);
  const std::string* pb = part(b);
  if (pa == nullptr || pb == nullptr) return pa == pb;
  return *pa == *pb;
}

// None first, then byte order.
int compare_part(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const std::string* pa = part(a);
  const std::string* pb = part(b);
  if (pa == nullptr || pb == nullptr) return (pa != nullptr) - (pb != nullptr);
  return pa->compare(*pb);
}

// (source, database, schema) in byte order, none before any text.
int compare_place(const Location& a, const Location& b) {
  if (int c = a.source.compare(b.source); c != 0) return c;
  if (int c = compare_part(a.database, b.database); c != 0) return c;
  return compare_part(a.schema, b.schema);
}

std::optional<DataSource> declared_kind(const DataSourceConfig& sources, std::string_view name) {
  const auto& entries = sources.entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == entries.end() || it->first != name) return std::nullopt;
  return it->second;
}

struct GraphWalk {
  const schema::registry::Registry& registry;
  Graph graph;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> position;

  std::size_t push_unique(const std::string& name) {
    auto [it, added] = position.try_emplace(name, graph.models.size());
    if (added) graph.models.push_back(name);
    return it->second;
  }

  Status dfs(std::size_t model, const pipeline::ast::RelList& relations, std::size_t depth) {
    if (depth > pipeline::ast::kMaxRelationDepth) return fail(std::string(kRelationsTooDeep));
    if (stack::exhausted()) return stack::exhausted_failure();
    auto entry = registry.get_entry(graph.models[model]);
    if (!entry) return std::move(entry).failure();
    const schema::Schema& schema = entry.value()->schema;
    for (const auto& [name, sub] : relations) {
      auto def = schema.relations.find(name);
      if (def == schema.relations.end() || def->second.model.empty()) continue;
      const std::size_t target = push_unique(def->second.model);
      graph.pairs.emplace_back(model, target);
      if (auto s = dfs(target, sub.relations, depth + 1); !s) return s;
    }
    return ok_status();
  }
};

// Union-find over model positions, counting the groups left.
struct Groups {
  std::vector<std::size_t> parent;
  std::size_t count;

  explicit Groups(std::size_t n) : parent(n), count(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }

  std::size_t find(std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }

  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    parent[b] = a;
    --count;
  }
};

// Orders equally good assignments: by the read order of each model's link
// (role rank, then priority), model by model in ascending order of name, so
// that a tie never sends a read to an archive or a cache while the primary
// serves as well; then by the canonical key, the places listed in the same
// order (names are unique, so this is the sorted tuple list).
class CanonOrder {
 public:
  explicit CanonOrder(const Graph& graph) : by_name_(graph.models.size()) {
    std::iota(by_name_.begin(), by_name_.end(), std::size_t{0});
    std::sort(by_name_.begin(), by_name_.end(),
              [&](std::size_t a, std::size_t b) { return graph.models[a] < graph.models[b]; });
  }

  bool less(const Assignment& a, const Assignment& b) const {
    for (std::size_t i : by_name_) {
      const auto ra = schema::registry::read_rank(*a[i]);
      const auto rb = schema::registry::read_rank(*b[i]);
      if (ra != rb) return ra < rb;
    }
    for (std::size_t i : by_name_) {
      if (int c = compare_place(*a[i], *b[i]); c != 0) return c < 0;
    }
    return false;
  }

 private:
  std::vector<std::size_t> by_name_;
};

struct Best {
  Assignment assignment;
  Score score;
  bool found = false;
};

// Fewer units, then more pairs kept together, then links earlier in read
// order, then a strictly smaller key.
bool better(const Assignment& candidate, const Score& score, const Best& best, const CanonOrder& order) {
  if (!best.found) return true;
  if (score.units != best.score.units) return score.units < best.score.units;
  if (score.pushed != best.score.pushed) return score.pushed > best.score.pushed;
  return order.less(candidate, best.assignment);
}

void consider(const Assignment& trial, const Graph& graph, const DataSourceConfig& sources, const CanonOrder& order,
              Best& best) {
  const Score score = evaluate(trial, graph, sources);
  if (better(trial, score, best, order)) {
    best.assignment = trial;
    best.score = score;
    best.found = true;
  }
}

Best search_exhaustive(const Graph& graph, const std::vector<std::vector<Location>>& candidates,
                       const DataSourceConfig& sources, const CanonOrder& order) {
  const std::size_t n = graph.models.size();
  std::vector<std::size_t> counter(n, 0);
  Assignment trial(n);
  for (std::size_t i = 0; i < n; ++i) trial[i] = &candidates[i][0];
  Best best;
  while (true) {
    consider(trial, graph, sources, order, best);
    // Mixed radix, model 0 the lowest digit.
    std::size_t i = 0;
    for (; i < n; ++i) {
      if (++counter[i] < candidates[i].size()) {
        trial[i] = &candidates[i][counter[i]];
        break;
      }
      counter[i] = 0;
      trial[i] = &candidates[i][0];
    }
    if (i == n) break;
  }
  return best;
}

// Every trial moves one model away from its first candidate.
Best search_approx(const Graph& graph, const std::vector<std::vector<Location>>& candidates,
                   const DataSourceConfig& sources, const CanonOrder& order) {
  const std::size_t n = graph.models.size();
  Assignment base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = &candidates[i][0];
  Best best;
  consider(base, graph, sources, order, best);
  Assignment trial = base;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 1; k < candidates[i].size(); ++k) {
      trial[i] = &candidates[i][k];
      consider(trial, graph, sources, order, best);
    }
    trial[i] = base[i];
  }
  return best;
}

}  // namespace

bool compatible(const Location& a, const Location& b, const DataSourceConfig& sources) {
  if (a.source != b.source) return false;
  const auto kind = declared_kind(sources, a.source);
  if (kind && kind->kind == DataSource::Kind::Sql) {
    // A dialect that qualifies tables by schema (PostgreSQL) reaches one
    // database per connection, so only its schemas may differ.
    if (kind->backend.traits().qualify_by_schema) return same_part(a.database, b.database);
    return true;
  }
  return same_part(a.database, b.database) && same_part(a.schema, b.schema);
}

Result<Graph> collect_graph(std::string_view root, const pipeline::ast::RelList& relations,
                            const schema::registry::Registry& registry) {
  GraphWalk walk{registry, {}, {}};
  const std::size_t first = walk.push_unique(std::string(root));
  if (auto s = walk.dfs(first, relations, 0); !s) return std::move(s).failure();
  return std::move(walk.graph);
}

Result<std::vector<Location>> candidates_of(const schema::registry::Registry& registry, std::string_view model) {
  auto links = registry.resolve_read_links(model);
  if (!links) return std::move(links).failure();
  return std::move(links).value().locations;
}

std::uint64_t combinations(const std::vector<std::vector<Location>>& candidates) {
  std::uint64_t product = 1;
  for (const auto& list : candidates) {
    product *= list.size();
    // Past the bound only "more than" matters; stopping there keeps the
    // product from wrapping however many models there are.
    if (product > kMaxExhaustive) return kMaxExhaustive + 1;
  }
  return product;
}

Score evaluate(const Assignment& assignment, const Graph& graph, const DataSourceConfig& sources) {
  Groups groups(assignment.size());
  Score score;
  for (const auto& [i, j] : graph.pairs) {
    if (compatible(*assignment[i], *assignment[j], sources)) {
      ++score.pushed;
      groups.join(i, j);
    }
  }
  score.units = groups.count;
  return score;
}

Result<Selection> select_links(const Graph& graph, const std::vector<std::vector<Location>>& candidates,
                               const DataSourceConfig& sources) {
  for (std::size_t i = 0; i < graph.models.size(); ++i) {
    if (i >= candidates.size() || candidates[i].empty()) {
      return fail(fmt("Schema {} 没有可读的链路", {graph.models[i]}));
    }
  }
  const CanonOrder order(graph);
  const bool approx = combinations(candidates) > kMaxExhaustive;
  Best best = approx ? search_approx(graph, candidates, sources, order)
                     : search_exhaustive(graph, candidates, sources, order);
  Selection out;
  out.score = best.score;
  out.approx = approx;
  out.chosen.reserve(graph.models.size());
  for (std::size_t i = 0; i < graph.models.size(); ++i) out.chosen.emplace(graph.models[i], *best.assignment[i]);
  return out;
}

Json degraded_approx() {
  return degraded_notice("linkSelectionApprox",
                         fmt("涉及 schema 数 × 候选链路数超过 {}，落点择优走确定性近似",
                             {std::to_string(kMaxExhaustive)}),
                         "收敛本次查询涉及的表/链路数，以恢复精确择优");
}

}  // namespace orvane::federation::plan::select
