// Message formatting and compact JSON text.
#include "text.hpp"

#include <cstdio>

namespace orvane {

std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto arg = args.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out.append(*arg++);
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string debug_opt(const std::string* value) {
  if (value == nullptr) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace orvane
