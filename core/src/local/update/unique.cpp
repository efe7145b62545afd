// Unique keys of the local evaluator's writes.
#include "local/update/unique.hpp"

#include <optional>

#include "bson.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::local::update {

namespace {

// The value at a dotted path through objects, nullptr where none is.
const Json* value_at(const Json& doc, std::string_view path) {
  const Json* at = &doc;
  while (true) {
    const std::size_t dot = path.find('.');
    at = member(*at, path.substr(0, dot));
    if (at == nullptr || dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// The key text of one document under one index: the fields' values in
// order, each as a text equal exactly when they are one key (numbers by
// value, so 1 and 1.0 are one, as in a numeric column and a document
// store's index), with its length ahead so that no two lists of values make
// one text. None where a field is missing or null.
std::optional<std::string> key_of(const Json& doc, const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    const Json* v = value_at(doc, path);
    if (v == nullptr || v->is_null()) return std::nullopt;
    const std::string part = bson::value_text(*v);
    out += std::to_string(part.size());
    out += ':';
    out += part;
  }
  return out;
}

}  // namespace

UniqueKeys::UniqueKeys(std::span<const Json> indexes) {
  for (const Json& index : indexes) {
    const Json* options = member(index, "options");
    const Json* unique = options != nullptr ? member(*options, "unique") : nullptr;
    const Json* keys = member(index, "keys");
    if (unique == nullptr || !types::is_truthy(*unique) || keys == nullptr || !keys->is_object() || keys->empty()) {
      continue;
    }
    std::vector<std::string> paths;
    for (const auto& item : keys->items()) paths.push_back(item.key());
    indexes_.push_back(std::move(paths));
  }
}

UniqueKeys::Counts UniqueKeys::count(const Json& rows) const {
  Counts out(indexes_.size());
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    for (const Json& doc : rows) {
      if (auto key = key_of(doc, indexes_[i])) ++out[i][std::move(*key)];
    }
  }
  return out;
}

Status UniqueKeys::check(const Json& rows, const Counts& before) const {
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    std::unordered_map<std::string, std::size_t> after;
    for (const Json& doc : rows) {
      auto key = key_of(doc, indexes_[i]);
      if (!key) continue;
      const std::size_t held = ++after[*key];
      auto was = before[i].find(*key);
      if (held < 2 || (was != before[i].end() && held <= was->second)) continue;
      std::string fields;
      std::string values;
      for (const std::string& path : indexes_[i]) {
        fields += (fields.empty() ? "" : ", ") + path;
        values += (values.empty() ? "" : ", ") + compact(*value_at(doc, path));
      }
      return fail(fmt("唯一索引 ({}) 的键值 ({}) 已有文档持有：写入会存下第二个持有它的文档（SQL 表与建有该索引的文档库都拒绝），拒绝写入",
                      {fields, values}));
    }
  }
  return ok_status();
}

}  // namespace orvane::local::update
