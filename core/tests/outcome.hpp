// One check for table cases that expect either a JSON value or a failure.
#pragma once

#include <gtest/gtest.h>

#include "error.hpp"
#include "json.hpp"
#include "json_print.hpp"

namespace orvane::test {

// `expected` is the failure text when `fails`, else the JSON text of the value.
template <class T>
void expect_outcome(const Result<T>& got, bool fails, const char* expected) {
  if (fails) {
    ASSERT_FALSE(got.ok()) << Json(got.value());
    EXPECT_EQ(got.error(), expected);
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(Json(got.value()), Json::parse(expected));
  }
}

}  // namespace orvane::test
