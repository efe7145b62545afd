// Registry methods of the SQL side: translating commands into statements and
// folding result rows back into documents.
#include "binding/method.hpp"
#include "convert.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "methods/methods.hpp"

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

PyObject* restore_rows(Call& c) {
  Json shape = json_arg(c, 0);
  Json rows = json_arg(c, 1);
  auto docs = dialect::row::restore_rows_json(shape, rows);
  if (!docs) err(std::move(docs).error());
  return json_to_py(docs.value());
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("dialect_translate", kTranslateDoc, kShared, dialect_translate),
    ORVANE_METHOD("restore_rows", kRestoreRowsDoc, kShared, restore_rows),
};

}  // namespace

std::span<const PyMethodDef> dialect() { return kTable; }

}  // namespace orvane::py::methods
