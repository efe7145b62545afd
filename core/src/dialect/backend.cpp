// Dialect names and the dialect-dependent text operations, all driven by the
// dialect's traits row.
#include "dialect/backend.hpp"

#include "dialect/column.hpp"
#include "dialect/json_path.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect {

Result<Backend> Backend::parse(std::string_view name) {
  std::string lower(name);
  // Only ASCII letters are lowered, so "PG" becomes "pg". The refusal message quotes the caller's
  // original text, not the lowered copy.
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "mysql") return Backend(MySql);
  if (lower == "pg" || lower == "postgres" || lower == "postgresql") return Backend(Postgres);
  if (lower == "sqlite") return Backend(Sqlite);
  return fail(fmt("不支持的后端: {}", {name}));
}

const BackendTraits& Backend::traits() const { return traits_of(*this); }

std::string_view Backend::name() const { return traits().name; }

naming::IdentLimit Backend::ident_limit() const { return traits().ident_limit; }

std::string Backend::quote_ident(std::string_view ident) const {
  const BackendTraits& t = traits();
  std::string out;
  out.reserve(ident.size() + 2);
  out.push_back(t.quote_open);
  // Copied in runs between the quote characters it doubles; nearly every
  // name is one run.
  for (std::size_t from = 0;;) {
    // Only the closing quote character is searched for and doubled. The opening character is
    // copied like any other.
    const std::size_t at = ident.find(t.quote_close, from);
    if (at == std::string_view::npos) {
      out.append(ident.substr(from));
      break;
    }
    // The run is copied up to and including the quote, and the quote is then pushed a second time.
    // With `"` as the quote, a"b becomes "a""b".
    out.append(ident.substr(from, at + 1 - from));
    out.push_back(t.quote_close);
    from = at + 1;
  }
  out.push_back(t.quote_close);
  return out;
}

std::string Backend::pcol(std::string_view logical) const { return quote_ident(physical_of(logical)); }

std::string Backend::qualified_table(const std::optional<std::string>& database,
                                     const std::optional<std::string>& schema, std::string_view table) const {
  // The traits row decides whether the schema or the database qualifies the table. The argument
  // that is not chosen is ignored even when it is set.
  const std::optional<std::string>& qualifier = traits().qualify_by_schema ? schema : database;
  std::string part = pcol(table);
  // An empty qualifier counts as absent. A qualifier that is present is quoted as written, while
  // the table name goes through pcol's physical-name conversion.
  if (!qualifier || qualifier->empty()) return part;
  // The qualifier names an existing database or schema exactly as written.
  return quote_ident(*qualifier) + "." + part;
}

Result<std::string> Backend::json_extract_scalar(std::string_view column,
                                                 const std::vector<std::string>& segments) const {
  // Every segment is checked before anything is written, so a bad segment fails without producing
  // partial text.
  for (const auto& seg : segments) {
    if (auto st = validate_json_path_seg(seg); !st) return std::move(st).failure();
  }
  std::string out;
  traits().json_access(out, column, segments);
  return out;
}

// The numbering of parameters is kept by the caller. The dialect's traits row only decides how the
// n-th placeholder is written.
void Backend::placeholder(std::string& out, std::size_t n) const { traits().placeholder(out, n); }

}  // namespace orvane::dialect
