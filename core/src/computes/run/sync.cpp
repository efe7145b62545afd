// Running the synchronous computed fields of one document, and processing a
// result document around them.
#include "computes/run/sync.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "computes/defaults.hpp"
#include "pipeline/build.hpp"
#include "rbac.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::computes::run::sync {

Status call_sync_entries(Json& doc, const cache::Cache& cache, FnRegistry* fns, const fn_input::Reader* reader) {
  if (cache.sync_entries.empty()) return ok_status();
  if (fns == nullptr) return fail(fmt(kSyncFnMissingMessage, {cache.sync_entries.front().name}));
  const bool narrows = reader != nullptr && reader->narrows() && doc.is_object();
  // Which results the context may read is decided on the document as it
  // came, before anything is set aside.
  const std::vector<bool> shown =
      narrows ? fn_input::shown_computes(doc, cache.sync_entries, *reader) : std::vector<bool>();
  std::optional<fn_input::SetAside> aside;
  if (narrows) {
    aside.emplace(doc, *reader);
    if (!aside->complete()) return stack::exhausted_failure();
  }
  // One input for every function of the document, told of each result: the
  // document is not handed over anew for each function.
  const std::unique_ptr<FnInput> input = fns->input_of(doc);
  for (std::size_t i = 0; i < cache.sync_entries.size(); ++i) {
    const auto& entry = cache.sync_entries[i];
    auto value = input->call(entry.fn_ref);
    if (!value) return std::move(value).failure();
    // The host function runs for a document of any shape; only an object
    // can hold its result.
    if (!doc.is_object()) continue;
    Json& result = doc[entry.name] = std::move(value).value();
    // A result the context may not read is no input of the next function.
    if (narrows && !shown[i]) {
      aside->add(doc, entry.name);
      if (auto st = input->erase(entry.name); !st) return st;
    } else if (auto st = input->set(entry.name, result); !st) {
      return st;
    }
  }
  return ok_status();
}

Status run_computes(Json& doc, const cache::Cache& cache, FnRegistry* fns, const fn_input::Reader* reader) {
  if (auto st = call_sync_entries(doc, cache, fns, reader); !st) return st;
  if (!doc.is_object()) return ok_status();
  for (const auto& entry : cache.sync_entries) {
    auto zero = cache.compute_defaults.find(entry.name);
    if (zero == cache.compute_defaults.end() || zero->second.is_null()) continue;
    auto it = doc.find(entry.name);
    if (it == doc.end() || it->is_null()) doc[entry.name] = zero->second;
  }
  return ok_status();
}

namespace {

using pipeline::ast::RelList;
using Keep = std::set<std::string_view, std::less<>>;

// A selected dotted name's head and the remainders selected under it.
struct DotGroup {
  std::string_view head;
  std::vector<std::string_view> rems;
};

struct Walk {
  const permission::Context* ctx;
  const schema::registry::Registry& registry;
  FnRegistry* fns;
};

template <class List>
bool contains(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool missing_or_null(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

bool is_compute(const schema::Schema& schema, std::string_view name) { return schema.compute(name) != nullptr; }

std::vector<DotGroup> dotted_groups(const std::vector<std::string>& fields) {
  std::vector<DotGroup> groups;
  for (const auto& f : fields) {
    const std::string_view name = f;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view head = name.substr(0, dot);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const DotGroup& x) { return x.head == head; });
    if (g == groups.end()) g = groups.insert(groups.end(), DotGroup{head, {}});
    g->rems.push_back(name.substr(dot + 1));
  }
  return groups;
}

void fill_defaults(Json& doc, const std::vector<std::string_view>& fill, const std::vector<DotGroup>& groups,
                   const cache::Cache& cache) {
  const auto fill_one = [&](std::string_view name) {
    auto declared = cache.field_defaults.find(name);
    if (declared == cache.field_defaults.end() || !missing_or_null(doc, name)) return;
    doc[std::string(name)] = declared->second;
  };
  for (auto name : fill) fill_one(name);
  for (const auto& g : groups) fill_one(g.head);
}

// The declared default of a selected sub-field ("address.zip") missing from
// its object. The remainder is one key, dots and all.
void fill_dotted_defaults(Json& doc, const std::vector<std::string_view>& fill, const schema::Schema& schema) {
  for (auto name : fill) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    auto field = schema.fields.find(name.substr(0, dot));
    if (field == schema.fields.end() || field->second.type != "object" || !field->second.fields) continue;
    const Json* decl = member(*field->second.fields, name.substr(dot + 1));
    if (decl == nullptr) continue;
    auto target = doc.find(field->first);
    if (target == doc.end() || !target->is_object() || !missing_or_null(*target, name.substr(dot + 1))) continue;
    if (auto value = defaults::raw_field_default(*decl)) (*target)[std::string(name.substr(dot + 1))] = std::move(*value);
  }
}

Status process(Json& doc, std::vector<std::string>& fields, RelList& relations, const schema::Schema& schema,
               const Walk& walk, std::string_view hidden, std::size_t depth);

Status process_related(Json& related, pipeline::ast::RelAst& selection, const schema::Schema& target,
                       const Walk& walk, std::string_view hidden, std::size_t depth) {
  if (auto st = process(related, selection.fields, selection.relations, target, walk, hidden, depth); !st) return st;
  if (related.is_object() && !contains(selection.fields, "_id")) related.erase("_id");
  return ok_status();
}

Status descend(Json& doc, RelList& relations, const schema::Schema& schema, const permission::NameSet& readable,
               const Walk& walk, std::string_view hidden, std::size_t depth) {
  for (auto& [name, selection] : relations) {
    if (walk.ctx != nullptr && readable && !readable->contains(name)) continue;
    auto def = schema.relations.find(name);
    if (def == schema.relations.end()) continue;
    // An unregistered target is a fault of the catalogue, reported whatever
    // this document holds.
    auto entry = walk.registry.get_entry(def->second.model);
    if (!entry) return std::move(entry).failure();
    if (!doc.is_object()) continue;
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
      doc[name] = def->second.type == "one" ? Json(nullptr) : Json::array();
      continue;
    }
    const auto& target = entry.value()->schema;
    // The related documents hold the parent's local value in their foreign
    // field; where the context may not read the local field, their own
    // functions must not be handed it.
    const std::string_view below =
        walk.ctx == nullptr ? std::string_view()
                            : rbac::hidden_join_field(walk.registry.policy(), schema, walk.ctx, def->second.localField,
                                                      def->second.foreignField, hidden);
    if (it->is_array()) {
      for (auto& element : *it) {
        if (auto st = process_related(element, selection, target, walk, below, depth + 1); !st) return st;
      }
    } else if (it->is_object()) {
      if (auto st = process_related(*it, selection, target, walk, below, depth + 1); !st) return st;
    }
  }
  return ok_status();
}

// Removes from `keep` what the context may not read, the owner rule decided
// against this document.
void prune_for_context(Keep& keep, const Json& doc, const std::vector<std::string>& fields,
                       const std::vector<DotGroup>& groups, const RelList& relations, const schema::Schema& schema,
                       const permission::NameSet& readable_relations, const Walk& walk) {
  const auto& bundle = walk.registry.policy();
  const auto& rules = bundle.roleRules;
  const auto* ctx = walk.ctx;
  const rbac::ReadableNames readable(bundle, schema, ctx);

  std::vector<std::string_view> names;  // selected names other than "_id", then the dotted heads
  for (const auto& f : fields) {
    if (f != "_id") names.push_back(f);
  }
  for (const auto& g : groups) names.push_back(g.head);

  for (auto name : names) {
    const bool field_hidden = schema.fields.find(name) != schema.fields.end() && !readable.field(name);
    const bool compute_hidden = is_compute(schema, name) && !readable.compute(name);
    if (field_hidden || compute_hidden) keep.erase(name);
  }
  if (readable_relations) {
    for (const auto& rel : relations) {
      if (!readable_relations->contains(rel.first)) keep.erase(rel.first);
    }
  }

  const auto check = permission::CreatorCheck::against_doc(doc);
  const auto passes = [&](const schema::RuleList& read) {
    return !read || permission::evaluate(rules, ctx, read, check);
  };
  for (auto name : names) {
    auto field = schema.fields.find(name);
    if (field != schema.fields.end() && keep.contains(name) && !passes(field->second.read)) keep.erase(name);
  }
  // The kept computed fields, found by name: a model may declare thousands.
  std::vector<std::string_view> hidden;
  for (std::string_view name : keep) {
    const schema::ComputeDef* def = schema.compute(name);
    if (def != nullptr && !passes(def->read)) hidden.push_back(name);
  }
  for (std::string_view name : hidden) keep.erase(name);
  for (const auto& rel : relations) {
    auto def = schema.relations.find(rel.first);
    if (def != schema.relations.end() && keep.contains(rel.first) && !passes(def->second.read)) keep.erase(rel.first);
  }
}

void prune_dot_subfields(Json& doc, const std::vector<DotGroup>& groups) {
  for (const auto& g : groups) {
    auto it = doc.find(g.head);
    if (it == doc.end() || !it->is_object()) continue;
    for (auto sub = it->begin(); sub != it->end();) {
      if (contains(g.rems, sub.key())) {
        ++sub;
      } else {
        sub = it->erase(sub);
      }
    }
  }
}

void keep_only(Json& doc, const Keep& keep) {
  for (auto it = doc.begin(); it != doc.end();) {
    if (keep.contains(it.key())) {
      ++it;
    } else {
      it = doc.erase(it);
    }
  }
}

Status process(Json& doc, std::vector<std::string>& fields, RelList& relations, const schema::Schema& schema,
               const Walk& walk, std::string_view hidden, std::size_t depth) {
  if (doc.is_null()) return ok_status();
  if (depth > kMaxProcessDepth) {
    return fail(fmt("结果文档处理的关系嵌套层级超限（最多 {} 层）", {std::to_string(kMaxProcessDepth)}));
  }
  if (stack::exhausted()) return stack::exhausted_failure();
  const auto cache = cache::ensure_cache(schema);
  pipeline::build::flatten_object_fields_impl(fields, relations, schema);

  // `fields` and `relations` keep their shape from here on, so views into
  // them stay valid for the whole call.
  std::vector<std::string_view> fill(fields.begin(), fields.end());
  // Looked up by name: a model may declare thousands of computed fields.
  Keep filled(fill.begin(), fill.end());
  for (const auto& entry : cache.sync_entries) {
    for (const auto& dep : entry.depends) {
      if (filled.insert(dep).second) fill.push_back(dep);
    }
  }
  const auto groups = dotted_groups(fields);

  if (doc.is_object()) {
    fill_defaults(doc, fill, groups, cache);
    fill_dotted_defaults(doc, fill, schema);
  }
  const fn_input::Reader reader{walk.registry, schema, walk.ctx, hidden};
  if (auto st = run_computes(doc, cache, walk.fns, &reader); !st) return st;

  const auto& rules = walk.registry.policy().roleRules;
  const auto readable_relations =
      walk.ctx != nullptr ? permission::get_readable_relations(rules, schema, walk.ctx) : permission::NameSet{};
  if (auto st = descend(doc, relations, schema, readable_relations, walk, hidden, depth); !st) return st;

  Keep keep(fields.begin(), fields.end());
  for (const auto& g : groups) keep.insert(g.head);
  for (const auto& rel : relations) keep.insert(rel.first);
  keep.insert("_id");
  if (walk.ctx != nullptr) prune_for_context(keep, doc, fields, groups, relations, schema, readable_relations, walk);

  if (!doc.is_object()) return ok_status();
  keep_only(doc, keep);
  prune_dot_subfields(doc, groups);
  return ok_status();
}

}  // namespace

void keep_readable_written(Json& doc, const schema::Schema& schema, const permission::Context* ctx,
                           const schema::registry::Registry& registry) {
  if (ctx == nullptr || ctx->internal || !doc.is_object()) return;
  if (!rbac::reads_model(registry.policy(), schema, ctx)) {
    keep_only(doc, Keep{"_id"});
    return;
  }
  // The document's own keys are its selection; the walk judges each name.
  std::vector<std::string> names;
  names.reserve(doc.size());
  for (const auto& item : doc.items()) names.push_back(item.key());
  Keep keep(names.begin(), names.end());
  const Walk walk{ctx, registry, nullptr};
  prune_for_context(keep, doc, names, {}, {}, schema, permission::NameSet{}, walk);
  keep_only(doc, keep);
}

Status process_node(Json& doc, std::vector<std::string>& fields, pipeline::ast::RelList& relations,
                    const schema::Schema& schema, const permission::Context* ctx,
                    const schema::registry::Registry& registry, FnRegistry* fns) {
  return process(doc, fields, relations, schema, Walk{ctx, registry, fns}, {}, 0);
}

}  // namespace orvane::computes::run::sync
