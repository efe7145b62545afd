// Result finishing.
#include "command/finalize.hpp"

#include <utility>

#include "computes/inject.hpp"
#include "computes/run/async_.hpp"
#include "computes/run/sync.hpp"
#include "pipeline/ast.hpp"

namespace orvane::command::finalize {

// A null description returns no references and leaves the items alone. A non-object description,
// or an object without "ast", fails with kMissingAst before any item is touched. The AST's model
// picks the schema every item is processed against.
Result<std::vector<std::string>> prepare_query(const Json& postprocess, Json::array_t& items,
                                               const schema::registry::Registry& registry, computes::FnRegistry* fns,
                                               const permission::Context* ctx) {
  if (postprocess.is_null()) return std::vector<std::string>{};
  const Json* ast_value = postprocess.is_object() ? member(postprocess, "ast") : nullptr;
  if (ast_value == nullptr) return fail(std::string(kMissingAst));
  auto ast = pipeline::ast::Ast::from_value(*ast_value);
  if (!ast) return std::move(ast).failure();
  auto entry = registry.get_entry(ast->model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  for (Json& item : items) {
    // process_node flattens the selection on the first item; later items
    // meet the flattened form, which flattening leaves as it is.
    if (auto s = computes::run::sync::process_node(item, ast->fields, ast->relations, schema, ctx, registry, fns);
        !s) {
      return std::move(s).failure();
    }
  }
  std::vector<std::string> refs;
  // The references depend only on the registry, the schema and the context, not on the items. An
  // empty items array still returns every asynchronous function the context may read on the model.
  for (auto& entry_fn : computes::run::async_::select_async_fns(registry, schema, ctx)) {
    refs.push_back(std::move(entry_fn.fn_ref));
  }
  return refs;
}

void strip_query(const Json& postprocess, Json::array_t& items) {
  const Json* inject = postprocess.is_object() ? member(postprocess, "inject") : nullptr;
  // A non-object description, a missing "inject" or a null one leaves the items exactly as they
  // are.
  if (inject == nullptr || inject->is_null()) return;
  computes::inject::strip_dep_injected(items, computes::inject::InjectInfo::from_value(*inject));
}

}  // namespace orvane::command::finalize
