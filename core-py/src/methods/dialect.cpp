// Registry methods of the SQL side: translating commands into statements,
// folding result rows back into documents, compiling raw SQL, deriving and
// merging schema definitions.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "binding/errors.hpp"
#include "binding/method.hpp"
#include "binding/pyref.hpp"
#include "convert.hpp"
#include "dialect/backend.hpp"
#include "dialect/catalogue.hpp"
#include "dialect/overlay.hpp"
#include "dialect/raw/compile.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "methods/methods.hpp"
#include "text.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kTranslateDoc[] =
    "dialect_translate($self, backend, cmd)\n--\n\n"
    "把命令文档翻译为 SQL：`{backend, stmts, warnings, unsupported}`；\n"
    "各语句按序在同一连接、同一事务中执行，带 rowShape 的语句用 `restore_rows` 还原文档。";
constexpr char kRestoreRowsDoc[] =
    "restore_rows($self, shape, rows)\n--\n\n"
    "按行形状把结果行（dict 的 list 或 tuple）折叠为嵌套文档；文档嵌套超过 998 层时报错\n"
    "（读路径上其余方法收回文档的上限）";

// None converts to JSON null (a null shape is refused by the shape reader,
// null rows are no rows), here for rows read back from the host's store,
// which only pass through.
Json read_back_arg(Call& c, std::size_t i) { return c.absent(i) ? Json(nullptr) : read_back_to_json(c.arg(i)); }

// The member names of the records, made once and handed out again with
// their hash already computed. The names are a fixed few literals, so the
// table only ever holds them; a name that finds no free slot is made
// afresh. It is touched only under the interpreter lock and belongs to the
// first interpreter that uses it: another interpreter makes its names anew
// for each reply.
class MemberNames {
 public:
  // The table, when this interpreter may use it; nullptr otherwise.
  MemberNames* for_this_interpreter() {
    PyInterpreterState* here = PyInterpreterState_Get();
    if (owner_ == nullptr) owner_ = here;
    return owner_ == here ? this : nullptr;
  }

  // A borrowed reference that stays valid while the table lives, or
  // nullptr when the table is full. The names come as literals, so the
  // same name mostly comes with the same address.
  PyObject* get(std::string_view name) {
    std::size_t at = slot_of(name);
    for (std::size_t probe = 0; probe < kSlots; ++probe, at = (at + 1) & (kSlots - 1)) {
      Slot& slot = slots_[at];
      if (slot.str == nullptr) {
        PyObject* made = py_str(name);
        if (!PyUnicode_IS_ASCII(made)) {  // compared by its bytes below: kept out
          Py_DECREF(made);
          return nullptr;
        }
        slot.str = made;
        slot.text = name.data();
        slot.size = name.size();
        return slot.str;
      }
      if (slot.size == name.size() && (slot.text == name.data() || std::memcmp(PyUnicode_1BYTE_DATA(slot.str),
                                                                                name.data(), name.size()) == 0)) {
        return slot.str;
      }
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kSlots = 128;  // a power of two, well above the names there are

  static std::size_t slot_of(std::string_view name) {
    if (name.empty()) return 0;
    return (name.size() * 31 + static_cast<unsigned char>(name.front()) * 7 +
            static_cast<unsigned char>(name.back())) & (kSlots - 1);
  }

  struct Slot {
    PyObject* str = nullptr;  // an ASCII str
    const char* text = nullptr;  // where the name it was made from stood
    std::size_t size = 0;
  };

  PyInterpreterState* owner_ = nullptr;
  Slot slots_[kSlots];
};

MemberNames member_names;

// Builds the Python form of a record as the record writes it, with no JSON
// value in between. A container joins its parent (or becomes the root) as
// it opens, so whatever stops the writing frees all that was built with the
// root.
class PyWriter final : public dialect::ir::ValueWriter {
 public:
  PyObject* release() { return root_.release(); }

  void begin_object(std::size_t members) override {
#if PY_VERSION_HEX < 0x030D0000
    open(_PyDict_NewPresized(static_cast<Py_ssize_t>(members)));
#else
    (void)members;
    open(PyDict_New());
#endif
  }
  void begin_array(std::size_t elements) override { open(PyList_New(static_cast<Py_ssize_t>(elements))); }
  void end() override {
    const Open& top = open_.back();
    if (PyList_CheckExact(top.container) && top.filled != PyList_GET_SIZE(top.container)) broken();
    open_.pop_back();
  }
  void key(std::string_view key) override {
    key_ = names_ != nullptr ? names_->get(key) : nullptr;
    if (key_ == nullptr) {
      own_key_ = PyRef::steal(py_str(key));
      key_ = own_key_.get();
    }
  }
  void text(std::string_view value) override { place(py_name(value)); }
  void boolean(bool value) override { place(py_bool(value)); }
  void null() override { place(py_none()); }
  void value(Json&& value) override {
    // Most parameters are texts, which convert as the record's own texts do.
    if (value.is_string()) {
      text(value.get_ref<const std::string&>());
    } else {
      place(to_py(std::move(value)));
    }
  }

 private:
  struct Open {
    PyObject* container;  // borrowed: its parent or root_ holds it
    Py_ssize_t filled;    // a list's elements placed so far
  };
  [[noreturn]] static void broken() { raise(internal_error_type(), "记录写出的元素个数与声明的不符"); }

  // Takes the new reference `made` (nullptr: a Python error is set).
  void place(PyObject* made) {
    PyRef item = PyRef::steal(made);
    if (!item) rethrow_python();
    if (open_.empty()) {
      root_ = std::move(item);
      return;
    }
    Open& top = open_.back();
    if (PyList_CheckExact(top.container)) {
      if (top.filled == PyList_GET_SIZE(top.container)) broken();
      PyList_SET_ITEM(top.container, top.filled++, item.release());
    } else if (key_ == nullptr || PyDict_SetItem(top.container, key_, item.get()) < 0) {
      if (key_ == nullptr) broken();
      rethrow_python();
    }
  }

  void open(PyObject* made) {
    place(made);
    open_.push_back({made, 0});
  }

  // Replies nest a few levels (reply, statement, shape, column, list).
  static std::vector<Open> open_stack() {
    std::vector<Open> stack;
    stack.reserve(8);
    return stack;
  }

  MemberNames* names_ = member_names.for_this_interpreter();
  PyRef root_;
  std::vector<Open> open_ = open_stack();
  PyObject* key_ = nullptr;  // the key of the member being written: borrowed from names_ or own_key_
  PyRef own_key_;
};

// The dialect is parsed before the command is converted, so a bad name is
// reported even alongside a command that cannot be converted.
PyObject* dialect_translate(Call& c) {
  auto backend = dialect::Backend::parse(c.str(0));
  if (!backend) err(std::move(backend).error());
  Json cmd = c.json_or_null(1);
  auto reply = dialect::translate::translate_reply(backend.value(), cmd, *c.self->inner);
  if (!reply) err(std::move(reply).error());
  PyWriter out;
  std::move(reply.value()).write(out);
  return out.release();
}

// A driver's default rows are tuples, which name no column: read as rows
// they would fold into empty documents without a word. A cursor is no list
// of rows either: the host fetches them first.
void require_mapping_rows(const Signature& sig, PyObject* rows) {
  if (!PyList_Check(rows) && !PyTuple_Check(rows)) {
    raise(PyExc_TypeError, fmt("{}() argument '{}' must be list or tuple of dict (fetchall() of a dict-row cursor), "
                               "not {}",
                               {sig.display, sig.params[1].name, Py_TYPE(rows)->tp_name}));
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows); ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(rows, i);
    if (PyDict_Check(row)) continue;
    raise(PyExc_TypeError, fmt("restore_rows 的行必须是列别名到值的映射（dict），第 {} 行是 {}",
                               {std::to_string(i), Py_TYPE(row)->tp_name}));
  }
}

PyObject* restore_rows(Call& c) {
  Json shape = c.json_or_null(0);
  if (!c.absent(1)) require_mapping_rows(c.sig, c.arg(1));
  // A value no row can hold (a host's own column kind) is named by its row
  // and column.
  Json rows = c.absent(1) ? Json(nullptr) : read_back_to_json(c.arg(1), Place{c.sig.params[1].name});
  auto docs = dialect::row::restore_rows_json(shape, rows);
  if (!docs) err(std::move(docs).error());
  return to_py(std::move(docs).value());
}

constexpr char kRawStmtCompileDoc[] =
    "raw_stmt_compile($self, backend, text, params=None, is_write=None)\n--\n\n"
    "原生 SQL 语句编译：位置档透传 / 命名档 `:name` 编译 + 读写推断（C3）";
constexpr char kSchemaFromRowsDoc[] =
    "schema_from_rows($self, rows, backend)\n--\n\n"
    "由数据库目录行（tables / columns / fks）推导 schema 定义；任何大小写的存在列 `__present` 都不成字段";
constexpr char kMergeSchemaDoc[] =
    "merge_schema($self, base, overlay)\n--\n\n"
    "把覆盖定义按 name 合并进推导出的定义（字段、关系整条替换，但未写出的 read / write 规则沿用原条目；\n"
    "把已有规则设为 null、把 read 设为空列表或以非对象替换带规则的条目时报错，错误中点名模型与字段）";

// The dialect is read before any JSON argument is converted, so a bad name
// is what the caller hears about first.
dialect::Backend backend_arg(std::string_view name) {
  auto backend = dialect::Backend::parse(name);
  if (!backend) err(std::move(backend).error());
  return backend.value();
}

PyObject* raw_stmt_compile(Call& c) {
  const std::string_view backend_name = c.str(0);
  const std::string_view text = c.str(1);
  const std::optional<bool> is_write = c.absent(3) ? std::nullopt : std::optional<bool>(c.boolean(3));
  const dialect::Backend backend = backend_arg(backend_name);
  Json params = c.json_or_null(2);
  auto stmt = dialect::raw::compile_raw_stmt(backend, text, std::move(params), is_write);
  if (!stmt) err(std::move(stmt).error());
  return json_to_py(std::move(stmt.value()).to_value());
}

PyObject* schema_from_rows(Call& c) {
  const dialect::Backend backend = backend_arg(c.str(1));
  Json rows = read_back_arg(c, 0);
  return to_py(dialect::catalogue::schema_def_from_rows(rows, backend));
}

// None for either list merges the empty list.
PyObject* merge_schema(Call& c) {
  Json base = c.json_or_null(0);
  Json overlay = c.json_or_null(1);
  auto merged = dialect::overlay::merge_schema(std::move(base), std::move(overlay));
  if (!merged) err(std::move(merged).error());
  return to_py(std::move(merged).value());
}

const PyMethodDef kDialectTable[] = {
    ORVANE_METHOD("dialect_translate", kTranslateDoc, kShared, dialect_translate),
    ORVANE_METHOD("restore_rows", kRestoreRowsDoc, kShared, restore_rows),
    ORVANE_METHOD("raw_stmt_compile", kRawStmtCompileDoc, kShared, raw_stmt_compile),
    ORVANE_METHOD("schema_from_rows", kSchemaFromRowsDoc, kShared, schema_from_rows),
    ORVANE_METHOD("merge_schema", kMergeSchemaDoc, kShared, merge_schema),
};

}  // namespace

std::span<const PyMethodDef> dialect() { return kDialectTable; }

}  // namespace orvane::py::methods
