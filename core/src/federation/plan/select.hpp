// Link selection: one location for every model a query touches, chosen
// together so that as many relations as possible are fetched with their
// parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "error.hpp"
#include "json.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"

namespace orvane::federation::plan::select {

// Up to this many combinations of candidates are all tried.
inline constexpr std::uint64_t kMaxExhaustive = 4096;

// Model name -> the location chosen for it.
using ChosenLinks = std::unordered_map<std::string, schema::Location, TextHash, std::equal_to<>>;

// Whether two locations can be fetched in one unit: the same source, and
// then for a MySQL or SQLite source any place (their statements join
// qualified tables), for a PostgreSQL source the same database (one
// connection reaches one database), and for any other source, declared or
// not, the same database and schema. An empty database or schema is none.
bool compatible(const schema::Location& a, const schema::Location& b, const datasource::DataSourceConfig& sources);

// The models a query touches, the root first and then in depth-first
// pre-order, each once; and one (parent, child) pair of positions for every
// relation selection that names a relation with a target model.
struct Graph {
  std::vector<std::string> models;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
};

// Fails with the catalogue's message for an unregistered model.
Result<Graph> collect_graph(std::string_view root, const pipeline::ast::RelList& relations,
                            const schema::registry::Registry& registry);

// The model's locations in read order (role, then priority).
Result<std::vector<schema::Location>> candidates_of(const schema::registry::Registry& registry,
                                                    std::string_view model);

// The product of the candidate counts, saturated just past kMaxExhaustive.
std::uint64_t combinations(const std::vector<std::vector<schema::Location>>& candidates);

struct Score {
  std::size_t units = 0;   // groups of models fetched together
  std::size_t pushed = 0;  // relation pairs whose ends fetch together
};

// One candidate per model, by position in the graph.
using Assignment = std::vector<const schema::Location*>;

Score evaluate(const Assignment& assignment, const Graph& graph, const datasource::DataSourceConfig& sources);

struct Selection {
  ChosenLinks chosen;
  Score score;
  bool approx = false;  // more than kMaxExhaustive combinations: one model moved at a time
};

// Fewest units, then most pairs kept together, then the links earliest in
// read order (role rank, then priority) model by model in ascending order of
// name, then the smallest assignment listed by model name; the first met
// among equals. `candidates` holds one
// non-empty list per model of the graph.
Result<Selection> select_links(const Graph& graph, const std::vector<std::vector<schema::Location>>& candidates,
                               const datasource::DataSourceConfig& sources);

// The notice that the approximation was used.
Json degraded_approx();

}  // namespace orvane::federation::plan::select
