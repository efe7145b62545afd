// Names each case of a parameterised test after its `name` field.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvane::test {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace orvane::test
