// The records a SQL translation hands the host: statements, the row shapes
// that fold their rows back into documents, the entries for parts left to
// the host, and the reply that carries them; with their JSON forms.
#pragma once

#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "error.hpp"
#include "json.hpp"

namespace orvane::dialect::ir {

// Row shapes come back from the caller and restoration descends once per
// path segment, so both nestings are capped far above any real relation
// depth; a hostile shape gets a clean refusal instead of a deep recursion.
inline constexpr std::size_t kMaxRowPathSegments = 256;
inline constexpr std::size_t kMaxRowShapeNesting = 256;

struct RowShape;

// Receives the JSON form of a record piece by piece, members in ascending
// key order, so that a host can build its own values from the records
// without a JSON value in between. Every container is announced with its
// size and closed by end(); inside an object each value follows its key().
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  virtual void begin_object(std::size_t members) = 0;
  virtual void begin_array(std::size_t elements) = 0;
  virtual void end() = 0;
  virtual void key(std::string_view key) = 0;
  virtual void text(std::string_view value) = 0;
  virtual void boolean(bool value) = 0;
  virtual void null() = 0;
  // Any JSON value, which the writer may take apart.
  virtual void value(Json&& value) = 0;
};

// One result column and where its value lands in the rebuilt document.
struct RowCol {
  std::string alias;                  // the column's name in the result row
  std::vector<std::string> path;      // its place in the document, one segment per level
  std::vector<bool> ones;             // per relation level: to-one (true) or to-many
  std::unique_ptr<RowShape> subShape; // shape of the nested elements it leads to, if any
  bool isArray = false;               // belongs to related elements
  bool one = false;                   // belongs to a single related element
  bool always = false;                // nulls are written even when not listed as present
  bool bool_ = false;                 // stored as 1/0, read back as true/false
  bool json = false;                  // JSON text, parsed back into a value
  // Tells related elements apart and is never written into them: the
  // "_id" of a related row that its documents must not carry.
  bool foldOnly = false;
  // Dotted paths below the value that a projection includes: the value is
  // cut to them as the local evaluator's projection cuts a document (arrays
  // keep what their elements yield), and is left out when nothing remains.
  // Empty: the whole value.
  std::vector<std::string> keep;
  // Dotted paths below the value that a projection excludes.
  std::vector<std::string> drop;

  RowCol();
  RowCol(const RowCol& other);
  RowCol(RowCol&&) noexcept;
  RowCol& operator=(const RowCol& other);
  RowCol& operator=(RowCol&&) noexcept;
  ~RowCol();
  bool operator==(const RowCol& other) const;

  // A column with the alias and path, no sub-shape and every flag false.
  static RowCol scalar(std::string alias, std::vector<std::string> path);
  static RowCol computed(std::string alias, std::vector<std::string> path);
};

struct RowShape {
  std::vector<RowCol> columns;
  std::optional<std::string> present;  // alias of the presence column, if the rows carry one

  bool operator==(const RowShape&) const = default;

  Json to_value() const;
  void write(ValueWriter& out) const;
  // Reads a shape handed back by the host. Fails with "rowShape 缺少 columns"
  // or "列缺 alias" (at any nesting level), or on a path or nesting beyond
  // the limits above.
  static Result<RowShape> from_value(const Json& value);
};

// One SQL statement with its bound parameters.
struct SqlStmt {
  std::string text;
  Json::array_t params;            // in placeholder order
  std::vector<std::string> returning;  // columns a write returns; empty for reads
  std::optional<RowShape> rowShape;    // absent where the rows are not documents
  bool isWrite = false;

  bool operator==(const SqlStmt&) const = default;

  Json to_value() const&;
  Json to_value() &&;  // moves the parameters into the value
  void write(ValueWriter& out) const&;
  void write(ValueWriter& out) &&;  // hands the parameters over
};

// A part of a read command that the SQL leaves out and the host must do.
struct UnsupportedEntry {
  std::string code;    // the kind of part
  std::string field;   // what it concerns
  std::string reason;  // a message

  bool operator==(const UnsupportedEntry&) const = default;

  Json to_value() const;
  void write(ValueWriter& out) const;
  // A sort key that maps to no column.
  static UnsupportedEntry sort_field(std::string key);
};

// What a translation returns: the dialect, the statements in order, the
// notes of degraded translation and the parts left to the host.
struct TranslationReply {
  Backend backend;
  std::vector<SqlStmt> stmts;
  std::vector<std::string> warnings;
  std::vector<UnsupportedEntry> unsupported;

  Json to_value() &&;
  void write(ValueWriter& out) &&;
};

}  // namespace orvane::dialect::ir
