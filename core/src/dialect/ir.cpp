// JSON forms of the statement records and the row-shape reader.
#include "dialect/ir.hpp"

#include "text.hpp"

namespace orvane::dialect::ir {

// ---------------------------------------------------------------- RowCol

RowCol::RowCol() = default;
RowCol::RowCol(const RowCol& o)
    : alias(o.alias),
      path(o.path),
      ones(o.ones),
      subShape(o.subShape ? std::make_unique<RowShape>(*o.subShape) : nullptr),
      isArray(o.isArray),
      one(o.one),
      always(o.always),
      bool_(o.bool_),
      json(o.json),
      keep(o.keep),
      drop(o.drop) {}
RowCol::RowCol(RowCol&&) noexcept = default;
RowCol& RowCol::operator=(const RowCol& o) {
  if (this != &o) *this = RowCol(o);
  return *this;
}
RowCol& RowCol::operator=(RowCol&&) noexcept = default;
RowCol::~RowCol() = default;

bool RowCol::operator==(const RowCol& o) const {
  const bool same_sub = (subShape == nullptr) == (o.subShape == nullptr) && (!subShape || *subShape == *o.subShape);
  return same_sub && alias == o.alias && path == o.path && ones == o.ones && isArray == o.isArray && one == o.one &&
         always == o.always && bool_ == o.bool_ && json == o.json && keep == o.keep && drop == o.drop;
}

RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
  RowCol c;
  c.alias = std::move(alias);
  c.path = std::move(path);
  return c;
}

RowCol RowCol::computed(std::string alias, std::vector<std::string> path) {
  return scalar(std::move(alias), std::move(path));
}

// ---------------------------------------------------------------- writing

namespace {

// Objects keep their keys in byte order, so members appended in that order
// go in at the end of the map without a search.
void put(Json::object_t& o, const char* key, Json value) { o.emplace_hint(o.end(), key, std::move(value)); }

Json col_to_value(const RowCol& c) {
  Json ones = Json::array();
  for (bool b : c.ones) ones.push_back(b);
  Json out = Json::object();
  auto& o = out.get_ref<Json::object_t&>();
  put(o, "alias", c.alias);
  put(o, "always", c.always);
  put(o, "bool", c.bool_);
  put(o, "drop", c.drop);
  put(o, "isArray", c.isArray);
  put(o, "json", c.json);
  put(o, "keep", c.keep);
  put(o, "one", c.one);
  put(o, "ones", std::move(ones));
  put(o, "path", c.path);
  put(o, "subShape", c.subShape ? c.subShape->to_value() : Json(nullptr));
  return out;
}

}  // namespace

Json RowShape::to_value() const {
  Json cols = Json::array();
  cols.get_ref<Json::array_t&>().reserve(columns.size());
  for (const auto& c : columns) cols.push_back(col_to_value(c));
  Json out = Json::object();
  auto& o = out.get_ref<Json::object_t&>();
  put(o, "columns", std::move(cols));
  put(o, "present", present.value_or(""));
  return out;
}

namespace {

// Both forms of a statement's value: copied from an lvalue, moved from an
// rvalue (the parameters may be large documents).
template <class Stmt>
Json stmt_value(Stmt&& s) {
  Json out = Json::object();
  auto& o = out.get_ref<Json::object_t&>();
  put(o, "isWrite", s.isWrite);
  put(o, "params", std::forward<Stmt>(s).params);
  put(o, "returning", std::forward<Stmt>(s).returning);
  put(o, "rowShape", s.rowShape ? s.rowShape->to_value() : Json(nullptr));
  put(o, "text", std::forward<Stmt>(s).text);
  return out;
}

}  // namespace

Json SqlStmt::to_value() const& { return stmt_value(*this); }

Json SqlStmt::to_value() && { return stmt_value(std::move(*this)); }

Json UnsupportedEntry::to_value() const { return Json{{"code", code}, {"field", field}, {"reason", reason}}; }

UnsupportedEntry UnsupportedEntry::sort_field(std::string key) {
  return UnsupportedEntry{"sortField", std::move(key), "$sort 字段无法映射到有效列，需 Host 侧兜底排序"};
}

Json TranslationReply::to_value() && {
  Json out_stmts = Json::array();
  for (auto& s : stmts) out_stmts.push_back(std::move(s).to_value());
  Json out_unsupported = Json::array();
  for (const auto& u : unsupported) out_unsupported.push_back(u.to_value());
  return Json{
      {"backend", backend.name()},
      {"stmts", std::move(out_stmts)},
      {"warnings", std::move(warnings)},
      {"unsupported", std::move(out_unsupported)},
  };
}

// ---------------------------------------------------------------- reading

namespace {

bool flag(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Result<RowShape> read_shape(const Json& value, std::size_t nesting);

// The strings of an array member (other elements skipped).
void read_texts(const Json& value, std::string_view key, std::vector<std::string>& out) {
  const Json* list = member(value, key);
  if (list == nullptr || !list->is_array()) return;
  for (const auto& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
}

Result<RowCol> read_col(const Json& value, std::size_t nesting) {
  const Json* alias = member(value, "alias");
  if (alias == nullptr || !alias->is_string()) return fail("列缺 alias");
  RowCol c;
  c.alias = alias->get<std::string>();
  if (const Json* path = member(value, "path"); path != nullptr && path->is_array()) {
    for (const auto& seg : *path) {
      if (!seg.is_string()) continue;
      if (c.path.size() == kMaxRowPathSegments) {
        return fail(fmt("rowShape 列 {} 的 path 超过 {} 段上限", {c.alias, std::to_string(kMaxRowPathSegments)}));
      }
      c.path.push_back(seg.get<std::string>());
    }
  }
  c.isArray = flag(value, "isArray");
  c.one = flag(value, "one");
  c.always = flag(value, "always");
  c.bool_ = flag(value, "bool");
  c.json = flag(value, "json");
  read_texts(value, "keep", c.keep);
  read_texts(value, "drop", c.drop);
  if (const Json* ones = member(value, "ones"); ones != nullptr && ones->is_array()) {
    c.ones.reserve(ones->size());
    for (const auto& o : *ones) c.ones.push_back(o.is_boolean() && o.get<bool>());
  } else if (c.isArray) {
    c.ones.push_back(c.one);
  }
  if (const Json* sub = member(value, "subShape"); sub != nullptr && !sub->is_null()) {
    auto shape = read_shape(*sub, nesting + 1);
    if (!shape) return std::move(shape).failure();
    c.subShape = std::make_unique<RowShape>(std::move(shape).value());
  }
  return c;
}

Result<RowShape> read_shape(const Json& value, std::size_t nesting) {
  if (nesting > kMaxRowShapeNesting) {
    return fail(fmt("rowShape 的 subShape 嵌套超过 {} 层上限", {std::to_string(kMaxRowShapeNesting)}));
  }
  const Json* columns = member(value, "columns");
  if (columns == nullptr || !columns->is_array()) return fail("rowShape 缺少 columns");
  RowShape shape;
  shape.columns.reserve(columns->size());
  for (const auto& col : *columns) {
    auto c = read_col(col, nesting);
    if (!c) return std::move(c).failure();
    shape.columns.push_back(std::move(c).value());
  }
  if (const std::string* present = non_empty_text(value, "present")) shape.present = *present;
  return shape;
}

}  // namespace

Result<RowShape> RowShape::from_value(const Json& value) { return read_shape(value, 0); }

}  // namespace orvane::dialect::ir
