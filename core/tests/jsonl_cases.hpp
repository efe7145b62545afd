// Test cases kept as JSON lines under tests/data: one object per line, each
// with a "name" that names the case.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json.hpp"

namespace orvane::test {

// Every non-blank line of the data file, parsed. A missing or unreadable file
// stops the test binary at once rather than leaving a table silently empty.
inline Json::array_t jsonl_cases(const std::string& file) {
  const std::string path = std::string(ORVANE_TEST_DATA) + "/" + file;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read test data %s\n", path.c_str());
    std::abort();
  }
  Json::array_t out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out.push_back(Json::parse(line));
  }
  return out;
}

inline std::string jsonl_case_name(const ::testing::TestParamInfo<Json>& info) {
  return info.param.at("name").get<std::string>();
}

}  // namespace orvane::test
