// Refusals of identifiers that SQL would misread: an empty quoted name, a NUL
// that ends the text early, a name the server truncates into another one.
#include "dialect/ident.hpp"

#include "dialect/column.hpp"
#include "dialect/traits.hpp"
#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::dialect {

namespace {

// `shown` is the name as the caller wrote it, `sql` the identifier written.
Status check_ident(Backend backend, std::string_view shown, std::string_view sql) {
  // NUL first: a logical name with NUL would otherwise pass as the physical
  // name the separator turned it into.
  if (shown.find('\0') != std::string_view::npos) return fail(fmt("SQL 标识符 \"{}\" 含 NUL 字符，拒绝翻译", {shown}));
  if (sql.empty()) {
    return fail(fmt("SQL 标识符 \"{}\" 没有可用的物理名（仅含非 ASCII 字符、\"_\" 或 \"-\"），拒绝翻译", {shown}));
  }
  const BackendTraits& t = backend.traits();
  if (!naming::ident_fits(t.ident_limit, sql)) {
    return fail(fmt("SQL 标识符 \"{}\" 超出后端 {} 的标识符长度上限 {}（会被截断为另一个名字），拒绝翻译",
                    {shown, t.name, naming::describe(t.ident_limit)}));
  }
  return ok_status();
}

using naming::canonical::names_presence_column;

// check_field_name's checks; the declared field the name reaches, or
// nullptr.
Fail present_column_refusal(std::string_view logical) {
  return fail(fmt("字段名 \"{}\" 指向保留的存在列 {}，拒绝翻译", {logical, kPresentColumn}));
}

Result<const std::string*> reached_field(const schema::Schema& model, std::string_view logical) {
  if (names_presence_column(logical)) return present_column_refusal(logical);
  const std::string* field = schema::column_field(model, logical);
  if (const std::string* other = schema::aliased_field(model, logical, field)) {
    return fail(fmt("字段名 \"{}\" 不是已声明字段，却与已声明字段 \"{}\" 映射到同一 SQL 列（文档库读的是另一个字段），拒绝翻译",
                    {logical, *other}));
  }
  return field;
}

}  // namespace

Status check_field_name(const schema::Schema& model, std::string_view logical) {
  auto field = reached_field(model, logical);
  if (!field) return std::move(field).failure();
  return ok_status();
}

Status check_listable_name(std::string_view name) {
  if (name.find(',') == std::string_view::npos) return ok_status();
  return fail(fmt("字段 \"{}\" 的名字含 \",\"，SQL 的存在列无法记录它：读写该字段的语句拒绝翻译（投影中略去该字段）", {name}));
}

Result<std::string> checked_pcol(Backend backend, const schema::Schema& model, std::string_view logical) {
  const auto own = model.fields.find(logical);
  const bool declared = own != model.fields.end();
  // A declared field's physical name was worked out with its schema.
  std::string computed;
  const std::string& physical =
      declared && !own->second.column.empty() ? own->second.column : (computed = physical_of(logical));
  if (auto st = check_ident(backend, logical, physical); !st) return std::move(st).failure();
  const std::string* field = nullptr;
  if (declared) {
    // reached_field's checks for a declared name: it reaches its own
    // column, and no name stands for another under its own spelling.
    if (names_presence_column(logical)) return present_column_refusal(logical);
    field = &own->first;
  } else {
    // A path below a field that holds no JSON (a scalar, a relation's
    // documents) is in no column: "tag.label" would read a column
    // "tag_label" that no document store reads for it.
    if (logical.find('.') != std::string_view::npos) {
      return fail(fmt("字段路径 \"{}\" 不在任何 SQL 列中（\"{}\" 不是 object/array 字段），拒绝翻译",
                      {logical, logical.substr(0, logical.find('.'))}));
    }
    auto reached = reached_field(model, logical);
    if (!reached) return std::move(reached).failure();
    field = reached.value();
  }
  if (field != nullptr) {
    if (auto st = check_listable_name(*field); !st) return std::move(st).failure();
  }
  return backend.quote_ident(physical);
}

Result<std::string> checked_ident(Backend backend, std::string_view ident) {
  if (auto st = check_ident(backend, ident, ident); !st) return std::move(st).failure();
  return backend.quote_ident(ident);
}

Result<std::string> checked_table(Backend backend, const std::optional<std::string>& database,
                                  const std::optional<std::string>& schema, std::string_view table) {
  if (auto st = check_ident(backend, table, physical_of(table)); !st) return std::move(st).failure();
  const std::optional<std::string>& qualifier = backend.traits().qualify_by_schema ? schema : database;
  if (qualifier && !qualifier->empty()) {
    if (auto st = check_ident(backend, *qualifier, *qualifier); !st) return std::move(st).failure();
  }
  return backend.qualified_table(database, schema, table);
}

}  // namespace orvane::dialect
