// Extended JSON wrappers, identifier keys and value key texts.
#include "bson.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "number.hpp"
#include "text.hpp"

namespace orvane::bson {

namespace {

// The keys is_extended accepts; a one-member object under any other key is an ordinary object to
// is_identifier_value.
constexpr std::array<std::string_view, 5> kExtendedKeys{"$oid", "$date", "$binary", "$numberLong",
                                                        "$numberDecimal"};

// JSON string text: the quotes, with backslash, quote and control characters
// escaped; every other byte as it stands.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only the quote and backslash take a backslash; bytes from 0x80 up pass unchanged, so UTF-8
    // text is written as it is.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

bool is_extended(const Json& value) {
  // An object with two members is never a wrapper, even when one of its keys is "$oid".
  if (!value.is_object() || value.size() != 1) return false;
  const std::string& key = value.begin().key();
  for (auto k : kExtendedKeys) {
    if (k == key) return true;
  }
  return false;
}

bool is_oid(const Json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const Json* hex = member(value, "$oid");
  if (hex == nullptr || !hex->is_string()) return false;
  const std::string& text = hex->get_ref<const std::string&>();
  constexpr std::size_t kOidDigits = 24;
  // Hex digits of either case count; 23 or 25 digits fail on the length alone.
  return text.size() == kOidDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_identifier_value(const Json& value) {
  if (value.is_array()) return false;
  // Every scalar passes here, null included; only check_document_id refuses null.
  if (!value.is_object()) return true;
  // A wrapper stands for one value ({"$numberLong": "1"}, {"$date": …}); an
  // "$oid" that is no object id would reach a store as text or be refused.
  if (is_extended(value)) return value.begin().key() != "$oid" || is_oid(value);
  // Only the top-level keys are checked: {"a": {"$ne": 1}} passes, since "a" does not begin with
  // "$".
  return std::none_of(value.items().begin(), value.items().end(),
                      [](const auto& item) { return item.key().starts_with('$'); });
}

namespace {

Fail not_an_identifier(const Json& value) {
  return fail(fmt("_id 必须是值：不能是数组，对象中除 {\"$oid\": 24 位十六进制} 外不能含 $ 开头的键，收到 {}",
                  {compact(value)}));
}

}  // namespace

Status check_identifier_value(const Json& value) {
  if (is_identifier_value(value)) return ok_status();
  return not_an_identifier(value);
}

namespace {

// "" and a text of white space alone: a document store keeps it as given,
// the SQL engines as given or (under a padding collation) as another's, and
// the planners read it as no identifier where a host's new one replaces it.
bool is_blank_text(const Json& value) {
  // Non-strings are never blank; a string is blank when trimming leaves nothing.
  return value.is_string() && trim_unicode_space(value.get_ref<const std::string&>()).empty();
}

}  // namespace

bool is_new_identifier(const Json& value) {
  // Example: {"$numberLong": "1"} passes is_identifier_value but fails the wrapper test; "  "
  // fails the blank test.
  return is_identifier_value(value) && (!is_extended(value) || is_oid(value)) && !is_blank_text(value);
}

Status check_new_identifier(const Json& value) {
  // Blank text is tested first so that it gets its own message rather than the general refusal.
  if (is_blank_text(value)) {
    return fail(fmt("_id 不能是空字符串或只含空白的字符串，收到 {}（请给出有内容的 _id，或不给 _id 由 Host 供给）",
                    {compact(value)}));
  }
  if (is_new_identifier(value)) return ok_status();
  return not_an_identifier(value);
}

Status check_document_id(const Json& document) {
  const Json* id = member(document, "_id");
  if (id == nullptr) return ok_status();
  // Null would pass check_identifier_value as a scalar, so it is refused here before that check.
  if (id->is_null()) {
    return fail("_id 不能是 null：SQL 的主键列存不下 null（请给出有内容的 _id，或不给 _id 由 Host 供给）");
  }
  return check_identifier_value(*id);
}

std::optional<std::string> join_key(const Json& value) {
  // The prefixes keep the two kinds apart: 1 and "1" both give "t1", while an array gives "v" and
  // its value_text, which no text key can equal.
  constexpr char kText = 't';
  constexpr char kValue = 'v';
  if (value.is_null()) return std::nullopt;
  // Numbers are tried before strings, so the key is the text number::append_text writes for the
  // value read, not the raw JSON text.
  if (auto n = number::read(value)) {
    std::string out(1, kText);
    number::append_text(out, *n);
    return out;
  }
  if (value.is_string()) return kText + value.get_ref<const std::string&>();
  if (value.is_boolean()) return std::string(1, kText) + (value.get<bool>() ? "true" : "false");
  // An {"$oid"} whose value is not a string, or beside other members, falls through to value_text.
  if (value.is_object() && value.size() == 1) {
    auto oid = value.find("$oid");
    if (oid != value.end() && oid->is_string()) return kText + oid->get_ref<const std::string&>();
  }
  return kValue + value_text(value);
}

Status check_update_paths(const Json& update) {
  if (!update.is_object()) return ok_status();
  std::vector<std::string_view> paths;
  for (const auto& op : update.items()) {
    // Other operators are refused by each executor on its own terms.
    const std::string& name = op.key();
    // Paths under other operators are not gathered, so a clash between one of them and $set is not
    // seen here.
    if (name != "$set" && name != "$inc" && name != "$unset" && name != "$setOnInsert") continue;
    if (!op.value().is_object()) continue;
    for (const auto& field : op.value().items()) paths.push_back(field.key());
  }
  auto conflict = [](std::string_view a, std::string_view b) {
    return fail(fmt("更新路径冲突：\"{}\" 与 \"{}\" 不能在同一更新中同时修改", {a, b}));
  };
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  for (std::string_view p : paths) {
    // Example: {"$set": {"a": 1}, "$inc": {"a": 1}} fails on the second "a", reported as "a"
    // against itself.
    if (!seen.insert(p).second) return conflict(p, p);
  }
  for (std::string_view p : paths) {
    // Each dot cuts one prefix: "a.b.c" looks up "a" and "a.b"; "ab" never clashes with "a", since
    // cuts fall only at dots.
    for (std::size_t dot = p.find('.'); dot != std::string_view::npos; dot = p.find('.', dot + 1)) {
      if (seen.contains(p.substr(0, dot))) return conflict(p.substr(0, dot), p);
    }
  }
  return ok_status();
}

std::string value_text(const Json& root) {
  // An explicit stack: a key of any depth is written without recursion.
  struct Task {
    const Json* value = nullptr;
    std::string_view literal;
    const std::string* key = nullptr;
  };
  std::string out;
  // The stack pops last-in first, so children are pushed in reverse to come out in order.
  std::vector<Task> pending{{&root, {}, nullptr}};
  while (!pending.empty()) {
    Task task = pending.back();
    pending.pop_back();
    if (task.key != nullptr) {
      append_string(out, *task.key);
      continue;
    }
    if (task.value == nullptr) {
      out += task.literal;
      continue;
    }
    const Json& v = *task.value;
    // Wrappers read as numbers too, so 1, 1.0 and {"$numberLong": "1"} each give "n~" and the same
    // text.
    if (auto n = number::read(v)) {
      out += "n~";
      number::append_text(out, *n);
      continue;
    }
    switch (v.type()) {
      case Json::value_t::null: out += "z~"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "b~true" : "b~false"; break;
      case Json::value_t::string:
        out += "s~";
        append_string(out, v.get_ref<const std::string&>());
        break;
      case Json::value_t::array: {
        out += "a~[";
        pending.push_back({nullptr, "]", nullptr});
        // Trace for [x, y]: pushes "]", y, ",", x; pops x, ",", y, "]", giving a~[x,y].
        for (std::size_t i = v.size(); i-- > 0;) {
          pending.push_back({&v[i], {}, nullptr});
          if (i > 0) pending.push_back({nullptr, ",", nullptr});
        }
        break;
      }
      case Json::value_t::object: {
        out += "o~{";
        pending.push_back({nullptr, "}", nullptr});
        bool first = true;
        // Trace for {a:1,b:2}: b pushes 2, ":", "b"; a pushes ",", 1, ":", "a"; popping writes
        // o~{"a":n~1,"b":n~2}.
        for (auto it = v.crbegin(); it != v.crend(); ++it) {
          if (!first) pending.push_back({nullptr, ",", nullptr});
          first = false;
          pending.push_back({&it.value(), {}, nullptr});
          pending.push_back({nullptr, ":", nullptr});
          pending.push_back({nullptr, {}, &it.key()});
        }
        break;
      }
      default: break;  // numbers are written above
    }
  }
  return out;
}

}  // namespace orvane::bson
