// Registry methods of the SQL side: folding result rows back into documents.
#include "binding/method.hpp"
#include "convert.hpp"
#include "dialect/row.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kRestoreRowsDoc[] = "restore_rows($self, shape, rows)\n--\n\n";

// None converts to JSON null: a null shape is refused by the shape reader,
// null rows are no rows.
Json json_arg(Call& c, std::size_t i) { return c.absent(i) ? Json(nullptr) : py_to_json(c.arg(i)); }

PyObject* restore_rows(Call& c) {
  Json shape = json_arg(c, 0);
  Json rows = json_arg(c, 1);
  auto docs = dialect::row::restore_rows_json(shape, rows);
  if (!docs) err(std::move(docs).error());
  return to_py(std::move(docs).value());
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("restore_rows", kRestoreRowsDoc, kShared, restore_rows),
};

}  // namespace

std::span<const PyMethodDef> dialect() { return kTable; }

}  // namespace orvane::py::methods
