// Names each case of a parameterised test after its `name` field, in test
// names and in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvane::test {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Brought into a suite's namespace with `using`, so that GoogleTest prints a
// case by its name rather than as raw bytes.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace orvane::test
