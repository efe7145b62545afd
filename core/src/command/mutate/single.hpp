// Writes of one document (update), removals with their archive, and the
// archive insert of removed documents.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "command/write_gate.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::mutate::single {

inline constexpr std::string_view kRelPredUpdate =
    "update 不支持关系聚合谓词条件：单条更新无法表达关系谓词，请先用 query 取得 _id 再按 _id 更新，或改用 update_many";

// {needsProbe: findOne}, or {command: findOneAndUpdate, triggers?} plus the
// write links. After a probe that found the document, the write is bound to
// that document's `_id`.
Result<Json> plan_update(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, const Json& condition, Json data, const Json& options,
                         std::int64_t now, const write::ProbeState& probe);

// {needsProbe: findOne}, or {archiveCollection, deleteCommand, findCommand,
// triggers?} plus the write links.
Result<Json> plan_remove(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, const Json& condition, const write::ProbeState& probe);

// {command: insertMany into the model's archive twin, upsertById: true},
// each document stamped with `deletedAt`; {command: null} for no documents.
Result<Json> plan_archive_docs(const schema::registry::Registry& registry, std::string_view model,
                               Json::array_t docs, std::int64_t now);

}  // namespace orvane::command::mutate::single
