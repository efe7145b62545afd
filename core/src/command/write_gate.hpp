// The write gate: the stateless write-permission check that inserts, upserts,
// bulk updates, trigger commands and nested mutations pass before they build
// a command.
#pragma once

#include <string_view>

#include "error.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::write {

// Refusal texts the write planners hand to the gate.
inline constexpr std::string_view kWriteDenied = "ERR_PERMISSION:无写入权限";
inline constexpr std::string_view kBulkWriteDenied = "ERR_PERMISSION:无批量写入权限";
inline constexpr std::string_view kRemoveDenied = "ERR_PERMISSION:无删除权限";

// The model's write rule (deny-write roles, a present empty rule, the rule
// with "creator" assumed to pass) refused with `refusal`, then the RBAC
// action, refused with the RBAC message. Without a context both pass.
Status write_gate(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context* ctx, permission::WriteAction action, std::string_view refusal);

// Whether the model's read or write rule holds the entry "creator".
bool has_creator_permission(const schema::Schema& schema);

}  // namespace orvane::command::write
