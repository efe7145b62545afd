// The strict reader of the load configuration and its lookups.
#include "schema/load/config.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "datasource.hpp"
#include "text.hpp"

namespace orvane::schema::load {

namespace {

// Appended to each refusal of an unknown kind, here and in depth_layered, so the message also
// lists the kinds that are accepted.
constexpr std::string_view kKindList = "（仅 mongodb/mysql/pg/sqlite/local/memory）";

// The non-empty texts of an array in order, other elements skipped; nullopt
// when the value is absent or not an array.
std::optional<std::vector<std::string>> non_empty_texts(const Json* value) {
  // A missing member and a non-array both give nullopt. A list left with no usable text gives an
  // empty vector, and every caller shown here refuses both cases.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *value) {
    // Empty strings and non-strings are dropped without a word, so ["a", "", 3] gives {"a"}.
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

// For the optional link keys, JSON null counts the same as a missing key.
bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// A JSON integer within the signed 64-bit range. A whole number written with
// a fraction or exponent is a float and does not count.
std::optional<std::int64_t> signed_integer(const Json& value) {
  // A value stored as signed passes straight through. An unsigned one passes only up to the int64
  // maximum, so 9223372036854775808 is refused instead of turning negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

// Binary search by name. It needs `sources` in ascending name order, as LoadConfig declares it, or
// it will miss names that are present.
const SourceDecl* find_source(const std::vector<SourceDecl>& sources, std::string_view name) {
  auto it = std::lower_bound(sources.begin(), sources.end(), name,
                             [](const SourceDecl& s, std::string_view n) { return s.name < n; });
  // lower_bound stops at the first name not less than `name`. Only an exact match counts; anything
  // else gives nullptr.
  return it != sources.end() && it->name == name ? &*it : nullptr;
}

Result<SourceDecl> read_source(const std::string& name, const Json& decl) {
  // The checks run in this order: object, kind, databases. The first failure is returned.
  if (!decl.is_object()) return fail(fmt("ERR:LOAD 连接 {} 声明必须是对象", {name}));
  const std::string* kind = non_empty_text(decl, "kind");
  if (kind == nullptr) return fail(fmt("ERR:LOAD 连接 {} 缺 kind", {name}));
  // The kind is checked as written, but the stored copy is lower-cased, and that stored text is
  // what depth_layered receives later.
  if (!datasource::DataSource::from_kind(*kind).ok()) {
    return fail(fmt("ERR:LOAD 连接 {} 的 kind 非法: {}{}", {name, *kind, kKindList}));
  }
  auto databases = non_empty_texts(member(decl, "databases"));
  // A missing key, a non-array, and an array with no non-empty text are all refused. For example,
  // ["", 1] shrinks to nothing and fails.
  if (!databases || databases->empty()) {
    return fail(fmt("ERR:LOAD 连接 {} 的 databases 须为非空字符串数组", {name}));
  }
  return SourceDecl{name, lower_unicode(*kind), std::move(*databases)};
}

// One element of a model's link array; `primaries` counts role "primary".
Result<LinkDecl> read_link(const std::vector<SourceDecl>& sources, const std::string& model, std::size_t index,
                           const Json& decl, int& primaries) {
  // The index only goes into messages, in the form links[model][index].
  const std::string at = std::to_string(index);
  if (!decl.is_object()) return fail(fmt("ERR:LOAD links[{}][{}] 必须是对象", {model, at}));
  const std::string* source_name = non_empty_text(decl, "source");
  if (source_name == nullptr) return fail(fmt("ERR:LOAD links[{}][{}] 缺 source", {model, at}));
  const SourceDecl* source = find_source(sources, *source_name);
  if (source == nullptr) {
    return fail(fmt("ERR:LOAD links[{}] 的 source 未在 sources 中声明: {}", {model, *source_name}));
  }

  LinkDecl link;
  link.source = *source_name;

  // The role is optional. A given role must be a string that parse_role accepts exactly, so
  // "Primary" fails with parse_role's own message.
  if (const Json* role = member(decl, "role"); !absent_or_null(role)) {
    if (!role->is_string()) return fail(fmt("ERR:LOAD links[{}][{}] 的 role 须为字符串", {model, at}));
    auto parsed = parse_role(role->get_ref<const std::string&>());
    if (!parsed.ok()) return std::move(parsed).failure();  // its own message, without the load prefix
    link.role = parsed.value();
    // The count runs across the model's whole link array, and from_json requires it to be exactly
    // one.
    if (parsed.value() == Role::Primary) ++primaries;
  }

  if (const Json* priority = member(decl, "priority"); !absent_or_null(priority)) {
    // 3.0 and 1e2 are floats and are refused. Negative integers are kept.
    auto value = signed_integer(*priority);
    if (!value) return fail(fmt("ERR:LOAD links[{}][{}] 的 priority 须为整数", {model, at}));
    link.priority = *value;
  }

  // With no database given, the connection must serve exactly one. front() never sees an empty
  // list, because read_source refuses a connection that has none.
  if (const Json* database = member(decl, "database"); absent_or_null(database)) {
    if (source->databases.size() > 1) {
      return fail(fmt("ERR:LOAD links[{}] 的 source {} 维护多库，须显式给 database", {model, *source_name}));
    }
    link.database = source->databases.front();
  } else if (database->is_string() && !database->get_ref<const std::string&>().empty()) {
    link.database = database->get<std::string>();
  } else {
    return fail(fmt("ERR:LOAD links[{}][{}] 的 database 须为非空字符串", {model, at}));
  }

  // The schema stays absent unless it is given, and null counts as not given.
  if (const Json* schema = member(decl, "schema"); !absent_or_null(schema)) {
    if (!schema->is_string() || schema->get_ref<const std::string&>().empty()) {
      return fail(fmt("ERR:LOAD links[{}][{}] 的 schema 须为非空字符串", {model, at}));
    }
    link.schema = schema->get<std::string>();
  }
  return link;
}

}  // namespace

// The kind is parsed again instead of relying on an earlier check, so unknown text fails here as
// well.
Result<int> depth_layered(std::string_view kind) {
  auto parsed = datasource::DataSource::from_kind(kind);
  if (!parsed.ok()) return fail(fmt("ERR:LOAD 连接 kind 非法: {}{}", {kind, kKindList}));
  const datasource::DataSource& ds = parsed.value();
  return ds.kind == datasource::DataSource::Kind::Sql && ds.backend == dialect::Backend::Postgres ? 2 : 1;
}

Result<LoadConfig> LoadConfig::from_json(const Json& value) {
  if (!value.is_object()) return fail("ERR:LOAD orvane.config.json 必须是对象");
  const Json* sources = member(value, "sources");
  if (sources == nullptr || !sources->is_object()) {
    return fail("ERR:LOAD 缺 sources（须为 { name: { kind, databases } } 对象）");
  }
  // An empty object gets its own refusal, apart from a non-object.
  if (sources->empty()) return fail("ERR:LOAD sources 不得为空");

  LoadConfig out;
  out.sources.reserve(sources->size());
  // Sources are stored in the order the JSON object iterates. find_source's binary search relies
  // on that order being ascending by name.
  for (const auto& [name, decl] : sources->items()) {
    auto source = read_source(name, decl);
    if (!source.ok()) return std::move(source).failure();
    out.sources.push_back(std::move(source).value());
  }

  auto defs = non_empty_texts(member(value, "defs"));
  if (!defs || defs->empty()) return fail("ERR:LOAD defs 须为非空字符串数组（定义根）");
  out.defs = std::move(*defs);

  const Json* links = member(value, "links");
  // links is optional. When it is missing or null, reading ends here and no model gets extra
  // locations.
  if (absent_or_null(links)) return out;
  if (!links->is_object()) return fail("ERR:LOAD links 必须是对象（schema 名 → 链路声明数组）");
  out.links.reserve(links->size());
  for (const auto& [model, decls] : links->items()) {
    if (!decls.is_array()) return fail(fmt("ERR:LOAD links[{}] 必须是数组（链路声明列表）", {model}));
    std::vector<LinkDecl> read;
    read.reserve(decls.size());
    // The counter is reset for each model, and read_link raises it for each role "primary".
    int primaries = 0;
    for (std::size_t i = 0; i < decls.size(); ++i) {
      // Links are checked against out.sources, so the sources have to be read first. A link that
      // names an undeclared connection fails.
      auto link = read_link(out.sources, model, i, decls[i], primaries);
      if (!link.ok()) return std::move(link).failure();
      read.push_back(std::move(link).value());
    }
    // No primary at all (for example, every role left out) fails, and so do two or more. The
    // message gives the count.
    if (primaries != 1) {
      return fail(fmt("ERR:LOAD links[{}] 必须恰好一条 role=primary（实际 {} 条）", {model, std::to_string(primaries)}));
    }
    out.links.emplace_back(model, std::move(read));
  }
  return out;
}

// The scan goes through every connection and does not stop at the first match. That way, a db
// listed under both "a" and "b" fails, and the message names both.
Result<OwningSource> LoadConfig::source_of_db(std::string_view db) const {
  const SourceDecl* owner = nullptr;
  for (const SourceDecl& source : sources) {
    if (std::find(source.databases.begin(), source.databases.end(), db) == source.databases.end()) continue;
    if (owner != nullptr) {
      return fail(fmt("ERR:LOAD 库归属冲突: {} 同时声明在连接 {} 与 {}（同一 db 名只能挂一个连接）",
                      {db, owner->name, source.name}));
    }
    owner = &source;
  }
  if (owner == nullptr) {
    return fail(fmt("ERR:LOAD 库目录未声明: {}（须在 orvane.config.json 的某连接 databases 中列出）", {db}));
  }
  auto depth = depth_layered(owner->kind);
  if (!depth.ok()) return std::move(depth).failure();
  // The pointer refers into `sources`, so it stays valid only while this LoadConfig exists and its
  // source list is not changed.
  return OwningSource{owner, depth.value()};
}

}  // namespace orvane::schema::load
