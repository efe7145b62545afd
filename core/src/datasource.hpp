// Data-source kinds and the data-source map {"sources": {name: kind}} that
// tells which kind of store serves each named source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "error.hpp"
#include "json.hpp"

namespace orvane::datasource {

// What serves a source: a document store that runs commands as they are, a
// SQL database of one dialect, or collections the host keeps in memory.
struct DataSource {
  enum class Kind { Mongo, Sql, Local };

  Kind kind = Kind::Mongo;
  dialect::Backend backend = dialect::Backend::MySql;  // meaningful for Sql only

  static DataSource mongo() { return {Kind::Mongo, dialect::Backend::MySql}; }
  static DataSource local() { return {Kind::Local, dialect::Backend::MySql}; }
  static DataSource sql(dialect::Backend b) { return {Kind::Sql, b}; }

  // The kind named by the text in any letter case ("mongodb", "mongo",
  // "memory", "local", or a backend name). A refusal shows the lower-cased text.
  static Result<DataSource> from_kind(std::string_view text);

  // "mongo", "local", or the backend's name.
  std::string_view name() const;

  bool operator==(const DataSource& other) const {
    return kind == other.kind && (kind != Kind::Sql || backend == other.backend);
  }
};

// Source name -> kind, in ascending byte order of the names.
class DataSourceConfig {
 public:
  // Reads {"sources": {name: kind}}; anything without an object under
  // "sources" is the empty map. The first bad entry in key order fails.
  static Result<DataSourceConfig> from_json(const Json& value);

  // Adds the source, or replaces its kind when the name is known.
  void register_source(std::string name, DataSource kind);

  // The kind of a named source (exact name), or with no name the kind of
  // "default", which is Mongo when the map does not name it.
  Result<DataSource> resolve(std::optional<std::string_view> source) const;

  const std::vector<std::pair<std::string, DataSource>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, DataSource>> entries_;  // ascending by name
};

}  // namespace orvane::datasource
