// The load configuration read from the content of orvane.config.json: the
// declared connections with their databases, the definition roots, and the
// extra locations declared for models.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::schema::load {

// One declared connection and the databases (definition directories) it serves.
struct SourceDecl {
  std::string name;
  std::string kind;                    // lower-cased, always a known data-source kind
  std::vector<std::string> databases;  // non-empty texts in given order, never empty
};

// One declared location of a model: the five location fields. Once read, the
// database is always present (the declared one, or the connection's only one).
using LinkDecl = Location;

// How deep a connection's definition directories are layered: 2 (database,
// then database schema) for PostgreSQL kinds, 1 for every other kind.
Result<int> depth_layered(std::string_view kind);

// The connection that owns a database directory, with its layering depth.
struct OwningSource {
  const SourceDecl* source;  // points into the LoadConfig
  int depth;
};

struct LoadConfig {
  std::vector<SourceDecl> sources;  // ascending by name
  std::vector<std::string> defs;    // non-empty texts in given order
  std::vector<std::pair<std::string, std::vector<LinkDecl>>> links;  // ascending by model name

  // The strict reader: checks in one fixed order and returns the first fault,
  // never a partial configuration.
  static Result<LoadConfig> from_json(const Json& value);

  // The single connection whose databases list `db`; a directory listed by
  // two connections, or by none, fails.
  Result<OwningSource> source_of_db(std::string_view db) const;
};

}  // namespace orvane::schema::load
