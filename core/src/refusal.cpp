// The refusals of operators no executor runs.
#include "refusal.hpp"

#include "text.hpp"

namespace orvane::refusal {

// Picks advice by exact operator name; a key without a leading '$' means operators and field names
// share one condition object, and any other operator gets the list of supported ones.
std::string filter_operator_instead(std::string_view op, std::string_view field) {
  if (op == "$all") return fmt("数组要含多个值时写 {\"$and\": [{\"{}\": 值1}, {\"{}\": 值2}]}", {field, field});
  if (op == "$elemMatch") return fmt("数组要含某个值时写 {\"{}\": 值} 或 {\"{}\": {\"$in\": [值, …]}}", {field, field});
  if (op == "$size") return "条件无法比较数组的长度：把长度另存为一个字段，再比较那个字段";
  if (!op.starts_with('$')) return "操作符与字段名不能混在一个条件对象里：比较整个对象时写 {\"$eq\": {…}}";
  return "可用的操作符：$eq、$ne、$gt、$gte、$lt、$lte、$in、$nin、$exists、$regex（与 $options）、$not";
}

// The message names the operator and field, then appends filter_operator_instead's advice, so each
// executor words the refusal the same way.
std::string filter_operator(std::string_view op, std::string_view field) {
  return fmt("不支持的过滤条件操作符: {}（字段 \"{}\"）：{}", {op, field, filter_operator_instead(op, field)});
}

std::string top_operator(std::string_view op) {
  return fmt("不支持的过滤条件操作符: {}：条件的顶层只认 $and、$or、$nor 与字段名（$expr 只在本地求值器与文档库上执行）",
             {op});
}

// The general advice is replaced for a key lacking '$' (a field where an operator belongs) and for
// the array operators.
std::string update_operator(std::string_view op) {
  std::string_view instead = "请在 Host 算好新值，用 $set 写入";
  if (!op.starts_with('$')) {
    instead = "更新文档的键须是操作符：字段值请写进 $set";
  } else if (op == "$push" || op == "$addToSet" || op == "$pull" || op == "$pullAll" || op == "$pop") {
    instead = "数组请读出后在 Host 改好，用 $set 写入整个数组";
  }
  return fmt("不支持的更新操作符: {}：各执行端只执行 $set、$inc、$unset（upsert 另有 $setOnInsert）；{}", {op, instead});
}

}  // namespace orvane::refusal
