// The members of a document a host function may not see for a context, set
// aside while it runs.
#include "computes/run/fn_input.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "rbac.hpp"
#include "stack.hpp"

namespace orvane::computes::run::fn_input {

namespace {

// One document's read decisions: the rules, with "creator" decided against
// it, and the grants, judged name by name.
class Judge {
 public:
  Judge(const Json& doc, const schema::Schema& schema, const Reader& reader)
      : policy_(reader.registry.policy()),
        ctx_(reader.ctx),
        schema_(schema),
        readable_(policy_, schema, reader.ctx),
        check_(permission::CreatorCheck::against_doc(doc)) {}

  bool passes(const schema::RuleList& read) const {
    return !read || permission::evaluate(policy_.roleRules, ctx_, read, check_);
  }
  bool field(const std::string& name, const schema::FieldDef& def) const {
    return readable_.field(name) && passes(def.read);
  }
  bool compute(std::string_view name) const {
    const schema::ComputeDef* def = schema_.compute(name);
    return def != nullptr && readable_.compute(name) && passes(def->read);
  }
  // Whether a member the model does not declare may show: only to a context
  // that reads the whole model, which sees whatever a document holds.
  bool undeclared() {
    if (!whole_) whole_ = readable_.every_member();
    return *whole_;
  }

 private:
  const schema::registry::PolicyBundle& policy_;
  const permission::Context* ctx_;
  const schema::Schema& schema_;
  const rbac::ReadableNames readable_;
  const permission::CreatorCheck check_;
  std::optional<bool> whole_;
};

}  // namespace

SetAside::SetAside(Json& doc, const Reader& reader) : reader_(reader) {
  if (reader.narrows()) judge(doc, reader.schema, reader.hidden, 0);
}

SetAside::~SetAside() {
  // Back in the reverse order: a related document's members return before
  // the relation holding it, whatever was taken first.
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) it->object->insert(std::move(it->node));
}

void SetAside::add(Json& doc, std::string_view key) {
  if (!doc.is_object()) return;
  auto& members = doc.get_ref<Json::object_t&>();
  auto it = members.find(key);
  if (it != members.end()) taken_.push_back({&members, members.extract(it)});
}

void SetAside::judge(Json& doc, const schema::Schema& schema, std::string_view hidden, std::size_t depth) {
  if (!doc.is_object() || !complete_) return;
  if (stack::exhausted()) {
    complete_ = false;
    return;
  }
  const auto& policy = reader_.registry.policy();
  const permission::Context* ctx = reader_.ctx;
  Judge rules(doc, schema, reader_);
  auto& members = doc.get_ref<Json::object_t&>();
  // Every decision is taken on the document whole ("creator" reads its
  // owner, which may itself be set aside) before anything is taken out.
  std::vector<Json::object_t::iterator> out;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string& key = it->first;
    if (!hidden.empty() && rbac::reaches_hidden_join(schema, key, hidden)) {
      out.push_back(it);
      continue;
    }
    if (key == "_id") continue;
    if (auto field = schema.fields.find(key); field != schema.fields.end()) {
      if (!rules.field(key, field->second)) out.push_back(it);
      continue;
    }
    if (schema.compute(key) != nullptr) {
      if (!rules.compute(key)) out.push_back(it);
      continue;
    }
    auto rel = schema.relations.find(key);
    if (rel == schema.relations.end()) {
      if (!rules.undeclared()) out.push_back(it);
      continue;
    }
    const schema::RelationDef& def = rel->second;
    auto target = reader_.registry.get_entry(def.model);
    const bool shown = depth + 1 < kMaxHiddenDepth && target &&
                       permission::is_relation_readable(policy.roleRules, schema, ctx, key) &&
                       rules.passes(def.read) && rbac::reads_model(policy, target.value()->schema, ctx);
    if (!shown) {
      out.push_back(it);
      continue;
    }
    const schema::Schema& next = target.value()->schema;
    const std::string_view below =
        rbac::hidden_join_field(policy, schema, ctx, def.localField, def.foreignField, hidden);
    if (it->second.is_array()) {
      for (Json& related : it->second) judge(related, next, below, depth + 1);
    } else {
      judge(it->second, next, below, depth + 1);
    }
  }
  for (auto it : out) taken_.push_back({&members, members.extract(it)});
}

std::vector<bool> shown_computes(const Json& doc, const std::vector<ComputeEntry>& entries, const Reader& reader) {
  std::vector<bool> shown(entries.size(), true);
  if (!reader.narrows()) return shown;
  const Judge rules(doc, reader.schema, reader);
  for (std::size_t i = 0; i < entries.size(); ++i) shown[i] = rules.compute(entries[i].name);
  return shown;
}

}  // namespace orvane::computes::run::fn_input
