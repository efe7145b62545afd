// Reading a local command, dispatching it by kind, and assembling the reply.
#include "local/eval.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "dialect/locate.hpp"
#include "local/depth.hpp"
#include "local/filter.hpp"
#include "local/pipeline/sort.hpp"
#include "local/pipeline/run.hpp"
#include "local/pipeline/stages.hpp"
#include "local/update/unique.hpp"
#include "local/update/writes.hpp"
#include "local/value/order.hpp"
#include "local/value/projection.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::local::eval {

namespace {

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

const Json& empty_rows() {
  static const Json rows = Json::array();
  return rows;
}

// A key of the command, null when absent.
const Json& key_or_null(const Json& command, std::string_view key) {
  const Json* v = member(command, key);
  return v != nullptr ? *v : null_json();
}

// What a kind's handler is given: the command, its collection's documents
// and the evaluation's shared state.
struct Request {
  const Json& command;
  const Json& collections;
  std::string_view collection;
  Json& rows;  // the collection's documents, the evaluation's own (empty for aggregate)
  Env& env;
};

// What a handler gives back: the result, and for a write the collection's
// documents after it.
struct Outcome {
  Json result;
  std::optional<Json> written;
};

using KindFn = Result<Outcome> (*)(const Request&);

// Calls `each(doc)` for every matching document in snapshot order until it
// returns false.
template <class Each>
Status for_each_match(const Request& r, Each&& each) {
  const Json& filter = key_or_null(r.command, "filter");
  Scope scope{r.env, no_vars()};
  for (const Json& doc : r.rows) {
    auto m = filter::matches_in(doc, filter, scope);
    if (!m) return std::move(m).failure();
    if (*m && !each(doc)) break;
  }
  return ok_status();
}

Result<Outcome> run_find(const Request& r) {
  const Json& projection = key_or_null(r.command, "projection");
  Json found = Json::array();
  std::optional<Fail> failure;
  auto st = for_each_match(r, [&](const Json& doc) {
    auto shaped = project(doc, projection, r.env);
    if (!shaped) {
      failure = std::move(shaped).failure();
      return false;
    }
    found.push_back(std::move(shaped).value());
    return true;
  });
  if (!st) return std::move(st).failure();
  if (failure) return std::move(*failure);
  return Outcome{std::move(found), std::nullopt};
}

// The first match, in the order of the command's "sort" when it has one
// (the permission probe of a sorted findOneAndUpdate reads the document the
// write will pick).
Result<Outcome> run_find_one(const Request& r) {
  const Json& filter = key_or_null(r.command, "filter");
  Scope scope{r.env, no_vars()};
  auto found = pipeline::first_in_order(r.rows, key_or_null(r.command, "sort"),
                                        [&](const Json& doc) { return filter::matches_in(doc, filter, scope); });
  if (!found) return std::move(found).failure();
  if (!found.value()) return Outcome{nullptr, std::nullopt};
  auto shaped = project(r.rows[*found.value()], key_or_null(r.command, "projection"), r.env);
  if (!shaped) return std::move(shaped).failure();
  return Outcome{std::move(shaped).value(), std::nullopt};
}

Result<Outcome> run_count(const Request& r) {
  std::uint64_t count = 0;
  auto st = for_each_match(r, [&](const Json&) {
    ++count;
    return true;
  });
  if (!st) return std::move(st).failure();
  return Outcome{Json(count), std::nullopt};
}

Result<Outcome> run_aggregate(const Request& r) {
  const Json* stages = member(r.command, "pipeline");
  if (stages == nullptr || !stages->is_array()) return fail("aggregate 需要 pipeline 数组");
  auto docs = pipeline::run(r.collections, r.collection, stages->get_ref<const Json::array_t&>(), r.env);
  if (!docs) return std::move(docs).failure();
  return Outcome{std::move(docs).value(), std::nullopt};
}

// A write's result, with the collection as the write left it.
Result<Outcome> written(Result<Json> result, const Request& r) {
  if (!result) return std::move(result).failure();
  return Outcome{std::move(result).value(), std::move(r.rows)};
}

Result<Outcome> run_insert_one(const Request& r) {
  const Json* doc = member(r.command, "doc");
  if (doc == nullptr) return fail("insertOne 缺少 doc");
  return written(update::insert_one(r.rows, *doc), r);
}

Result<Outcome> run_insert_many(const Request& r) {
  const Json* docs = member(r.command, "docs");
  if (docs == nullptr || !docs->is_array()) return fail("insertMany 需要 docs 数组");
  const Json* by_id = member(r.command, "upsertById");
  const bool upsert_by_id = by_id != nullptr && by_id->is_boolean() && by_id->get<bool>();
  auto owners = types::owner_fields(r.command);
  if (!owners) return std::move(owners).failure();
  return written(update::insert_many(r.rows, docs->get_ref<const Json::array_t&>(), upsert_by_id, owners.value()), r);
}

Result<Outcome> run_update_many(const Request& r) {
  const Json* update = member(r.command, "update");
  if (update == nullptr) return fail("updateMany 缺少 update");
  return written(update::update_many(r.rows, key_or_null(r.command, "filter"), *update, r.env), r);
}

Result<Outcome> run_delete_many(const Request& r) {
  return written(update::delete_many(r.rows, key_or_null(r.command, "filter"), r.env), r);
}

Result<Outcome> run_find_one_and_update(const Request& r) {
  const Json* update = member(r.command, "update");
  if (update == nullptr) return fail("findOneAndUpdate 缺少 update");
  const Json& options = key_or_null(r.command, "options");
  auto result = update::find_one_and_update(r.rows, key_or_null(r.command, "filter"), *update, options, r.env);
  if (!result) return std::move(result).failure();
  // The returned document has the options' projection, as the stores give
  // it; the collection keeps the whole document.
  if (!result->is_null() && options.is_object()) {
    auto shaped = project(*result, key_or_null(options, "projection"), r.env);
    if (!shaped) return std::move(shaped).failure();
    result = std::move(shaped).value();
  }
  return written(std::move(result), r);
}

struct KindEntry {
  std::string_view kind;
  KindFn run;
  bool stores = false;  // writes documents, which may hold a unique key's value
};
// The kinds the evaluator carries out; any other kind is refused by name.
constexpr KindEntry kKinds[] = {
    {"find", run_find},
    {"findOne", run_find_one},
    {"countDocuments", run_count},
    {"aggregate", run_aggregate},
    {"insertOne", run_insert_one, true},
    {"insertMany", run_insert_many, true},
    {"updateMany", run_update_many, true},
    {"deleteMany", run_delete_many},
    {"findOneAndUpdate", run_find_one_and_update, true},
};

const KindEntry* kind_entry(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// The aggregate pipeline reads its collections itself; every other kind,
// supported or not, has its collection checked first.
constexpr std::string_view kPipelineKind = "aggregate";

}  // namespace

Result<Json> eval_command(Json collections, const Json& command, std::span<const Json> indexes) {
  if (!command.is_object()) return fail(fmt("command 必须是对象，收到 {}", {value::type_name(command)}));
  const Json* kind = member(command, "kind");
  if (kind == nullptr || !kind->is_string()) return fail("command 缺少 kind");
  const Json* collection = member(command, "collection");
  if (collection == nullptr || !collection->is_string()) return fail("command 缺少 collection");
  if (!collections.is_object()) {
    return fail(fmt("collections 必须是对象 {集合名: [文档…]}，收到 {}", {value::type_name(collections)}));
  }
  const std::string& kind_text = kind->get_ref<const std::string&>();
  const std::string& name = collection->get_ref<const std::string&>();

  // The collection's documents are moved out of the snapshot (which is the
  // evaluation's own copy) and back in: a read hands them back untouched, a
  // write returns them changed, and a failure drops them with the snapshot.
  Json rows = Json::array();
  Json* slot = nullptr;
  if (kind_text != kPipelineKind) {
    auto found = rows_in(collections, name);
    if (!found) return std::move(found).failure();
    if (auto it = collections.find(name); it != collections.end()) {
      slot = &*it;
      rows = std::move(*slot);
    }
  }
  const KindEntry* entry = kind_entry(kind_text);
  if (entry == nullptr) {
    return fail(fmt(
        "未支持的命令: {}（本地求值器拒绝静默；支持 "
        "find/aggregate/countDocuments/findOne/insertOne/insertMany/updateMany/findOneAndUpdate/deleteMany）",
        {kind_text}));
  }

  // How many documents hold each unique key value before a write that
  // stores documents, so that the write is refused where it adds a holder.
  const update::UniqueKeys unique(entry->stores ? indexes : std::span<const Json>());
  const update::UniqueKeys::Counts held = unique.count(rows);

  Env env;
  auto outcome = entry->run(Request{command, collections, name, rows, env});
  if (!outcome) return std::move(outcome).failure();
  Json changed = Json::array();
  if (outcome->written) {
    auto guarded = guard_docs(name, outcome->written->size());
    if (!guarded) return std::move(guarded).failure();
    if (auto kept = unique.check(*outcome->written, held); !kept) return std::move(kept).failure();
    collections[name] = std::move(*outcome->written);
    changed.push_back(name);
  } else if (slot != nullptr) {
    *slot = std::move(rows);
  }
  return envelope(std::move(outcome->result), std::move(changed), std::move(collections));
}

namespace {

// Calls `visit(lookup)` for every $lookup value anywhere in `stages`,
// sub-pipelines and $facet included. An explicit stack, since the pipeline
// is caller input.
template <class Visit>
void for_each_lookup(const Json& stages, Visit&& visit) {
  std::vector<const Json*> pending{&stages};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_array()) {
      for (const Json& item : *value) pending.push_back(&item);
      continue;
    }
    if (!value->is_object()) continue;
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (it.key() == "$lookup") visit(it.value());
      pending.push_back(&it.value());
    }
  }
}

// The pipeline of an aggregate command, nullptr for any other command.
const Json::array_t* aggregate_stages(const Json& command) {
  if (!command.is_object()) return nullptr;
  const Json* kind = member(command, "kind");
  const Json* collection = member(command, "collection");
  const Json* stages = member(command, "pipeline");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != kPipelineKind ||
      collection == nullptr || !collection->is_string() || stages == nullptr || !stages->is_array()) {
    return nullptr;
  }
  return &stages->get_ref<const Json::array_t&>();
}

// The stages keep_in_place runs of `stages`: the leading ones that only
// keep, drop or reorder documents.
std::size_t leading_in_place(const Json::array_t& stages) {
  std::size_t n = 0;
  for (const Json& stage : stages) {
    if (!stage.is_object() || stage.size() != 1) break;
    const std::string& key = stage.begin().key();
    if (key != "$match" && key != "$sort" && key != "$skip" && key != "$limit") break;
    ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string_view> collections_read(const Json& command) {
  std::vector<std::string_view> out;
  if (!command.is_object()) return out;
  const Json* kind = member(command, "kind");
  const Json* collection = member(command, "collection");
  if (kind == nullptr || !kind->is_string() || collection == nullptr || !collection->is_string()) return out;
  out.push_back(collection->get_ref<const std::string&>());
  const Json* stages = member(command, "pipeline");
  if (kind->get_ref<const std::string&>() != kPipelineKind || stages == nullptr) return out;
  // Every value of the pipeline is visited, a $lookup wherever it stands:
  // naming a collection too many only converts it, one too few would join
  // against nothing.
  for_each_lookup(*stages, [&](const Json& lookup) {
    const Json* from = member(lookup, "from");
    if (from != nullptr && from->is_string()) out.push_back(from->get_ref<const std::string&>());
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<FieldsRead> fields_read(const Json& command) {
  const Json::array_t* stages = aggregate_stages(command);
  if (stages == nullptr) return std::nullopt;
  FieldsRead out{{}, std::numeric_limits<std::uint64_t>::max()};
  bool limited = false;
  const std::size_t leading = leading_in_place(*stages);
  for (std::size_t i = 0; i < leading; ++i) {
    const std::string& key = (*stages)[i].begin().key();
    const Json& value = (*stages)[i].begin().value();
    if (key == "$limit") {
      auto n = pipeline::usize_of("$limit", value);
      out.most_kept = std::min(out.most_kept, n ? *n : 0);
      limited = true;
    }
    const bool read = key == "$match"  ? filter::fields_tested(value, out.fields)
                      : key == "$sort" ? pipeline::fields_sorted(value, out.fields)
                                       : true;
    if (!read) return std::nullopt;
  }
  // Only with a limit do the leading stages bound what is converted whole;
  // the later stages read no other collection, nor this one again.
  bool joins = false;
  for_each_lookup(*member(command, "pipeline"), [&](const Json&) { joins = true; });
  if (!limited || joins) return std::nullopt;
  std::sort(out.fields.begin(), out.fields.end());
  out.fields.erase(std::unique(out.fields.begin(), out.fields.end()), out.fields.end());
  return out;
}

Result<std::vector<std::size_t>> positions_kept(const Json& command, const Json::array_t& rows) {
  // eval_command's steps for an aggregate over this collection, as far as
  // the leading stages go.
  Env env;
  Scope scope{env, no_vars()};
  DepthGuard guard(env.depth);
  pipeline::DocRefs docs;
  docs.reserve(rows.size());
  for (const Json& doc : rows) docs.push_back(&doc);
  std::span<const Json> stages = *aggregate_stages(command);
  auto kept = pipeline::keep_in_place(std::move(docs), stages, scope);
  if (!kept) return std::move(kept).failure();
  std::vector<std::size_t> positions;
  positions.reserve(kept->size());
  for (const Json* doc : kept.value()) positions.push_back(static_cast<std::size_t>(doc - rows.data()));
  return positions;
}

Result<Json> result_of_kept(const Json& command, const Json::array_t& kept) {
  // The rest of eval_command's steps, from the documents the leading stages
  // kept; the later stages read no collection, so the snapshot is empty.
  Env env;
  Scope scope{env, no_vars()};
  DepthGuard guard(env.depth);
  const Json::array_t& all = *aggregate_stages(command);
  std::span<const Json> stages(all);
  stages = stages.subspan(leading_in_place(all));
  pipeline::DocRefs docs;
  docs.reserve(kept.size());
  for (const Json& doc : kept) docs.push_back(&doc);
  static const Json kNoSnapshot = Json::object();
  auto rows = pipeline::after_in_place(kNoSnapshot, docs, stages, scope);
  if (!rows) return std::move(rows).failure();
  return pipeline::to_array(std::move(rows).value());
}

std::span<const Json> declared_indexes(const schema::registry::Registry& registry, const Json& command) {
  auto located = dialect::locate_model(command, registry);
  // An archive twin holds every removed generation of its model's
  // documents, which may have held one key in turn.
  if (!located || located->model.name.ends_with(schema::kArchiveSuffix)) return {};
  return located->model.indexes;
}

Result<const Json*> rows_in(const Json& collections, std::string_view name) {
  const Json* rows = member(collections, name);
  if (rows == nullptr) return &empty_rows();
  if (!rows->is_array()) return fail(fmt("集合 \"{}\" 必须是文档数组，收到 {}", {name, value::type_name(*rows)}));
  return rows;
}

Result<Json> rows_of(const Json& collections, std::string_view name) {
  auto rows = rows_in(collections, name);
  if (!rows) return std::move(rows).failure();
  return **rows;
}

Result<Json> project(const Json& doc, const Json& projection, Env& env) {
  if (projection.is_null()) return doc;
  return value::apply_projection(doc, projection, env);
}

Status guard_docs(std::string_view name, std::size_t count) {
  if (count <= kMaxLocalCollectionDocs) return ok_status();
  return fail(fmt("集合 \"{}\" 文档数 {} 超过护栏 MAX_LOCAL_COLLECTION_DOCS={}（拒绝静默截断）",
                  {name, std::to_string(count), std::to_string(kMaxLocalCollectionDocs)}));
}

Json envelope(Json result, Json changed, Json collections) {
  Json reply = Json::object();
  reply["changed"] = std::move(changed);
  reply["collections"] = std::move(collections);
  reply["result"] = std::move(result);
  return reply;
}

}  // namespace orvane::local::eval
