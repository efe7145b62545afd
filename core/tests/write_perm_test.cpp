// The decision of single-document updates and removals: write rule,
// "creator" entry, RBAC row restriction and trigger before-values against
// the three probe states.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "command/write_gate.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;
using permission::Context;
using schema::registry::Registry;
using write::ProbeState;
using write::WriteCheck;

using ::orvane::test::J;

// Four models covering the write-rule shapes: Note admits only "creator", Team admits "admin" or
// "creator", Shut has a present but empty rule, and Open has no write rule at all, so only RBAC
// and before-values decide for it.
const char* const kPermModels[] = {
    R"({"name": "Note", "idPrefix": "n", "write": ["creator"], "fields": {"title": "string", "createdBy": "string"}})",
    R"({"name": "Team", "idPrefix": "t", "write": ["admin", "creator"], "fields": {"createdBy": "string"}})",
    R"({"name": "Shut", "idPrefix": "s", "write": []})",
    R"({"name": "Open", "idPrefix": "o", "fields": {"total": "number", "owner": "string"}})",
};

// Clerks write Open only on their own rows of one owner group (`owner` is
// declared, `region` is not and must never be projected), and only read Note.
constexpr const char* kPermRbac = R"({"grants": [
    {"role": "clerk", "model": "Open", "actions": ["read", "update"], "ownerOnly": true,
     "condition": {"owner": "g1", "region": "n"}},
    {"role": "clerk", "model": "Note", "actions": ["read"]},
    {"role": "boss", "model": "Open", "actions": ["read", "update"]}]})";

// Which of the three probe states a case hands to check_write_perm; Found pairs with the case's
// doc.
enum class Probe { NotProbed, NotFound, Found };

struct PermCase {
  std::string name;
  const char* model;
  const char* ctx;        // nullptr: no context
  // JSON text of the update's condition, parsed as is, so "null" gives a JSON null.
  const char* condition;
  // Fields that trigger before-values need; only declared ones reach the projection, so "ghost" in
  // SystemBeforeProbes is dropped while "total" is kept.
  std::vector<std::string> before;
  Probe probe;
  const char* doc;        // the found document
  // The decision expected; for Allowed the expected field is not read and the cases leave it null.
  WriteCheck::Kind kind;
  const char* expected;   // the refusal, or the probe's projection
  // The probe's filter: the rows the context may write ahead of the
  // condition; nullptr for the condition alone.
  const char* probe_filter = nullptr;
};
void PrintTo(const PermCase& c, std::ostream* os) { *os << c.name; }

class CheckWritePerm : public testing::TestWithParam<PermCase> {};

TEST_P(CheckWritePerm, DecidesByRuleRestrictionAndProbe) {
  const auto& c = GetParam();
  Registry r;
  for (const char* def : kPermModels) ASSERT_TRUE(r.register_(J(def)).ok());
  // The viewer role is refused writing before anything else, even for an internal context.
  r.set_deny_write_roles({"viewer"});
  Json policy = J(kPermRbac);
  // The grants in kPermRbac are attached through a pointer; a rejected policy ends the case.
  ASSERT_TRUE(r.set_rbac(&policy).ok());
  std::optional<Context> ctx;
  // Without ctx text a null context pointer is passed, the path the System cases exercise.
  if (c.ctx != nullptr) ctx = permission::context_from_value(J(c.ctx));
  // Found parses the case's doc, so every Found case must give one.
  ProbeState probe = c.probe == Probe::NotProbed  ? ProbeState::not_probed()
                     : c.probe == Probe::NotFound ? ProbeState::not_found()
                                                  : ProbeState::found(J(c.doc));
  const Json condition = J(c.condition);
  // REFUSED is the text used for write-rule, creator and probe refusals; RBAC refusals carry their
  // own ERR_PERMISSION text. Every case checks an update.
  WriteCheck check = write::check_write_perm(r, *r.get(c.model).value(), ctx ? &*ctx : nullptr, condition, "REFUSED",
                                             probe, permission::WriteAction::Update, c.before);
  // A mismatched kind prints the refusal to show why.
  ASSERT_EQ(check.kind, c.kind) << check.refusal;
  if (c.kind == WriteCheck::Kind::Denied) {
    EXPECT_EQ(check.refusal, c.expected);
  }
  if (c.kind == WriteCheck::Kind::Probe) {
    EXPECT_EQ(check.probe["kind"], "findOne");
    // The probe filter is the condition itself unless the case names the restricted filter, which
    // wraps the context's allowed rows and the condition in $and.
    EXPECT_EQ(check.probe["filter"], c.probe_filter != nullptr ? J(c.probe_filter) : condition);
    EXPECT_EQ(check.probe["projection"], J(c.expected));
  }
}

using K = WriteCheck::Kind;
// Stored documents for the creator and before-value cases: kOwn is created and owned by u1, kOther
// by u2. A failing rule with "creator" among its roles probes createdBy against the user and
// decides on the found row; a role the rule names admits at once (RoleBeforeCreator), and a null
// condition is refused without a probe.
constexpr const char* kOwn = R"({"_id": "a", "createdBy": "u1", "owner": "u1"})";
constexpr const char* kOther = R"({"_id": "a", "createdBy": "u2", "owner": "u2"})";
// Refusal when a found row lies outside the clerk's ownerOnly and condition restriction.
constexpr const char* kRowDenied = "ERR_PERMISSION:RBAC:角色对 [Open] 的 [update] 限于本人/条件内文档";

// For the clerk, the probe filter nests the row restriction (createdBy equal to the user, then the
// grant's condition) ahead of the update's condition, and the projection adds createdBy and owner
// but never region. A found row must satisfy all of it: u2's row in g1 is refused with kRowDenied.
// A null condition is refused for a restricted context but allowed for the unrestricted boss when
// no before-values are asked. A missing row for before-values passes without a context but refuses
// boss.
INSTANTIATE_TEST_SUITE_P(
    Decisions, CheckWritePerm,
    testing::Values(
        // No context: only trigger before-values need the stored document.
        PermCase{"SystemNoBefore", "Note", nullptr, R"({"_id": "a"})", {}, Probe::NotProbed, nullptr, K::Allowed, nullptr},
        PermCase{"SystemBeforeProbes", "Open", nullptr, R"({"_id": "a"})", {"total", "ghost"}, Probe::NotProbed, nullptr,
                 K::Probe, R"({"_id": 1, "total": 1})"},
        PermCase{"SystemBeforeNotFound", "Open", nullptr, R"({"_id": "a"})", {"total"}, Probe::NotFound, nullptr,
                 K::Allowed, nullptr},
        // Refusals before any probe.
        PermCase{"DenyWriteRoleEvenInternal", "Open", R"({"internal": true, "role": "viewer"})", R"({"_id": "a"})", {},
                 Probe::NotProbed, nullptr, K::Denied, "REFUSED"},
        PermCase{"PresentEmptyRule", "Shut", R"({"role": "admin"})", R"({"_id": "a"})", {}, Probe::NotProbed, nullptr,
                 K::Denied, "REFUSED"},
        PermCase{"RbacActionMissing", "Note", R"({"role": "clerk", "userId": "u1"})", R"({"_id": "a"})", {},
                 Probe::NotProbed, nullptr, K::Denied, "ERR_PERMISSION:RBAC:角色对 [Note] 无 [update] 权限"},
        // Rule passes, row restricted.
        PermCase{"RestrictedProbes", "Open", R"({"role": "clerk", "userId": "u1"})", R"({"_id": "a"})", {"total"},
                 Probe::NotProbed, nullptr, K::Probe, R"({"_id": 1, "createdBy": 1, "owner": 1, "total": 1})",
                 R"({"$and": [{"$and": [{"createdBy": "u1"}, {"owner": "g1", "region": "n"}]}, {"_id": "a"}]})"},
        PermCase{"RestrictedNotFound", "Open", R"({"role": "clerk", "userId": "u1"})", R"({"_id": "a"})", {},
                 Probe::NotFound, nullptr, K::Denied, "REFUSED"},
        PermCase{"RestrictedFoundOther", "Open", R"({"role": "clerk", "userId": "u1"})", R"({"_id": "a"})", {},
                 Probe::Found, R"({"_id": "a", "createdBy": "u2", "owner": "g1", "region": "n"})", K::Denied, kRowDenied},
        PermCase{"RestrictedFoundOwn", "Open", R"({"role": "clerk", "userId": "u1"})", R"({"_id": "a"})", {},
                 Probe::Found, R"({"_id": "a", "createdBy": "u1", "owner": "g1", "region": "n"})", K::Allowed, nullptr},
        PermCase{"RestrictedConditionNotTruthy", "Open", R"({"role": "clerk", "userId": "u1"})", "null", {},
                 Probe::Found, R"({"_id": "a", "owner": "u1", "region": "n"})", K::Denied, "REFUSED"},
        // Rule passes, unrestricted.
        PermCase{"UnrestrictedNoBefore", "Open", R"({"role": "boss"})", "null", {}, Probe::NotFound, nullptr,
                 K::Allowed, nullptr},
        PermCase{"UnrestrictedBeforeProbes", "Open", R"({"role": "boss"})", R"({"_id": "a"})", {"total"},
                 Probe::NotProbed, nullptr, K::Probe, R"({"_id": 1, "total": 1})"},
        PermCase{"UnrestrictedBeforeNotFound", "Open", R"({"role": "boss"})", R"({"_id": "a"})", {"total"},
                 Probe::NotFound, nullptr, K::Denied, "REFUSED"},
        PermCase{"UnrestrictedBeforeFound", "Open", R"({"role": "boss"})", R"({"_id": "a"})", {"total"}, Probe::Found,
                 kOther, K::Allowed, nullptr},
        // Rule fails; "creator" decides against the stored document.
        PermCase{"CreatorProbes", "Note", R"({"userId": "u1"})", R"({"_id": "a"})", {}, Probe::NotProbed, nullptr,
                 K::Probe, R"({"_id": 1, "createdBy": 1})", R"({"$and": [{"createdBy": "u1"}, {"_id": "a"}]})"},
        PermCase{"CreatorFoundOwn", "Note", R"({"userId": "u1"})", R"({"_id": "a"})", {}, Probe::Found, kOwn,
                 K::Allowed, nullptr},
        PermCase{"CreatorFoundOther", "Note", R"({"userId": "u1"})", R"({"_id": "a"})", {}, Probe::Found, kOther,
                 K::Denied, "REFUSED"},
        PermCase{"CreatorNotFound", "Note", R"({"userId": "u1"})", R"({"_id": "a"})", {}, Probe::NotFound, nullptr,
                 K::Denied, "REFUSED"},
        PermCase{"CreatorConditionNull", "Note", R"({"userId": "u1"})", "null", {}, Probe::NotProbed, nullptr,
                 K::Denied, "REFUSED"},
        PermCase{"RoleBeforeCreator", "Team", R"({"role": "admin", "userId": "u9"})", R"({"_id": "a"})", {},
                 Probe::NotProbed, nullptr, K::Allowed, nullptr},
        PermCase{"CreatorOnlyInMixedRule", "Team", R"({"role": "user", "userId": "u1"})", R"({"_id": "a"})", {},
                 Probe::NotProbed, nullptr, K::Probe, R"({"_id": 1, "createdBy": 1})",
                 R"({"$and": [{"createdBy": "u1"}, {"_id": "a"}]})"}),
    case_name<PermCase>);

// has_creator_permission looks at both rules: "creator" in a read rule counts, while a write rule
// naming only admin does not.
TEST(HasCreatorPermission, ReadOrWriteRule) {
  Registry r;
  ASSERT_TRUE(r.register_(J(R"({"name": "R", "idPrefix": "r", "read": ["creator"]})")).ok());
  ASSERT_TRUE(r.register_(J(R"({"name": "W", "idPrefix": "w", "write": ["admin"]})")).ok());
  EXPECT_TRUE(write::has_creator_permission(*r.get("R").value()));
  EXPECT_FALSE(write::has_creator_permission(*r.get("W").value()));
}

}  // namespace
}  // namespace orvane::command
