// Command document builders.
#include "command/cmd.hpp"

#include <string>

namespace orvane::command::cmd {

namespace {

Json start(const char* kind, const Schema& schema) {
  Json doc = Json::object();
  doc["kind"] = kind;
  doc["collection"] = schema.collection;
  return doc;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text && !text->empty() ? Json(*text) : Json(nullptr);
}

Json array_of(std::vector<Json> values) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>() = std::move(values);
  return out;
}

Json find_kind(const char* kind, const Schema& schema, Json filter, const Json* projection) {
  Json doc = start(kind, schema);
  doc["filter"] = std::move(filter);
  doc["projection"] = projection != nullptr ? *projection : Json(nullptr);
  return with_loc(std::move(doc), schema);
}

}  // namespace

Json with_loc(Json object, const Schema& schema) {
  object["source"] = schema.source && !schema.source->empty() ? *schema.source : std::string("default");
  object["database"] = text_or_null(schema.database);
  object["schema"] = text_or_null(schema.schema);
  return object;
}

Json cmd_find(const Schema& schema, Json filter, const Json* projection) {
  return find_kind("find", schema, std::move(filter), projection);
}

Json cmd_find_one(const Schema& schema, Json filter, const Json* projection) {
  return find_kind("findOne", schema, std::move(filter), projection);
}

Json cmd_aggregate(const Schema& schema, std::vector<Json> stages) {
  Json doc = start("aggregate", schema);
  doc["pipeline"] = array_of(std::move(stages));
  return with_loc(std::move(doc), schema);
}

Json cmd_count_documents(const Schema& schema, Json filter) {
  Json doc = start("countDocuments", schema);
  doc["filter"] = std::move(filter);
  return with_loc(std::move(doc), schema);
}

Json cmd_insert_one(const Schema& schema, Json doc_value) {
  Json doc = start("insertOne", schema);
  doc["doc"] = std::move(doc_value);
  return with_loc(std::move(doc), schema);
}

Json cmd_insert_many(const Schema& schema, std::vector<Json> docs) {
  Json doc = start("insertMany", schema);
  doc["docs"] = array_of(std::move(docs));
  return with_loc(std::move(doc), schema);
}

Json cmd_update_many(const Schema& schema, Json filter, Json update) {
  Json doc = start("updateMany", schema);
  doc["filter"] = std::move(filter);
  doc["update"] = std::move(update);
  return with_loc(std::move(doc), schema);
}

Json cmd_delete_many(const Schema& schema, Json filter) {
  Json doc = start("deleteMany", schema);
  doc["filter"] = std::move(filter);
  return with_loc(std::move(doc), schema);
}

Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options) {
  Json doc = start("findOneAndUpdate", schema);
  doc["filter"] = std::move(filter);
  doc["update"] = std::move(update);
  doc["options"] = std::move(options);
  return with_loc(std::move(doc), schema);
}

}  // namespace orvane::command::cmd
