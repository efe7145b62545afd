// The Registry method families; lib assembles the class's method table from
// these, and each family lives in its own file.
#pragma once

#include <Python.h>

#include <span>

namespace orvane::py::methods {

std::span<const PyMethodDef> config();  // registration, views, access configuration
std::span<const PyMethodDef> perm();    // permission questions
std::span<const PyMethodDef> load();        // load planning, batch registration, links
std::span<const PyMethodDef> datasource();  // data-source questions

}  // namespace orvane::py::methods
