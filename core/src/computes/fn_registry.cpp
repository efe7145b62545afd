// The input a registry that keeps no form of its own hands its functions:
// the document itself.
#include "computes/fn_registry.hpp"

namespace orvane::computes {

namespace {

class DocumentInput final : public FnInput {
 public:
  DocumentInput(FnRegistry& fns, const Json& doc) : fns_(fns), doc_(doc) {}
  Result<Json> call(std::string_view fn_ref) override { return fns_.call_sync(fn_ref, doc_); }
  // The document is read as it stands at each call.
  Status set(std::string_view, const Json&) override { return ok_status(); }
  Status erase(std::string_view) override { return ok_status(); }

 private:
  FnRegistry& fns_;
  const Json& doc_;
};

}  // namespace

std::unique_ptr<FnInput> FnRegistry::input_of(const Json& doc) { return std::make_unique<DocumentInput>(*this, doc); }

}  // namespace orvane::computes
