// Data-source kinds and the data-source map.
#include "datasource.hpp"

#include <algorithm>

#include "text.hpp"

namespace orvane::datasource {

namespace {

// Binary search over entries_, which stays sorted by name: the result is the first entry whose
// name is not less than `name`. That is the match, or the insertion point when the name is absent,
// so callers must still compare `first` with the name.
auto find_name(const std::vector<std::pair<std::string, DataSource>>& entries, std::string_view name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const auto& entry, std::string_view n) { return entry.first < n; });
}

}  // namespace

Result<DataSource> DataSource::from_kind(std::string_view text) {
  // The text is lower-cased before every comparison, so "MongoDB" becomes "mongodb" and selects
  // mongo. Any other text goes to Backend::parse, whose refusal therefore shows the lower-cased
  // form.
  const std::string lowered = lower_unicode(text);
  if (lowered == "mongodb" || lowered == "mongo") return mongo();
  if (lowered == "memory" || lowered == "local") return local();
  auto backend = dialect::Backend::parse(lowered);
  if (!backend.ok()) return std::move(backend).failure();
  return sql(backend.value());
}

std::string_view DataSource::name() const {
  switch (kind) {
    case Kind::Mongo: return "mongo";
    case Kind::Local: return "local";
    case Kind::Sql: break;
  }
  return backend.name();
}

Result<DataSourceConfig> DataSourceConfig::from_json(const Json& value) {
  DataSourceConfig out;
  const Json* sources = member(value, "sources");
  if (sources == nullptr || !sources->is_object()) return out;
  out.entries_.reserve(sources->size());
  // Entries are read in the JSON object's key order. The first kind that is not a string, or that
  // from_kind refuses, fails the whole call, and the entries read so far are discarded.
  for (const auto& [name, kind] : sources->items()) {
    if (!kind.is_string()) return fail(fmt("数据源 {} 的 kind 必须是字符串", {name}));
    auto parsed = DataSource::from_kind(kind.get_ref<const std::string&>());
    if (!parsed.ok()) return std::move(parsed).failure();
    out.register_source(name, parsed.value());
  }
  return out;
}

void DataSourceConfig::register_source(std::string name, DataSource kind) {
  // Reading walks the names in ascending order, so this appends in practice.
  auto it = find_name(entries_, name);
  // A name that is already present keeps its position and only has its kind replaced, so a
  // duplicate name never adds a second entry.
  if (it != entries_.end() && it->first == name) {
    entries_[static_cast<std::size_t>(it - entries_.begin())].second = kind;
    return;
  }
  // Inserting at the lower_bound position keeps entries_ in ascending order, which find_name
  // depends on.
  entries_.emplace(it, std::move(name), kind);
}

Result<DataSource> DataSourceConfig::resolve(std::optional<std::string_view> source) const {
  if (!source) {
    auto it = find_name(entries_, "default");
    if (it != entries_.end() && it->first == "default") return it->second;
    return DataSource::mongo();
  }
  auto it = find_name(entries_, *source);
  // Names must match exactly, byte for byte, with no case folding. A name that is not declared
  // fails here instead of falling back to "default".
  if (it == entries_.end() || it->first != *source) {
    return fail(fmt("schema 绑定的数据源未在配置中声明: {}", {*source}));
  }
  return it->second;
}

}  // namespace orvane::datasource
