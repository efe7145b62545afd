// Reads a JSON literal written in a test, so that tables of cases show the
// values as the JSON text they stand for.
#pragma once

#include <string>

#include "json.hpp"

namespace orvane::test {

inline Json J(const char* text) { return Json::parse(text); }
inline Json J(const std::string& text) { return Json::parse(text); }

}  // namespace orvane::test
