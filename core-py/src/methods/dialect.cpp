// Registry methods of the SQL side: translating commands into statements,
// folding result rows back into documents, compiling raw SQL, deriving and
// merging schema definitions.
#include "binding/method.hpp"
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

constexpr char kTranslateDoc[] = "dialect_translate($self, backend, cmd)\n--\n\n";
constexpr char kRestoreRowsDoc[] = "restore_rows($self, shape, rows)\n--\n\n";

// None converts to JSON null: a null shape is refused by the shape reader,
// null rows are no rows.
Json json_arg(Call& c, std::size_t i) { return c.absent(i) ? Json(nullptr) : py_to_json(c.arg(i)); }

// The dialect is parsed before the command is converted, so a bad name is
// reported even alongside a command that cannot be converted.
PyObject* dialect_translate(Call& c) {
  auto backend = dialect::Backend::parse(c.str(0));
  if (!backend) err(std::move(backend).error());
  Json cmd = json_arg(c, 1);
  auto reply = dialect::translate::translate(backend.value(), cmd, *c.self->inner);
  if (!reply) err(std::move(reply).error());
  return json_to_py(reply.value());
}

// A driver's default rows are tuples, which name no column: read as rows
// they would fold into empty documents without a word.
void require_mapping_rows(PyObject* rows) {
  if (!PyList_Check(rows) && !PyTuple_Check(rows)) return;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows); ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(rows, i);
    if (PyDict_Check(row)) continue;
    raise(PyExc_TypeError, fmt("restore_rows 的行必须是列别名到值的映射（dict），第 {} 行是 {}",
                               {std::to_string(i), Py_TYPE(row)->tp_name}));
  }
}

PyObject* restore_rows(Call& c) {
  Json shape = json_arg(c, 0);
  if (!c.absent(1)) require_mapping_rows(c.arg(1));
  Json rows = json_arg(c, 1);
  auto docs = dialect::row::restore_rows_json(shape, rows);
  if (!docs) err(std::move(docs).error());
  return to_py(std::move(docs).value());
}

constexpr char kRawStmtCompileDoc[] =
    "raw_stmt_compile($self, backend, text, params=None, is_write=None)\n--\n\n"
    "原生 SQL 语句编译：位置档透传 / 命名档 `:name` 编译 + 读写推断（C3）";
constexpr char kSchemaFromRowsDoc[] = "schema_from_rows($self, rows, backend)\n--\n\n";
constexpr char kMergeSchemaDoc[] = "merge_schema($self, base, overlay)\n--\n\n";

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
  Json params = json_arg(c, 2);
  auto stmt = dialect::raw::compile_raw_stmt(backend, text, std::move(params), is_write);
  if (!stmt) err(std::move(stmt).error());
  return json_to_py(std::move(stmt.value()).to_value());
}

PyObject* schema_from_rows(Call& c) {
  const dialect::Backend backend = backend_arg(c.str(1));
  Json rows = json_arg(c, 0);
  return to_py(dialect::catalogue::schema_def_from_rows(rows, backend));
}

// None for either list merges the empty list.
PyObject* merge_schema(Call& c) {
  Json base = json_arg(c, 0);
  Json overlay = json_arg(c, 1);
  return json_to_py(dialect::overlay::merge_schema(std::move(base), std::move(overlay)));
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("dialect_translate", kTranslateDoc, kShared, dialect_translate),
    ORVANE_METHOD("restore_rows", kRestoreRowsDoc, kShared, restore_rows),
    ORVANE_METHOD("raw_stmt_compile", kRawStmtCompileDoc, kShared, raw_stmt_compile),
    ORVANE_METHOD("schema_from_rows", kSchemaFromRowsDoc, kShared, schema_from_rows),
    ORVANE_METHOD("merge_schema", kMergeSchemaDoc, kShared, merge_schema),
};

}  // namespace

std::span<const PyMethodDef> dialect() { return kTable; }

}  // namespace orvane::py::methods
