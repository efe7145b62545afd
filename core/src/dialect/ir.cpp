// JSON forms of the statement records and the row-shape reader.
#include "dialect/ir.hpp"

#include <type_traits>
#include <utility>

#include "stack.hpp"
#include "text.hpp"

namespace orvane::dialect::ir {

// ---------------------------------------------------------------- RowCol

RowCol::RowCol() = default;
// Deep-copies the sub-shape, which a unique_ptr cannot share: copying the RowShape copies its
// columns, each through this constructor again, so a nested shape is cloned level by level.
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
      foldOnly(o.foldOnly),
      keep(o.keep),
      drop(o.drop) {}
RowCol::RowCol(RowCol&&) noexcept = default;
// Copies first and then move-assigns the copy, so a copy that throws leaves this column unchanged;
// self-assignment is skipped.
RowCol& RowCol::operator=(const RowCol& o) {
  if (this != &o) *this = RowCol(o);
  return *this;
}
RowCol& RowCol::operator=(RowCol&&) noexcept = default;
RowCol::~RowCol() = default;

bool RowCol::operator==(const RowCol& o) const {
  // Sub-shapes compare by content: both absent is equal, one absent is not, and two present
  // compare as shapes, recursing into their columns.
  const bool same_sub = (subShape == nullptr) == (o.subShape == nullptr) && (!subShape || *subShape == *o.subShape);
  return same_sub && alias == o.alias && path == o.path && ones == o.ones && isArray == o.isArray && one == o.one &&
         always == o.always && bool_ == o.bool_ && json == o.json && foldOnly == o.foldOnly && keep == o.keep &&
         drop == o.drop;
}

RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
  RowCol c;
  c.alias = std::move(alias);
  c.path = std::move(path);
  return c;
}

// Builds exactly what scalar builds; nothing marks the column as computed.
RowCol RowCol::computed(std::string alias, std::vector<std::string> path) {
  return scalar(std::move(alias), std::move(path));
}

// ---------------------------------------------------------------- writing

namespace {

// Builds the JSON value of what it is written: each container is built on
// its own and moved into its parent when it closes.
class JsonWriter final : public ValueWriter {
 public:
  Json take() && { return std::move(root_); }

  // Captures the pending key now, since the container's own members overwrite key_ before end()
  // places it in its parent.
  void begin_object(std::size_t) override { open_.push_back({Json::object(), std::string(key_)}); }
  void begin_array(std::size_t elements) override {
    open_.push_back({Json::array(), std::string(key_)});
    open_.back().value.get_ref<Json::array_t&>().reserve(elements);
  }
  // Closes the innermost container and places it under the key captured when it opened; the
  // outermost container becomes the root.
  void end() override {
    Open done = std::move(open_.back());
    open_.pop_back();
    place(std::move(done.value), std::move(done.key));
  }
  void key(std::string_view key) override { key_ = key; }
  void text(std::string_view value) override { place(Json(std::string(value)), std::string(key_)); }
  void boolean(bool value) override { place(Json(value), std::string(key_)); }
  void null() override { place(Json(nullptr), std::string(key_)); }
  void value(Json&& value) override { place(std::move(value), std::string(key_)); }

 private:
  struct Open {
    Json value;
    std::string key;  // its key in the enclosing object
  };

  // `key` is unused inside an array.
  void place(Json value, std::string key) {
    // A value outside every container is the whole result; a later top-level value would replace
    // it.
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    Json& top = open_.back().value;
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().push_back(std::move(value));
      return;
    }
    // Members come in key order, so each goes in at the end of the map.
    auto& o = top.get_ref<Json::object_t&>();
    // A key repeated within one object is not inserted again: the first value stays.
    o.emplace_hint(o.end(), std::move(key), std::move(value));
  }

  Json root_;
  std::vector<Open> open_;
  std::string_view key_;  // the key() of the member being written; the writers pass literals
};

// Forwards the record so an rvalue calls the && write, which moves parameters out instead of
// copying them.
template <class Record>
Json json_of(Record&& record) {
  JsonWriter out;
  std::forward<Record>(record).write(out);
  return std::move(out).take();
}

void write_texts(ValueWriter& out, const std::vector<std::string>& texts) {
  out.begin_array(texts.size());
  for (const std::string& t : texts) out.text(t);
  out.end();
}

void write_col(ValueWriter& out, const RowCol& c) {
  // Twelve members, written in ascending key order as ValueWriter requires ("foldOnly" sorts
  // before "isArray"); adding a member means changing the count and slotting its key in order.
  out.begin_object(12);
  out.key("alias");
  out.text(c.alias);
  out.key("always");
  out.boolean(c.always);
  out.key("bool");
  out.boolean(c.bool_);
  out.key("drop");
  write_texts(out, c.drop);
  out.key("foldOnly");
  out.boolean(c.foldOnly);
  out.key("isArray");
  out.boolean(c.isArray);
  out.key("json");
  out.boolean(c.json);
  out.key("keep");
  write_texts(out, c.keep);
  out.key("one");
  out.boolean(c.one);
  out.key("ones");
  out.begin_array(c.ones.size());
  for (bool b : c.ones) out.boolean(b);
  out.end();
  out.key("path");
  write_texts(out, c.path);
  out.key("subShape");
  // A missing sub-shape is written as JSON null, which read_col treats as absent.
  if (c.subShape) {
    c.subShape->write(out);
  } else {
    out.null();
  }
  out.end();
}

// Both forms of a statement: the parameters copied from an lvalue, handed
// over from an rvalue (they may be large documents).
template <class Stmt>
void write_stmt(ValueWriter& out, Stmt&& s) {
  // Five members, in ascending key order.
  out.begin_object(5);
  out.key("isWrite");
  out.boolean(s.isWrite);
  out.key("params");
  out.begin_array(s.params.size());
  for (auto& p : s.params) {
    // Stmt deduces const SqlStmt& from the const& overloads and SqlStmt& from the && ones, so only
    // rvalue statements give up their parameters, each left moved-from.
    if constexpr (std::is_const_v<std::remove_reference_t<Stmt>>) {
      out.value(Json(p));
    } else {
      out.value(std::move(p));
    }
  }
  out.end();
  out.key("returning");
  write_texts(out, s.returning);
  out.key("rowShape");
  if (s.rowShape) {
    s.rowShape->write(out);
  } else {
    out.null();
  }
  out.key("text");
  out.text(s.text);
  out.end();
}

}  // namespace

void RowShape::write(ValueWriter& out) const {
  out.begin_object(2);
  out.key("columns");
  out.begin_array(columns.size());
  for (const RowCol& c : columns) write_col(out, c);
  out.end();
  out.key("present");
  // An absent presence alias is written as empty text rather than null.
  out.text(present ? std::string_view(*present) : std::string_view());
  out.end();
}

Json RowShape::to_value() const { return json_of(*this); }

void SqlStmt::write(ValueWriter& out) const& { write_stmt(out, *this); }

// *this is an lvalue here, but non-const, which is what selects moving in write_stmt.
void SqlStmt::write(ValueWriter& out) && { write_stmt(out, *this); }

Json SqlStmt::to_value() const& { return json_of(*this); }

Json SqlStmt::to_value() && { return json_of(std::move(*this)); }

void UnsupportedEntry::write(ValueWriter& out) const {
  out.begin_object(3);
  out.key("code");
  out.text(code);
  out.key("field");
  out.text(field);
  out.key("reason");
  out.text(reason);
  out.end();
}

Json UnsupportedEntry::to_value() const { return json_of(*this); }

// The key becomes the entry's field; the code and the message are fixed.
UnsupportedEntry UnsupportedEntry::sort_field(std::string key) {
  return UnsupportedEntry{"sortField", std::move(key), "$sort 字段无法映射到有效列，需 Host 侧兜底排序"};
}

// Consumes the reply: each statement is written as an rvalue and loses its parameters; the backend
// appears by its name.
void TranslationReply::write(ValueWriter& out) && {
  out.begin_object(4);
  out.key("backend");
  out.text(backend.name());
  out.key("stmts");
  out.begin_array(stmts.size());
  for (SqlStmt& s : stmts) std::move(s).write(out);
  out.end();
  out.key("unsupported");
  out.begin_array(unsupported.size());
  for (const UnsupportedEntry& u : unsupported) u.write(out);
  out.end();
  out.key("warnings");
  write_texts(out, warnings);
  out.end();
}

Json TranslationReply::to_value() && { return json_of(std::move(*this)); }

// ---------------------------------------------------------------- reading

namespace {

// Only a JSON true sets a flag; a missing member, false or any non-boolean value leaves it false.
bool flag(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Declared ahead because shapes and columns read each other recursively.
Result<RowShape> read_shape(const Json& value, std::size_t nesting);

// The strings of an array member (other elements skipped).
void read_texts(const Json& value, std::string_view key, std::vector<std::string>& out) {
  const Json* list = member(value, key);
  if (list == nullptr || !list->is_array()) return;
  for (const auto& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
}

// Only alias is required; every other member is optional, and a malformed one is skipped or read
// as false rather than refused.
Result<RowCol> read_col(const Json& value, std::size_t nesting) {
  const Json* alias = member(value, "alias");
  if (alias == nullptr || !alias->is_string()) return fail("列缺 alias");
  RowCol c;
  c.alias = alias->get<std::string>();
  if (const Json* path = member(value, "path"); path != nullptr && path->is_array()) {
    for (const auto& seg : *path) {
      if (!seg.is_string()) continue;
      // Counts only the string segments kept: 256 are accepted, and a 257th fails before it is
      // pushed.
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
  c.foldOnly = flag(value, "foldOnly");
  read_texts(value, "keep", c.keep);
  read_texts(value, "drop", c.drop);
  // Non-boolean elements of ones read as false. Without a ones array, an array column gets one
  // level whose to-one flag is its one flag, e.g. one=true gives ones=[true].
  if (const Json* ones = member(value, "ones"); ones != nullptr && ones->is_array()) {
    c.ones.reserve(ones->size());
    for (const auto& o : *ones) c.ones.push_back(o.is_boolean() && o.get<bool>());
  } else if (c.isArray) {
    c.ones.push_back(c.one);
  }
  // A sub-shape one level deeper; its failure is returned as is, so the whole read fails.
  if (const Json* sub = member(value, "subShape"); sub != nullptr && !sub->is_null()) {
    auto shape = read_shape(*sub, nesting + 1);
    if (!shape) return std::move(shape).failure();
    c.subShape = std::make_unique<RowShape>(std::move(shape).value());
  }
  return c;
}

Result<RowShape> read_shape(const Json& value, std::size_t nesting) {
  // The top shape is read at nesting 0, so shapes at nestings 0 through 256 are read and one at
  // 257 is refused.
  if (nesting > kMaxRowShapeNesting) {
    return fail(fmt("rowShape 的 subShape 嵌套超过 {} 层上限", {std::to_string(kMaxRowShapeNesting)}));
  }
  // Also refused whenever stack::exhausted() reports true, checked on each level before its
  // columns are read.
  if (stack::exhausted()) return stack::exhausted_failure();
  const Json* columns = member(value, "columns");
  if (columns == nullptr || !columns->is_array()) return fail("rowShape 缺少 columns");
  RowShape shape;
  shape.columns.reserve(columns->size());
  // The first bad column fails the whole shape; no partial shape is returned.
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
