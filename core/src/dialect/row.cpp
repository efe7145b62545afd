// Folding rows into documents. Rows are grouped by hash lookup on their
// identity value, with first-seen order kept in a separate list so that the
// output order never depends on hashing.
#include "dialect/row.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "local/value/path.hpp"
#include "local/value/projection.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::dialect::row {

namespace {

using ir::RowCol;
using ColRefs = std::vector<const RowCol*>;
using RowRefs = std::vector<const Json*>;

const Json kNull;
// The leaf of a related row's presence column (see select/lookup_join).
const std::string kPresent = "__present";

// The value under `alias`, null when the row is no object or lacks it.
const Json& cell(const Json& row, const std::string& alias) {
  const Json* v = member(row, alias);
  return v != nullptr ? *v : kNull;
}

// A hash consistent with JSON equality, under which 5, 5.0 and 5u are equal
// (the per-type std::hash is not). Containers hash by size only: identity
// values are scalars in practice, and equality settles the rest.
struct KeyHash {
  std::size_t operator()(const Json* v) const {
    switch (v->type()) {
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: {
        const double d = v->get<double>();
        return std::hash<double>{}(d == 0.0 ? 0.0 : d);
      }
      case Json::value_t::string:
        return std::hash<std::string_view>{}(v->get_ref<const std::string&>());
      case Json::value_t::boolean:
        return v->get<bool>() ? 1 : 2;
      case Json::value_t::array:
      case Json::value_t::object:
        return v->size() * 31 + static_cast<std::size_t>(v->type());
      default:
        return static_cast<std::size_t>(v->type());
    }
  }
};
struct KeyEq {
  bool operator()(const Json* a, const Json* b) const { return *a == *b; }
};

bool is_one_or_zero(double d, bool& out) {
  if (d == 1.0) return out = true, true;
  if (d == 0.0) return out = false, true;
  return false;
}

// Booleans come back from the database as 1/0, 1.0/0.0 or the texts "1"/"0";
// anything else is left as the driver gave it.
void to_bool(Json& value) {
  bool b = false;
  if (value.is_number()) {
    if (is_one_or_zero(value.get<double>(), b)) value = b;
    return;
  }
  if (!value.is_string()) return;
  std::string_view s = value.get_ref<const std::string&>();
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && end == s.data() + s.size() && is_one_or_zero(d, b)) value = b;
}

// Places one value at `path[from..]` inside `object`.
void merge_path(Json& object, const std::vector<std::string>& path, std::size_t from, Json value,
                const std::string* presence, bool always, bool as_bool) {
  if (as_bool) to_bool(value);
  if (from >= path.size()) return;
  Json* target = &object;
  for (std::size_t i = from; i + 1 < path.size(); ++i) {
    auto it = target->find(path[i]);
    if (it == target->end()) it = target->emplace(path[i], Json::object()).first;
    // A member that already holds something else keeps it; the value is dropped.
    if (!it->is_object()) return;
    target = &*it;
  }
  const std::string& leaf = path.back();
  if (always || !value.is_null()) {
    (*target)[leaf] = std::move(value);
    return;
  }
  // A stored null stays null only for fields the presence list names; other
  // nulls are columns the document never had.
  if (presence != nullptr && presence->find("," + leaf + ",") != std::string::npos) (*target)[leaf] = nullptr;
}

Result<Json> build_object(const ColRefs& cols, const RowRefs& rows, std::size_t level, const std::string* presence,
                          std::size_t above);

// A restored document is handed back to the module inside a list of lists
// (a federated merge's results, a local snapshot's collections), so it nests
// two levels less than any value the module takes.
constexpr std::size_t kMaxDocumentDepth = kMaxValueDepth - 2;

// Refuses a column's value that would nest the document deeper than the
// module takes it back; `enclosing` containers of the document hold it.
Status check_depth(const RowCol& c, const Json& value, std::size_t enclosing) {
  if (!value.is_structured()) return ok_status();
  const std::size_t room = enclosing < kMaxDocumentDepth ? kMaxDocumentDepth - enclosing : 0;
  // A walk of what the cell's parse (or conversion) built already, each
  // container once.
  if (nests_within(value, room)) return ok_status();
  return fail(fmt("还原的文档在列 {} 处嵌套超过 {} 层：prepare_query、merge_federated、local_eval 不收更深的文档（拒绝还原）",
                  {c.alias, std::to_string(kMaxDocumentDepth)}));
}

// The part of a column's value that its projection keeps, by the local
// evaluator's own projection walk, so both executors cut a value alike;
// std::nullopt when nothing of it is kept.
Result<std::optional<Json>> projected(const RowCol& c, Json value) {
  for (const std::string& path : c.drop) local::value::remove_path(value, path);
  if (c.keep.empty()) return std::optional<Json>(std::move(value));
  local::Env env;
  return local::value::project_paths(value, c.keep, env);
}

// The identity column of a relation at `level`: its "_id" one level down.
const RowCol* relation_identity(const ColRefs& cols, std::size_t level) {
  for (const RowCol* c : cols) {
    if (c->path.size() == level + 2 && c->path[level + 1] == "_id") return c;
  }
  return nullptr;
}

Result<Json> relation_value(const ColRefs& cols, const RowRefs& rows, std::size_t level, std::string_view name,
                            std::size_t above) {
  if (stack::exhausted()) return stack::exhausted_failure();
  ColRefs rel;
  for (const RowCol* c : cols) {
    if (c->isArray && c->path.size() > level + 1 && c->path[level] == name) rel.push_back(c);
  }
  const RowCol& lead = *rel.front();
  const bool to_one = lead.ones.size() > level ? lead.ones[level] : lead.one;
  const RowCol* identity = relation_identity(rel, level);

  std::vector<RowRefs> elements;
  std::unordered_map<std::string, std::size_t> index;
  for (const Json* row : rows) {
    if (!row->is_object()) continue;
    bool matched = false;
    for (const RowCol* c : rel) {
      if (!cell(*row, c->alias).is_null()) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;  // the LEFT JOIN found nothing for this row
    const Json& id = identity != nullptr ? cell(*row, identity->alias) : kNull;
    // Without an identity every row is an element of its own: a key that
    // starts with NUL can never equal compact JSON text.
    std::string key = id.is_null() ? std::string(1, '\0') + std::to_string(index.size()) : compact(id);
    auto [it, inserted] = index.try_emplace(std::move(key), elements.size());
    if (inserted) elements.emplace_back();
    elements[it->second].push_back(row);
  }

  // The related row's own presence list, where the statement selected it.
  const RowCol* present = nullptr;
  for (const RowCol* c : rel) {
    if (c->path.size() == level + 2 && c->path[level + 1] == kPresent) present = c;
  }
  auto presence_of = [&](const RowRefs& element) -> const std::string* {
    if (present == nullptr) return nullptr;
    const Json& p = cell(*element.front(), present->alias);
    return p.is_string() ? &p.get_ref<const std::string&>() : nullptr;
  };
  if (to_one) {
    // No related row: the $unwind that keeps such documents leaves the
    // field out of them.
    if (elements.empty()) return Json(Json::value_t::discarded);
    return build_object(rel, elements.front(), level + 1, presence_of(elements.front()), above + 1);
  }
  Json out = Json::array();
  for (const auto& element : elements) {
    auto built = build_object(rel, element, level + 1, presence_of(element), above + 2);
    if (!built) return built;
    out.push_back(std::move(built).value());
  }
  return out;
}

// `above` containers of the document hold the object built.
Result<Json> build_object(const ColRefs& cols, const RowRefs& rows, std::size_t level, const std::string* presence,
                          std::size_t above) {
  Json object = Json::object();
  const Json& first = *rows.front();
  for (const RowCol* c : cols) {
    const std::size_t n = c->path.size();
    if (n != level + 1 && (n <= level + 1 || c->isArray)) continue;
    if (level > 0 && n == level + 1 && c->path.back() == kPresent) continue;  // read by relation_value
    if (c->foldOnly) continue;  // read by relation_value alone
    Json value = cell(first, c->alias);
    if (c->json && value.is_string()) {
      Json parsed = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
    if (!c->keep.empty() || !c->drop.empty()) {
      auto cut = projected(*c, std::move(value));
      if (!cut) return std::move(cut).failure();
      // A projection that keeps nothing of the value leaves the field out,
      // as it leaves out a missing one.
      if (!*cut) continue;
      value = std::move(**cut);
    }
    if (auto st = check_depth(*c, value, above + (n - level)); !st) return std::move(st).failure();
    merge_path(object, c->path, level, std::move(value), presence, c->always, c->bool_);
  }

  std::vector<std::string_view> relations;
  std::unordered_set<std::string_view> seen;
  for (const RowCol* c : cols) {
    if (c->isArray && c->path.size() > level + 1 && seen.insert(c->path[level]).second) {
      relations.push_back(c->path[level]);
    }
  }
  for (std::string_view name : relations) {
    auto value = relation_value(cols, rows, level, name, above);
    if (!value) return value;
    if (value->is_discarded()) continue;
    object[std::string(name)] = std::move(value).value();
  }
  return object;
}

}  // namespace

Result<Json> restore_rows(const ir::RowShape& shape, const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array() || rows.empty()) return out;

  ColRefs cols;
  cols.reserve(shape.columns.size());
  const RowCol* identity = nullptr;
  for (const RowCol& c : shape.columns) {
    cols.push_back(&c);
    // Rows fold into documents by a stored "_id"; an "_id" a group gives
    // (a column written even when null) is one document a row already.
    if (identity == nullptr && !c.isArray && !c.always && c.path.size() == 1 && c.path[0] == "_id") identity = &c;
  }

  std::vector<RowRefs> groups;
  std::unordered_map<const Json*, std::size_t, KeyHash, KeyEq> index;
  for (const Json& row : rows) {
    const Json* key = identity != nullptr ? member(row, identity->alias) : nullptr;
    if (key == nullptr) {
      groups.push_back({&row});
      continue;
    }
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&row);
  }

  for (const RowRefs& group : groups) {
    const std::string* presence = nullptr;
    if (shape.present) {
      const Json* p = member(*group.front(), *shape.present);
      if (p != nullptr && p->is_string()) presence = &p->get_ref<const std::string&>();
    }
    auto document = build_object(cols, group, 0, presence, 0);
    if (!document) return document;
    out.push_back(std::move(document).value());
  }
  return out;
}

Result<Json> restore_rows_json(const Json& shape, const Json& rows) {
  auto read = ir::RowShape::from_value(shape);
  if (!read) return std::move(read).failure();
  return restore_rows(read.value(), rows);
}

}  // namespace orvane::dialect::row
