// Every SQL backend, for tests that hold for each of them alike.
#pragma once

#include "dialect/backend.hpp"

namespace orvane::test {

inline constexpr dialect::Backend kAllBackends[] = {dialect::Backend::MySql, dialect::Backend::Postgres,
                                                     dialect::Backend::Sqlite};

}  // namespace orvane::test
