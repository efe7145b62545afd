// Reading and checking the trigger declarations of a definition, and the
// five-field cron check that schedule triggers must pass.
#include "schema/triggers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "bson.hpp"
#include "condition_truth.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::schema::triggers {

namespace {

bool is_event(std::string_view key) {
  return key == "insert" || key == "update" || key == "remove" || key == "schedule";
}

Result<TriggerBody> read_callback(const Json& trig, const std::string& label) {
  const Json* fn_ref = member(trig, "fnRef");
  if (fn_ref == nullptr || !fn_ref->is_string() || fn_ref->get_ref<const std::string&>().empty()) {
    return fail(fmt("{} 的 fnRef 须为非空字符串", {label}));
  }
  const Json* args = member(trig, "args");
  return TriggerBody(CallbackBody{fn_ref->get<std::string>(), args ? *args : Json(nullptr)});
}

// An `_id` a row can be found by again: a value, not null and not a blank text.
bool names_a_row(const Json& id) {
  if (id.is_null() || !bson::is_new_identifier(id)) return false;
  return !id.is_string() || !trim_unicode_space(id.get_ref<const std::string&>()).empty();
}

Result<TriggerBody> read_command(const Json& trig, const std::string& label) {
  const Json* into = member(trig, "into");
  if (into == nullptr || !into->is_string() || into->get_ref<const std::string&>().empty()) {
    return fail(fmt("{} 缺少 into", {label}));
  }
  const Json* op_value = member(trig, "op");
  if (op_value == nullptr || !op_value->is_string()) return fail(fmt("{} 缺少 op", {label}));
  const auto& op = op_value->get_ref<const std::string&>();
  if (op != "insert" && op != "update" && op != "remove") {
    return fail(fmt("{} 的 op \"{}\" 不在白名单（insert/update/remove）", {label, op}));
  }

  CommandBody body{into->get<std::string>(), op, std::nullopt, Json(nullptr)};
  const Json* data = member(trig, "data");
  if (op == "remove") {
    if (data != nullptr && !data->is_null()) return fail(fmt("{} 的 op=remove 不接受 data", {label}));
  } else {
    if (data == nullptr || !data->is_object()) {
      return fail(fmt("{} 的命令式触发缺 data（须为对象）", {label}));
    }
    // An update document is operators or field values, never both: no
    // executor runs one that mixes them, and its field keys would pass
    // beside the operators unchecked.
    if (op == "update") {
      auto is_operator = [](const auto& item) { return item.key().starts_with('$'); };
      auto items = data->items();
      auto field = std::find_if_not(items.begin(), items.end(), is_operator);
      if (field != items.end() && std::any_of(items.begin(), items.end(), is_operator)) {
        return fail(fmt("{} 的 data 混用了操作符键与字段键 \"{}\"：请把字段放进 $set（没有执行端接受这样的更新文档）",
                        {label, field.key()}));
      }
    }
    // A row without an identity is stored without `_id` or with a null
    // one, which no later write can name. An insert names a usable `_id`
    // or none, and then its target gives one (checked where both are known).
    if (const Json* id = op == "insert" ? member(*data, "_id") : nullptr; id != nullptr && !names_a_row(*id)) {
      return fail(fmt("{} 的 data._id 为 {}：插入的行没有可用的标识（请写非空的 _id，或去掉它，由目标按 idPrefix 或 autoincrement 给出）",
                      {label, compact(*id)}));
    }
    body.data = *data;
  }

  const Json* condition = member(trig, "condition");
  if (op == "insert") {
    // An insert touches no existing documents, so its condition is carried
    // along unread, whatever it is.
    if (condition != nullptr) body.condition = *condition;
  } else {
    if (condition == nullptr || !condition->is_object()) {
      return fail(fmt("{} 的 op={} 必须提供 condition（对象）", {label, op}));
    }
    // A condition that holds on every row ({}, {"_id": {"$ne": null}},
    // {"$nor": [{"x": {"$in": []}}]}, …: the rule condition_truth folds by,
    // the one the write planners refuse by) would change the whole target
    // collection each time the trigger fires; an owner or row condition
    // merged in when the step is planned does not help an internal or
    // exempt caller.
    // Its placeholders are filled when it fires, with whatever scalar the
    // written document holds: one that holds on every row for some filling
    // is refused too.
    auto truth = condition_truth::condition_truth(*condition, is_placeholder);
    if (!truth) {
      // A walk that ran short of stack says so alone: the host sees RecursionError.
      if (truth.error() == kStackExhaustedMessage) return std::move(truth).failure();
      return fail(fmt("{} 的 condition：{}", {label, truth.error()}));
    }
    if (truth.value() == condition_truth::Truth::Always) {
      return fail(fmt("{} 的 condition {} 匹配目标集合的每一行：拒绝无条件的 {}（请在 condition 中给出只匹配部分行的字段条件）",
                      {label, compact(*condition), op}));
    }
    if (truth.value() == condition_truth::Truth::AlwaysForSomeFill) {
      return fail(fmt("{} 的 condition {} 在占位符取某些值（如 null）时匹配目标集合的每一行：拒绝可能无条件的 {}"
                      "（请在 condition 中给出只匹配部分行的字段条件）",
                      {label, compact(*condition), op}));
    }
    // The step's filter reaches a document store as written: server-side
    // code ({"$where": "true"}, $function) is refused here as in a caller's
    // condition, whoever the trigger later fires for.
    if (auto st = types::validate_condition(*condition); !st) {
      return fail(fmt("{} 的 condition：{}", {label, st.error()}));
    }
    body.condition = *condition;
  }
  return TriggerBody(std::move(body));
}

Result<TriggerDef> read_trigger(const Json& trig, std::string_view model, const std::string& event,
                                std::size_t index, const FieldMap& fields) {
  const std::string pos = std::to_string(index);
  if (!trig.is_object()) {
    return fail(fmt("schema \"{}\" 的 triggers.{}[{}] 必须是对象", {model, event, pos}));
  }
  const std::string label = trigger_label(model, event, index);

  const bool has_command = trig.contains("into") || trig.contains("op") || trig.contains("data");
  const bool has_callback = trig.contains("fnRef");
  if (has_command == has_callback) {
    return fail(fmt("{} 必须二选一：命令式（into+op+data）或回调式（fnRef），不可同给或同缺", {label}));
  }

  TriggerDef def;
  if (const Json* on = member(trig, "onFields"); on != nullptr && on->is_array()) {
    for (const auto& el : *on) {
      if (!el.is_string()) continue;
      const auto& f = el.get_ref<const std::string&>();
      // "$"-names are operator-style pseudo fields, not declared ones.
      if (!f.starts_with('$') && fields.find(f) == fields.end()) {
        return fail(fmt("{} 的 onFields 字段 \"{}\" 未在 schema 中声明", {label, f}));
      }
      def.onFields.push_back(f);
    }
  }

  const Json* when = member(trig, "when");
  if (when != nullptr && !when->is_object()) return fail(fmt("{} 的 when 必须是对象", {label}));
  if (trig.contains("cascade")) return fail(fmt("{} 不支持 cascade（首批触发链只展开一层）", {label}));
  const Json* cron = member(trig, "cron");
  if (cron != nullptr && !cron->is_string()) return fail(fmt("{} 的 cron 必须是字符串", {label}));

  if (event == "schedule") {
    if (cron == nullptr) return fail(fmt("{} 的 schedule 触发器缺少 cron", {label}));
    const auto& expr = cron->get_ref<const std::string&>();
    if (auto st = validate_cron(expr); !st.ok()) {
      return fail(fmt("{} 的 cron \"{}\" 非法：{}", {label, expr, st.error()}));
    }
    // A schedule runs without a write, so there is no root or previous
    // document for such placeholders to refer to.
    for (std::string_view key : {"when", "args", "data", "condition"}) {
      if (auto st = forbid_root_before_refs(member(trig, key), label); !st.ok()) {
        return std::move(st).failure();
      }
    }
    def.cron = expr;
  } else if (cron != nullptr) {
    return fail(fmt("{} 的 cron 仅 schedule 事件可配", {label}));
  }

  if (const Json* n = member(trig, "name"); n != nullptr && n->is_string()) def.name = n->get<std::string>();

  auto body = has_callback ? read_callback(trig, label) : read_command(trig, label);
  if (!body.ok()) return std::move(body).failure();
  def.body = std::move(body).value();
  if (when != nullptr) def.when = *when;
  return def;
}

struct CronField {
  std::int64_t min;
  std::int64_t max;
};

constexpr std::array<CronField, 5> kCronFields = {{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}}};

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the piece `n` of the item `item` of the field `field` as a number in
// the field's range.
Result<std::int64_t> read_cron_number(std::string_view field, std::string_view item,
                                      std::string_view n, const CronField& range) {
  if (n.empty() || !all_digits(n)) return fail(fmt("段 \"{}\" 含非法形态 \"{}\"", {field, item}));
  std::int64_t value = 0;
  if (std::from_chars(n.data(), n.data() + n.size(), value).ec != std::errc()) {
    return fail(fmt("段 \"{}\" 的 \"{}\" 越界", {field, n}));
  }
  if (value < range.min || value > range.max) {
    return fail(fmt("段 \"{}\" 的 {} 超出范围 {}-{}",
                    {field, std::to_string(value), std::to_string(range.min), std::to_string(range.max)}));
  }
  return value;
}

Status check_cron_item(std::string_view field, std::string_view item, const CronField& range) {
  std::string_view base = item;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view step = item.substr(slash + 1);
    if (step.empty() || !all_digits(step)) {
      return fail(fmt("段 \"{}\" 的步进 \"{}\" 须为正整数", {field, step}));
    }
    std::int64_t value = 0;
    if (std::from_chars(step.data(), step.data() + step.size(), value).ec != std::errc()) {
      return fail(fmt("段 \"{}\" 的步进 \"{}\" 越界", {field, step}));
    }
    if (value == 0) return fail(fmt("段 \"{}\" 的步进 \"{}\" 须为正整数", {field, step}));
  }
  if (base == "*") return ok_status();
  if (const auto dash = base.find('-'); dash != std::string_view::npos) {
    auto start = read_cron_number(field, item, base.substr(0, dash), range);
    if (!start.ok()) return std::move(start).failure();
    auto end = read_cron_number(field, item, base.substr(dash + 1), range);
    if (!end.ok()) return std::move(end).failure();
    if (*start > *end) return fail(fmt("段 \"{}\" 区间 \"{}\" 起点大于终点", {field, item}));
    return ok_status();
  }
  auto single = read_cron_number(field, item, base, range);
  if (!single.ok()) return std::move(single).failure();
  return ok_status();
}

Status check_cron_field(std::string_view field, const CronField& range) {
  for (char c : field) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/')) {
      return fail(fmt("段 \"{}\" 含非法字符（仅 * , - / 与数字）", {field}));
    }
  }
  std::size_t begin = 0;
  while (true) {
    const auto comma = field.find(',', begin);
    const std::string_view item = field.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    if (item.empty()) return fail(fmt("段 \"{}\" 存在空列表项", {field}));
    if (auto st = check_cron_item(field, item, range); !st.ok()) return st;
    if (comma == std::string_view::npos) return ok_status();
    begin = comma + 1;
  }
}

}  // namespace

std::string trigger_label(std::string_view model, std::string_view event, std::size_t index) {
  return fmt("{}.triggers.{}[{}]", {model, event, std::to_string(index)});
}

std::vector<IdRequest> id_requests(const TriggerMap& triggers) {
  std::vector<IdRequest> out;
  for (const auto& [event, list] : triggers) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto* command = std::get_if<CommandBody>(&list[i].body);
      if (command == nullptr || command->op != "insert" || member(command->data, "_id") != nullptr) continue;
      out.push_back({event, i, command->into});
    }
  }
  return out;
}

bool can_give_ids(const Schema& target) { return !target.idPrefix.empty() || target.id_is_autoincrement(); }

std::string no_identity_message(std::string_view trigger, std::string_view target) {
  return fmt("{} 向 \"{}\" 插入的行未在 data 中给出 _id，而 \"{}\" 既没有 idPrefix 也没有 autoincrement 的 _id："
             "这些行将没有标识（请在 data 中写 _id，或为 \"{}\" 配置 idPrefix）",
             {trigger, target, target, target});
}

Result<TriggerMap> parse_triggers(const Json& definition, std::string_view name, const FieldMap& fields) {
  TriggerMap out;
  const Json* triggers = member(definition, "triggers");
  if (triggers == nullptr || !triggers->is_object()) return out;
  for (const auto& [event, list] : triggers->items()) {
    if (!is_event(event)) {
      return fail(fmt("schema \"{}\" 的 triggers 事件键 \"{}\" 非法（仅 insert/update/remove/schedule）",
                      {name, event}));
    }
    if (!list.is_array()) return fail(fmt("schema \"{}\" 的 triggers.{} 必须是数组", {name, event}));
    std::vector<TriggerDef> defs;
    defs.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto def = read_trigger(list[i], name, event, i, fields);
      if (!def.ok()) return std::move(def).failure();
      defs.push_back(std::move(def).value());
    }
    out.emplace_hint(out.end(), event, std::move(defs));
  }
  return out;
}

bool is_placeholder(std::string_view text) {
  constexpr std::string_view kClose = "}}";
  if (text == "{{now}}") return true;
  if (!text.ends_with(kClose)) return false;
  for (std::string_view open : {std::string_view("{{root."), std::string_view("{{before.")}) {
    if (!text.starts_with(open)) continue;
    const std::string_view ref = text.substr(open.size(), text.size() - open.size() - kClose.size());
    return !ref.empty() && ref.find_first_of("{}") == std::string_view::npos;
  }
  return false;
}

Status forbid_root_before_refs(const Json* value, std::string_view label) {
  if (value == nullptr) return ok_status();
  // Every hit gives the same message, so the visiting order is free; an
  // explicit stack keeps deeply nested host values off the call stack.
  std::vector<const Json*> pending{value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (s.find("{{root.") != std::string::npos || s.find("{{before.") != std::string::npos) {
        return fail(fmt("{} 的 schedule 触发器不支持 {{root.}}/{{before.}} 占位符（仅 {{now}}）", {label}));
      }
    } else if (v->is_structured()) {
      for (const auto& el : *v) pending.push_back(&el);  // object keys are not examined
    }
  }
  return ok_status();
}

Status validate_cron(std::string_view text) {
  std::array<std::string_view, kCronFields.size()> parts;
  std::size_t count = 0;
  std::size_t start = std::string_view::npos;  // start of the field being read
  auto close_field = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    if (count < parts.size()) parts[count] = text.substr(start, end - start);
    ++count;
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    // A malformed byte is no white space; the field check refuses it later.
    const CodePoint cp = decode_utf8(text, i);
    if (is_unicode_space(cp.value)) {
      close_field(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += cp.length;
  }
  close_field(text.size());
  if (count != parts.size()) {
    return fail(fmt("必须为 5 段（分 时 日 月 周），实为 {} 段", {std::to_string(count)}));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto st = check_cron_field(parts[i], kCronFields[i]); !st.ok()) return st;
  }
  return ok_status();
}

}  // namespace orvane::schema::triggers
