// Directory load planning.
#include "schema/load/plan.hpp"

#include <algorithm>
#include <utility>

#include "datasource.hpp"
#include "naming/canonical.hpp"
#include "naming/ident_limit.hpp"
#include "text.hpp"

namespace orvane::schema::load {

namespace {

using registry::BatchClass;
using registry::BatchError;
using registry::LocatedItem;

// The non-empty pieces of a path cut at every slash and backslash; "." and
// ".." are ordinary segments, since no path is ever opened from them.
std::vector<std::string_view> segments(std::string_view path) {
  // For example, "a//b\\c/" gives {"a", "b", "c"}. The loop runs up to i == size, so the last
  // piece is flushed even without a trailing separator.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      // Two separators in a row leave i == start at the next one, so no empty piece is ever
      // pushed.
      start = i + 1;
    }
  }
  return out;
}

std::string rel_at(std::span<const std::string> rels, std::size_t position) {
  // A position with no path recorded is shown as "#5" instead of failing.
  return position < rels.size() ? rels[position] : fmt("#{}", {std::to_string(position)});
}

// The tables and columns a primary's model has on the engine of `source`
// must exist there under their own names: an engine cuts a longer name into
// another one, and the first statement (for the archive twin, the first
// removal) would be refused long after loading. A source no SQL engine
// serves has no such limit.
Status check_names_fit(const Json& definition, std::string_view name, const registry::PrimaryItem& primary,
                       const SourceDecl& source, std::string_view rel) {
  auto kind = datasource::DataSource::from_kind(source.kind);
  // An unknown kind, or a kind no SQL engine serves, passes with no checks.
  if (!kind.ok() || kind.value().kind != datasource::DataSource::Kind::Sql) return ok_status();
  const dialect::Backend backend = kind.value().backend;
  const naming::IdentLimit limit = backend.ident_limit();
  auto check = [&](std::string_view what, std::string_view logical, std::string_view physical) -> Status {
    if (naming::ident_fits(limit, physical)) return ok_status();
    return fail(fmt("ERR:LOAD {}: schema `{}` 的{} \"{}\"（SQL 名 {}）超出数据源 {}（{}）的标识符长度上限 {}（会被截断为另一个名字）",
                    {rel, name, what, logical, physical, source.name, backend.name(), naming::describe(limit)}));
  };
  // The checks run in this order: table, archive twin, then each declared field. The first name
  // that is too long is returned.
  if (auto st = check("表", primary.collection, primary.table); !st) return st;
  if (primary.twin) {
    const std::string twin = archive_twin_collection(primary.collection);
    // The twin's physical name is worked out here from the collection with "_deleted" appended.
    if (auto st = check("归档表", twin, naming::canonical::physical_name(twin)); !st) return st;
  }
  const Json* fields = member(definition, "fields");
  // If fields is missing or is not an object, the field checks are skipped and only the table
  // names are checked.
  if (fields == nullptr || !fields->is_object()) return ok_status();
  for (const auto& [field, decl] : fields->items()) {
    if (auto st = check("字段", field, naming::canonical::physical_name(field)); !st) return st;
  }
  return ok_status();
}

}  // namespace

// Only the layering depth decides the schema. With depth 2, "public/post.json" gives schema
// "public" and a bare "post.json" gives none. With depth 1, no schema is ever set. Deeper paths
// take only their first segment.
Result<Location> locate(std::string_view rest, std::string_view source, std::string_view database, int depth) {
  const auto parts = segments(rest);
  // An empty `rest` (for example, a path with nothing after the database directory) has no file
  // name and fails.
  if (parts.empty()) return fail(fmt("ERR:LOAD 定义路径非法（缺文件名）: {}", {rest}));
  Location loc;
  loc.source = std::string(source);
  loc.database = std::string(database);
  if (depth == 2 && parts.size() >= 2) loc.schema = std::string(parts.front());
  return loc;
}

std::string batch_err_to_load(const BatchError& error, std::span<const std::string> rels) {
  struct Visitor {
    std::span<const std::string> rels;
    std::string operator()(const BatchError::Message& m) const { return fmt("ERR:LOAD {}", {m.text}); }
    std::string operator()(const BatchError::DuplicatePrimary& d) const {
      const std::string both = rel_at(rels, d.positions[0]) + " 与 " + rel_at(rels, d.positions[1]);
      return fmt("ERR:LOAD 主定义重复: {}（{}）——同名只允许一份主，其余须 replica:true", {d.name, both});
    }
    std::string operator()(const BatchError::Conflict& c) const {
      const auto& k = c.conflict;
      // When two different collections are involved, the registry's own message is used. This
      // message is for one collection mapped at one place under two names.
      if (k.owner_collection != k.collection) return "ERR:LOAD " + registry::conflict_message(k);
      return fmt("ERR:LOAD 落点冲突: {} 同时映射 ({}, {}, {})（同一落点只能有一个 collection；冲突名 `{}` 与 `{}`）",
                 {k.collection, k.source, debug_opt(k.database ? &*k.database : nullptr),
                  debug_opt(k.schema ? &*k.schema : nullptr), k.owner, k.claimant});
    }
  };
  return std::visit(Visitor{rels}, error.detail);
}

Result<std::vector<LocatedItem>> plan_load(const LoadConfig& cfg, std::vector<FileItem> files) {
  std::vector<LocatedItem> items;
  std::vector<std::string> rels;
  std::vector<const SourceDecl*> sources;  // the connection of each item
  items.reserve(files.size());
  rels.reserve(files.size());
  sources.reserve(files.size());
  for (FileItem& file : files) {
    const auto parts = segments(file.rel);
    if (parts.empty()) return fail(fmt("ERR:LOAD 定义路径非法: {}", {file.rel}));
    // Each file's first segment must be a database listed by exactly one connection, or loading
    // stops at that file.
    auto owner = cfg.source_of_db(parts.front());
    if (!owner.ok()) return std::move(owner).failure();
    // The rest of the path is rebuilt with forward slashes only, whatever separators the file's
    // path used.
    std::string rest;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) rest.push_back('/');
      rest.append(parts[i]);
    }
    auto loc = locate(rest, owner.value().source->name, parts.front(), owner.value().depth);
    if (!loc.ok()) return std::move(loc).failure();
    items.push_back(LocatedItem{std::move(file.defn), std::move(loc).value()});
    rels.push_back(std::move(file.rel));
    // items, rels and sources grow together, so one batch position indexes all three of them.
    sources.push_back(owner.value().source);
  }

  auto classified = registry::classify_batch(items);
  if (const auto* error = std::get_if<BatchError>(&classified)) return fail(batch_err_to_load(*error, rels));
  BatchClass& batch = std::get<BatchClass>(classified);

  std::vector<std::string>& names = batch.names;
  // Sorting makes the output order follow model names, not the order the files arrived in.
  std::sort(names.begin(), names.end());
  std::vector<LocatedItem> out;
  out.reserve(rels.size());
  for (const std::string& name : names) {
    auto primary = batch.primaries.find(name);
    // A name that appears only among replicas has no primary, and is refused here.
    if (primary == batch.primaries.end()) {
      return fail(fmt("ERR:LOAD 主定义缺失: {}（同名项均为 replica:true，须恰好一份主）", {name}));
    }
    const std::size_t at = primary->second.position;
    auto replicas = batch.replicas.find(name);
    // The model's tables exist at its replicas' places as well.
    auto fits = [&](std::size_t position) {
      // The primary's definition and table names are always the ones checked, but against the
      // connection of the item at `position`.
      return check_names_fit(items[at].definition, name, primary->second, *sources[position], rels[at]);
    };
    if (auto st = fits(at); !st) return std::move(st).failure();
    if (replicas != batch.replicas.end()) {
      for (std::size_t position : replicas->second) {
        if (auto st = fits(position); !st) return std::move(st).failure();
      }
    }
    // Each item is taken once: a name is listed once and a position belongs to one name.
    out.push_back(std::move(items[at]));
    if (replicas != batch.replicas.end()) {
      // For each name, the primary comes first in the output, followed by its replicas in the
      // order the batch lists them.
      for (std::size_t position : replicas->second) out.push_back(std::move(items[position]));
    }
  }
  return out;
}

}  // namespace orvane::schema::load
