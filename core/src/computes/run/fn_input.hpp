// What a host function is handed of a document for a context: the members
// the context may read, the others set aside for the length of the calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "computes/cache.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes::run::fn_input {

// The context a document of `schema` runs its host functions for. `hidden`
// is a join field the document must not show: it came through a relation
// whose local field the context may not read, so it holds that hidden value
// (rbac::hidden_join_field).
struct Reader {
  const schema::registry::Registry& registry;
  const schema::Schema& schema;
  const permission::Context* ctx;
  std::string_view hidden;

  // Whether anything may be hidden from this reader at all: not without a
  // context, not for an internal one.
  bool narrows() const { return ctx != nullptr && !ctx->internal; }
};

// Related documents are judged one relation level deeper each; below this a
// relation's documents are set aside whole rather than judged.
inline constexpr std::size_t kMaxHiddenDepth = 64;

// The members of a document (and of the related documents it holds) that
// the context may not read, taken out of their objects and put back, in
// place, when the set-aside goes: the host functions called meanwhile see
// the rest. A member a function wrote meanwhile under the same name stays.
// Nothing is copied: members move out and back as map nodes.
class SetAside {
 public:
  // Judges `doc`, a document of the reader's model: "_id"; a declared
  // field, computed field or relation its rules and the RBAC grants let the
  // context read ("creator" decided against the document it stands in),
  // each related document judged in turn by its own model; any other
  // member only for a context that may read the whole model; never the
  // hidden join field. Nothing for a reader that does not narrow.
  SetAside(Json& doc, const Reader& reader);
  ~SetAside();
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

  // Takes `key` out of `doc` too (a value a function just wrote that the
  // context may not read); nothing when it is not there.
  void add(Json& doc, std::string_view key);

  // Whether every related document was judged: false when the thread's
  // stack ran short on the way, and the caller fails rather than hand a
  // function what was not judged.
  bool complete() const { return complete_; }

 private:
  struct Taken {
    Json::object_t* object;
    Json::object_t::node_type node;
  };
  void judge(Json& doc, const schema::Schema& schema, std::string_view hidden, std::size_t depth);

  const Reader& reader_;
  std::vector<Taken> taken_;
  bool complete_ = true;
};

// For each entry, whether the context may read its computed field on `doc`:
// the field's read rule ("creator" decided against the document) and the
// RBAC grants. Decided on the document as it stands, before anything is set
// aside; every entry is shown to a reader that does not narrow.
std::vector<bool> shown_computes(const Json& doc, const std::vector<ComputeEntry>& entries, const Reader& reader);

}  // namespace orvane::computes::run::fn_input
