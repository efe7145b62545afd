// Command document builders.
#include "command/cmd.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>

#include "types.hpp"

namespace orvane::command::cmd {

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text && !text->empty() ? Json(*text) : Json(nullptr);
}

Json source_of(const Schema& schema) {
  return schema.source && !schema.source->empty() ? Json(*schema.source) : Json("default");
}

// One payload member of a command, moved into it.
struct Payload {
  std::string_view key;
  Json& value;
};

// The command of `kind` on the schema's collection and location with its
// payload members, which come in ascending key order. Every member is
// placed at the end of the map as the keys come in order, so no member is
// searched for, built as null and then assigned.
Json command(std::string_view kind, const Schema& schema, std::initializer_list<Payload> payload) {
  Json doc(Json::value_t::object);
  auto& map = doc.get_ref<Json::object_t&>();
  auto put = [&map](std::string_view key, Json value) {
    map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                     std::forward_as_tuple(std::move(value)));
  };
  put("collection", Json(schema.collection));
  put("database", text_or_null(schema.database));
  auto member = payload.begin();
  auto put_payload_before = [&](std::string_view bound) {
    for (; member != payload.end() && member->key < bound; ++member) put(member->key, std::move(member->value));
  };
  put_payload_before("kind");
  put("kind", Json(kind));
  put_payload_before("schema");
  put("schema", text_or_null(schema.schema));
  put_payload_before("source");
  put("source", source_of(schema));
  for (; member != payload.end(); ++member) put(member->key, std::move(member->value));
  return doc;
}

Json array_of(Json::array_t values) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>() = std::move(values);
  return out;
}

Json find_kind(std::string_view kind, const Schema& schema, Json filter, const Json* projection) {
  Json shown = projection != nullptr ? *projection : Json(nullptr);
  return command(kind, schema, {{"filter", filter}, {"projection", shown}});
}

Json by_id() { return Json::array({Json::array({"_id", 1})}); }

}  // namespace

Result<Json> sort_with_id(const Json& sort) {
  // Keys and directions are read as every executor reads them, and each
  // direction is written as 1 or -1, the form every store takes.
  auto keys = types::sort_keys(sort);
  if (!keys) return std::move(keys).failure();
  Json out = Json::array();
  bool has_id = false;
  for (const types::SortKey& key : keys.value()) {
    has_id = has_id || key.path == "_id";
    out.push_back(Json::array({std::string(key.path), key.descending ? -1 : 1}));
  }
  if (!has_id) out.push_back(Json::array({"_id", 1}));
  return out;
}

Json with_loc(Json object, const Schema& schema) {
  object["source"] = source_of(schema);
  object["database"] = text_or_null(schema.database);
  object["schema"] = text_or_null(schema.schema);
  return object;
}

Json cmd_find(const Schema& schema, Json filter, const Json* projection) {
  return find_kind("find", schema, std::move(filter), projection);
}

Json cmd_find_one(const Schema& schema, Json filter, const Json* projection) {
  Json shown = projection != nullptr ? *projection : Json(nullptr);
  Json sort = by_id();
  return command("findOne", schema, {{"filter", filter}, {"projection", shown}, {"sort", sort}});
}

Json cmd_aggregate(const Schema& schema, Json::array_t stages) {
  Json pipeline = array_of(std::move(stages));
  return command("aggregate", schema, {{"pipeline", pipeline}});
}

Json cmd_count_documents(const Schema& schema, Json filter) {
  return command("countDocuments", schema, {{"filter", filter}});
}

Json cmd_insert_one(const Schema& schema, Json doc_value) {
  return command("insertOne", schema, {{"doc", doc_value}});
}

Json cmd_insert_many(const Schema& schema, Json::array_t docs) {
  Json values = array_of(std::move(docs));
  return command("insertMany", schema, {{"docs", values}});
}

Json cmd_update_many(const Schema& schema, Json filter, Json update) {
  return command("updateMany", schema, {{"filter", filter}, {"update", update}});
}

Json cmd_delete_many(const Schema& schema, Json filter) {
  return command("deleteMany", schema, {{"filter", filter}});
}

Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options) {
  if (options.is_object()) {
    if (const Json* sort = member(options, "sort"); sort == nullptr || sort->is_null()) options["sort"] = by_id();
  }
  return command("findOneAndUpdate", schema, {{"filter", filter}, {"options", options}, {"update", update}});
}

}  // namespace orvane::command::cmd
