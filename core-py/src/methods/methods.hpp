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
std::span<const PyMethodDef> local();   // evaluation over local snapshots
std::span<const PyMethodDef> plan();    // read planning and its services
std::span<const PyMethodDef> dialect();  // SQL statements and their result rows
std::span<const PyMethodDef> fns();     // host functions (core-py/src/fns)
std::span<const PyMethodDef> compute();     // computed fields
std::span<const PyMethodDef> plan_write();  // write planning
std::span<const PyMethodDef> federation();  // federated reads

}  // namespace orvane::py::methods
