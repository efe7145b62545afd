// Prints a Location in test failures as source/database/schema:role:priority,
// absent parts as "-".
#pragma once

#include <ostream>

#include "schema/definition.hpp"

namespace orvane::schema {

inline void PrintTo(const Location& loc, std::ostream* os) {
  *os << loc.source << '/' << (loc.database ? "\"" + *loc.database + "\"" : "-") << '/'
      << (loc.schema ? "\"" + *loc.schema + "\"" : "-") << ':' << (loc.role ? role_name(*loc.role) : "-") << ':';
  if (loc.priority) {
    *os << *loc.priority;
  } else {
    *os << '-';
  }
}

}  // namespace orvane::schema
