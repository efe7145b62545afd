// Content paths, external-URL detection and URL composition.
#include "resource.hpp"

#include <array>

#include "text.hpp"

namespace orvane::resource {

namespace {

// The unreserved URL set. content_path refuses every byte outside it, and percent_encode copies
// these bytes unchanged. The unsigned char parameter means no byte of 0x80 or above is ever in the
// set.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Only `s` is folded to lower case, and only for ASCII A-Z, so `lower_prefix` must already be
// lower case or its capitals can never match.
bool starts_with_ascii_nocase(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> content_path(std::string_view reference) {
  // Fewer than two bytes leaves no two-byte directory name, so "" and "a" both fail here.
  if (reference.size() < 2) return fail(fmt("sha1 非法（长度 < 2）: \"{}\"", {reference}));
  // The reference becomes a storage path and, through contentPath, part of a
  // URL: "..", "/" or "?" would escape the store or change the URL.
  if (reference.front() == '.') return fail(fmt("sha1 非法（以 . 开头）: \"{}\"", {reference}));
  for (char c : reference) {
    if (!is_unreserved(static_cast<unsigned char>(c))) {
      return fail(fmt("sha1 非法（含不允许的字符）: \"{}\"", {reference}));
    }
  }
  std::string out;
  // The reserve covers 8 bytes for "objects/", 2 for the directory and 1 for the slash before the
  // reference.
  out.reserve(8 + 2 + 1 + reference.size());
  out += "objects/";
  out += reference.substr(0, 2);
  out += '/';
  // For example, "ab12" becomes "objects/ab/ab12".
  out += reference;
  return out;
}

bool is_external_url(std::string_view reference) {
  // Only leading white space needs removing: none of the prefixes holds white
  // space, so trailing white space cannot decide whether one of them matches.
  while (!reference.empty()) {
    const CodePoint cp = decode_utf8(reference, 0);
    if (!is_unicode_space(cp.value)) break;
    reference.remove_prefix(cp.length);
  }
  return starts_with_ascii_nocase(reference, "http://") || starts_with_ascii_nocase(reference, "https://") ||
         starts_with_ascii_nocase(reference, "data:");
}

std::string percent_encode(std::string_view text) {
  // Each byte outside the set becomes "%" plus its high and low nibble. For "/" (0x2F), 0x2F >> 4
  // is 2 and 0x2F & 0x0F is 15, giving "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This is only a lower bound, because each encoded byte takes three characters.
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string scalar_to_string(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return compact(value);
    case Json::value_t::string: return value.get_ref<const std::string&>();
    // Null, objects and arrays turn into "", so a variable or query value of that kind renders as
    // empty text.
    default: return std::string();
  }
}

std::string render(std::string_view tmpl, const Vars& vars) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  // There is no escaping or nesting. A name runs from "{" to the first "}" after it, so "{a{b}"
  // looks up the name "a{b".
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      // An unclosed "{" copies the rest of the template as it is.
      out.append(tmpl.substr(open));
      break;
    }
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    if (auto it = vars.find(name); it != vars.end()) {
      out += it->second;
    } else {
      // An unknown name keeps its braces, so "{x}" stays "{x}" in the output.
      out.append(tmpl.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  return out;
}

Result<std::string> compose_url(std::string_view reference, const Json& cfg) {
  if (reference.empty()) return fail("resource reference 为空");
  const Json* passthrough = nullptr;
  const Json* base = nullptr;
  const Json* tmpl = nullptr;
  const Json* vars_cfg = nullptr;
  const Json* query = nullptr;
  // A config that is not an object leaves every option null. That means external URLs pass
  // through, the template is "{key}", and there is no base and no query.
  if (cfg.is_object()) {
    auto member = [&](std::string_view key) -> const Json* {
      auto it = cfg.find(key);
      return it == cfg.end() ? nullptr : &*it;
    };
    passthrough = member("externalPassthrough");
    base = member("baseUrl");
    tmpl = member("pathTemplate");
    vars_cfg = member("vars");
    query = member("query");
  }

  if (is_external_url(reference)) {
    // Only an explicit false refuses an external URL. Otherwise it is returned exactly as given,
    // with its white space kept.
    if (passthrough != nullptr && passthrough->is_boolean() && !passthrough->get<bool>()) {
      return fail(fmt("外部 URL 直返被禁用: \"{}\"", {reference}));
    }
    return std::string(reference);
  }

  auto content = content_path(reference);
  // Every non-external reference must pass content_path, even when the template never uses
  // contentPath.
  if (!content.ok()) return std::move(content).failure();
  Vars vars;
  vars.emplace("key", reference);
  vars.emplace("sha1", reference);
  vars.emplace("contentPath", std::move(content).value());
  if (vars_cfg != nullptr && vars_cfg->is_object()) {
    // insert_or_assign lets a configured variable replace the built-in key, sha1 or contentPath.
    for (const auto& [name, value] : vars_cfg->items()) vars.insert_or_assign(name, scalar_to_string(value));
  }

  std::string_view path_template = tmpl != nullptr && tmpl->is_string()
                                       ? std::string_view(tmpl->get_ref<const std::string&>())
                                       : std::string_view("{key}");
  std::string path = render(path_template, vars);

  std::string url;
  std::string_view base_url;
  if (base != nullptr && base->is_string()) base_url = base->get_ref<const std::string&>();
  if (!base_url.empty()) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    url.reserve(base_url.size() + 1 + path.size());
    url += base_url;
    if (!path.starts_with('/')) url += '/';
    url += path;
  } else {
    url = std::move(path);
  }

  // The first pair gets "?" and later pairs get "&". Names are only percent-encoded, while values
  // are rendered with the same vars first and then percent-encoded.
  if (query != nullptr && query->is_object() && !query->empty()) {
    char sep = '?';
    for (const auto& [name, value] : query->items()) {
      url += sep;
      sep = '&';
      url += percent_encode(name);
      url += '=';
      url += percent_encode(render(scalar_to_string(value), vars));
    }
  }
  return url;
}

}  // namespace orvane::resource
