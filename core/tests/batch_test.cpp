// Batch classification, location conflicts, and batch registration with its
// archive twins, replicas, meta-policy gate and all-or-nothing commit.
#include "schema/registry/batch.hpp"

#include "permission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "case_name.hpp"
#include "location_of.hpp"

namespace orvane::schema::registry {
namespace {

using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;

using ::orvane::test::case_name;

using ::orvane::test::at;

// Parses the JSON text into a LocatedItem at the given location, which is at("default") unless one
// is passed. Texts such as "7", "null" or "[1]" are valid JSON but not objects, so they reach
// classification and fail there.
LocatedItem placed_item(const char* definition, Location loc = at("default")) {
  return LocatedItem{Json::parse(definition), std::move(loc)};
}

// Keeps only each location's source, in order and with duplicates, so tests can check both the
// order in which locations were appended and how often each one appears.
std::vector<std::string> sources_of(const std::vector<Location>& locations) {
  std::vector<std::string> out;
  for (const auto& loc : locations) out.push_back(loc.source);
  return out;
}

// Uses EXPECT rather than ASSERT, so a missing entry is recorded with the registry's error text
// before the value is dereferenced.
const Entry& entry_of(const Registry& r, std::string_view name) {
  auto e = r.get_entry(name);
  EXPECT_TRUE(e.ok()) << e.error();
  return *e.value();
}

// ---------------------------------------------------------------- classify

TEST(BatchClassify, GroupsNamesInFirstAppearanceOrder) {
  // An empty batch is not an error: it classifies to a BatchClass with no names.
  auto empty = classify_batch({});
  ASSERT_TRUE(std::holds_alternative<BatchClass>(empty));
  EXPECT_TRUE(std::get<BatchClass>(empty).names.empty());

  // A appears three times. Items 0 and 3 are replicas (true and 1 are truthy), and item 2 is its
  // only primary, at location "a". Names keep first-appearance order, so A comes before B even
  // though A's first item is a replica.
  auto r = classify_batch({placed_item(R"({"name": "A", "replica": true})", at("b")),
                           placed_item(R"({"name": "B"})"),
                           placed_item(R"({"name": "A", "collection": "as"})", at("a")),
                           placed_item(R"({"name": "A", "replica": 1})", at("c"))});
  ASSERT_TRUE(std::holds_alternative<BatchClass>(r));
  const auto& c = std::get<BatchClass>(r);
  EXPECT_EQ(c.names, (Strings{"A", "B"}));
  ASSERT_EQ(c.primaries.count("A"), 1u);
  EXPECT_EQ(c.primaries.at("A").collection, "as");
  EXPECT_EQ(c.primaries.at("A").location.source, "a");
  // B gives no collection, so its collection falls back to its name.
  EXPECT_EQ(c.primaries.at("B").collection, "B");
  ASSERT_EQ(c.replicas.count("A"), 1u);
  // A primary's position is its item index in the batch. A replica is kept as a list of item
  // indexes, here 0 and 3.
  EXPECT_EQ(c.primaries.at("A").position, 2u);
  EXPECT_EQ(c.replicas.at("A"), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(c.replicas.count("B"), 0u);
}

// One single-item case. replica says whether the item should classify as a replica. collection is
// checked only when the item is a primary.
struct KindCase {
  std::string name;
  std::string definition;
  bool replica;
  std::string collection;  // for primaries
};

class BatchClassifyKind : public testing::TestWithParam<KindCase> {};

// "replica" is judged by JSON truthiness: a non-empty string, a non-zero number and even an empty
// array count as true. 0, "" and false do not. A collection is taken only from a non-empty string;
// an empty string or a number falls back to the name "A".
TEST_P(BatchClassifyKind, ReplicaByTruthinessCollectionByNonEmptyText) {
  const auto& c = GetParam();
  auto r = classify_batch({placed_item(c.definition.c_str())});
  ASSERT_TRUE(std::holds_alternative<BatchClass>(r));
  const auto& batch = std::get<BatchClass>(r);
  EXPECT_EQ(batch.replicas.count("A"), c.replica ? 1u : 0u);
  EXPECT_EQ(batch.primaries.count("A"), c.replica ? 0u : 1u);
  if (!c.replica) {
    EXPECT_EQ(batch.primaries.at("A").collection, c.collection);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchClassifyKind,
    testing::Values(KindCase{"ReplicaString", R"({"name": "A", "replica": "yes"})", true, ""},
                    KindCase{"ReplicaOne", R"({"name": "A", "replica": 1})", true, ""},
                    KindCase{"ReplicaEmptyArray", R"({"name": "A", "replica": []})", true, ""},
                    KindCase{"ReplicaZero", R"({"name": "A", "replica": 0})", false, "A"},
                    KindCase{"ReplicaEmptyString", R"({"name": "A", "replica": ""})", false, "A"},
                    KindCase{"ReplicaFalse", R"({"name": "A", "replica": false})", false, "A"},
                    KindCase{"CollectionEmpty", R"({"name": "A", "collection": ""})", false, "A"},
                    KindCase{"CollectionNumber", R"({"name": "A", "collection": 7})", false, "A"},
                    KindCase{"CollectionText", R"({"name": "A", "collection": "as"})", false, "as"}),
    case_name<KindCase>);

// Reduces a classification result to "<ok>", the text of a Message error, or "<other error>" for
// any other error kind, such as a duplicate primary.
TEST(BatchClassify, FirstFaultyItemEndsTheWalk) {
  auto message_of = [](const std::vector<LocatedItem>& items) -> std::string {
    auto r = classify_batch(items);
    if (!std::holds_alternative<BatchError>(r)) return "<ok>";
    const auto* m = std::get_if<BatchError::Message>(&std::get<BatchError>(r).detail);
    return m ? m->text : "<other error>";
  };
  // "[1]" fails first, so the missing name of the following "{}" is never reported.
  EXPECT_EQ(message_of({placed_item("[1]"), placed_item("{}")}), "schema 定义必须是对象");
  // A missing name, a null name and a numeric name all produce the same missing-name message.
  EXPECT_EQ(message_of({placed_item(R"({"name": "A"})"), placed_item(R"({"title": "B"})")}), "schema 缺少 name");
  EXPECT_EQ(message_of({placed_item(R"({"name": null})")}), "schema 缺少 name");
  EXPECT_EQ(message_of({placed_item(R"({"name": 3})")}), "schema 缺少 name");
  // An empty string is accepted as a name.
  EXPECT_EQ(message_of({placed_item(R"({"name": ""})")}), "<ok>");
  // The two primaries named A are reported as a duplicate at item 1, before the non-object "7" at
  // item 2 is inspected.
  EXPECT_EQ(message_of({placed_item(R"({"name": "A"})"), placed_item(R"({"name": "A"})"), placed_item("7")}), "<other error>");

  // The primaries of A sit at items 0 and 3; the replica at item 2 does not count. The duplicate
  // is found at item 3, before "null" at item 4 or the third primary at item 5 is reached, so the
  // reported positions are {0, 3}.
  auto dup = classify_batch({placed_item(R"({"name": "A"})"), placed_item(R"({"name": "B"})", at("b")),
                             placed_item(R"({"name": "A", "replica": true})", at("c")), placed_item(R"({"name": "A"})", at("d")),
                             placed_item("null"), placed_item(R"({"name": "A"})", at("e"))});
  ASSERT_TRUE(std::holds_alternative<BatchError>(dup));
  const auto* d = std::get_if<BatchError::DuplicatePrimary>(&std::get<BatchError>(dup).detail);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "A");
  EXPECT_EQ(d->positions, (std::array<std::size_t, 2>{0, 3}));
}

// ---------------------------------------------------------------- conflicts

struct ConflictCase {
  std::string name;
  std::vector<LocatedItem> items;
  std::optional<LocationConflict> conflict;
};

class BatchClassifyConflict : public testing::TestWithParam<ConflictCase> {};

// Only a Conflict error detail is accepted here. Any other error kind fails the test at the
// ASSERT_NE.
TEST_P(BatchClassifyConflict, FindsTheFirstContestedKey) {
  const auto& c = GetParam();
  auto r = classify_batch(c.items);
  if (!c.conflict) {
    ASSERT_TRUE(std::holds_alternative<BatchClass>(r));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<BatchError>(r));
  const auto* got = std::get_if<BatchError::Conflict>(&std::get<BatchError>(r).detail);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->conflict, *c.conflict);
}

// The key compares source, database, schema and the collection's table form. Role and priority are
// not part of it, and a missing database or schema differs from an empty one. A twin's claims
// count in the same way as a model's.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchClassifyConflict,
    testing::Values(
        ConflictCase{"TwoNamesOneCollection",
                     {placed_item(R"({"name": "A", "collection": "c"})"), placed_item(R"({"name": "B", "collection": "c"})")},
                     LocationConflict{"c", "A", "B", "default", std::nullopt, std::nullopt, "c", "c"}},
        // The claim order follows names, so A owns the key although B's item comes first.
        ConflictCase{"OwnerIsTheFirstName",
                     {placed_item(R"({"name": "A", "replica": true})", at("s", "d")),
                      placed_item(R"({"name": "B", "collection": "A"})", at("s", "d")),
                      placed_item(R"({"name": "A", "collection": "elsewhere"})", at("t"))},
                     LocationConflict{"A", "A", "B", "s", "d", std::nullopt, "A", "a"}},
        ConflictCase{"PrimaryAndReplicaOfOneName",
                     {placed_item(R"({"name": "A"})", at("s")), placed_item(R"({"name": "A", "replica": true})", at("s"))},
                     std::nullopt},
        ConflictCase{"AbsentDatabaseIsNotEmpty",
                     {placed_item(R"({"name": "A", "collection": "c"})", at("s")),
                      placed_item(R"({"name": "B", "collection": "c"})", at("s", ""))},
                     std::nullopt},
        ConflictCase{"AbsentSchemaIsNotEmpty",
                     {placed_item(R"({"name": "A", "collection": "c"})", at("s", "d", "")),
                      placed_item(R"({"name": "B", "collection": "c"})", at("s", "d"))},
                     std::nullopt},
        // SQL names both collections' table alike: one model would read the
        // other's rows.
        ConflictCase{"CollectionsOfOneTable",
                     {placed_item(R"({"name": "A", "collection": "adminNotes"})"),
                      placed_item(R"({"name": "B", "collection": "admin_notes"})")},
                     LocationConflict{"admin_notes", "A", "B", "default", std::nullopt, std::nullopt, "adminNotes",
                                      "admin_notes"}},
        ConflictCase{"NamesDifferingInCase",
                     {placed_item(R"({"name": "Post"})"), placed_item(R"({"name": "post"})")},
                     LocationConflict{"post", "Post", "post", "default", std::nullopt, std::nullopt, "Post", "post"}},
        // A's removals archive into "a_deleted", which B holds.
        ConflictCase{"ArchiveTwinMeetsAModel",
                     {placed_item(R"({"name": "A", "collection": "a"})"), placed_item(R"({"name": "B", "collection": "a_deleted"})")},
                     LocationConflict{"a_deleted", "ADeleted", "B", "default", std::nullopt, std::nullopt, "a_deleted",
                                      "a_deleted"}},
        ConflictCase{"AnArchiveHasNoTwin",
                     {placed_item(R"({"name": "A", "collection": "a", "_isArchive": true})"),
                      placed_item(R"({"name": "B", "collection": "a_deleted"})")},
                     std::nullopt},
        ConflictCase{"SameSchemaDifferentSource",
                     {placed_item(R"({"name": "A", "collection": "c"})", at("s", "d", "x")),
                      placed_item(R"({"name": "B", "collection": "c"})", at("t", "d", "x"))},
                     std::nullopt},
        ConflictCase{"FullKeyWithSchema",
                     {placed_item(R"({"name": "A", "collection": "c"})", at("s", "d", "x")),
                      placed_item(R"({"name": "B", "collection": "c"})", at("s", "d", "x"))},
                     LocationConflict{"c", "A", "B", "s", "d", "x", "c", "c"}}),
    case_name<ConflictCase>);

// A's two claims share a location but differ in role and priority. They do not clash, because they
// come from one name. B's claim on the same key is the first contested one, so A is the owner.
// Each claim points at a Location, which must outlive the call.
TEST(BatchConflict, RoleAndPriorityAreNotPartOfTheKey) {
  Location primary = at("s");
  primary.role = Role::Primary;
  primary.priority = 1;
  Location cache = at("s");
  cache.role = Role::Cache;
  std::vector<LocationClaim> claims{{"A", "c", "c", &primary}, {"A", "c", "c", &cache}, {"B", "c", "c", &cache}};
  auto c = detect_location_conflict(claims);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->owner, "A");
  EXPECT_EQ(c->claimant, "B");
  // No claims means no conflict.
  EXPECT_FALSE(detect_location_conflict({}).has_value());
}

// ---------------------------------------------------------------- register

TEST(BatchRegister, APrimaryGetsItsArchiveTwin) {
  // The primary declares an autoincrement id, an id prefix, a relation, an index and a read rule,
  // so the twin checks below can see which of these are carried over and which are dropped.
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({
      "name": "Post", "idPrefix": "po_",
      "fields": {"_id": {"type": "string", "strategy": "autoincrement"}, "title": "string"},
      "relations": {"tags": {"model": "Tag"}},
      "indexes": [{"key": {"title": 1}}],
      "read": ["admin"]})"))
                  .ok());
  // A single registration adds two names: the model and its archive twin, named with "Deleted"
  // appended.
  EXPECT_EQ(r.list(), (Strings{"Post", "PostDeleted"}));

  const Entry& post = entry_of(r, "Post");
  EXPECT_EQ(post.schema.collection, "Post");
  EXPECT_EQ(post.schema.idPrefix, "po_");
  EXPECT_TRUE(post.schema.id_is_autoincrement());
  // register_ places the model at at("default").
  EXPECT_EQ(post.locations, std::vector<Location>{at("default")});

  // The twin appends "_deleted" to the primary's collection and clears the id prefix. It keeps the
  // id type but drops the autoincrement strategy, adds a numeric deletedAt, and keeps the other
  // fields, the read rule, the absent write rule, the indexes and the locations. It drops the
  // relations.
  const Entry& twin = entry_of(r, "PostDeleted");
  EXPECT_EQ(twin.schema.name, "PostDeleted");
  EXPECT_EQ(twin.schema.collection, "Post_deleted");
  EXPECT_EQ(twin.schema.idPrefix, "");
  EXPECT_FALSE(twin.schema.id_is_autoincrement());
  EXPECT_EQ(twin.schema.fields.at("_id").type, "string");
  EXPECT_EQ(twin.schema.fields.at("deletedAt").type, "number");
  EXPECT_EQ(twin.schema.fields.count("title"), 1u);
  EXPECT_TRUE(twin.schema.relations.empty());
  EXPECT_EQ(twin.schema.read, post.schema.read);
  EXPECT_FALSE(twin.schema.write.has_value());
  EXPECT_EQ(twin.schema.indexes, post.schema.indexes);
  EXPECT_EQ(twin.locations, post.locations);
}

// names is the whole catalogue listing expected after the single registration.
struct TwinCase {
  std::string name;
  std::string definition;
  Strings names;  // the catalogue afterwards
};

class BatchRegisterTwin : public testing::TestWithParam<TwinCase> {};

// A twin is made unless "_isArchive" is truthy or the name ends in "Deleted" (matched
// case-sensitively). This is why "deleted" gets a "deletedDeleted" twin while "Deleted" gets none.
TEST_P(BatchRegisterTwin, IsMadeUnlessArchivedOrNamedDeleted) {
  const auto& c = GetParam();
  Registry r;
  auto st = r.register_(Json::parse(c.definition));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(r.list(), c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchRegisterTwin,
    testing::Values(TwinCase{"SuffixDeleted", R"({"name": "PostDeleted"})", {"PostDeleted"}},
                    TwinCase{"ExactlyDeleted", R"({"name": "Deleted"})", {"Deleted"}},
                    TwinCase{"SuffixIsCaseSensitive", R"({"name": "deleted"})", {"deleted", "deletedDeleted"}},
                    TwinCase{"ArchiveOne", R"({"name": "A", "_isArchive": 1})", {"A"}},
                    TwinCase{"ArchiveText", R"({"name": "A", "_isArchive": "yes"})", {"A"}},
                    TwinCase{"ArchiveFalse", R"({"name": "A", "_isArchive": false})", {"A", "ADeleted"}},
                    TwinCase{"ArchiveZero", R"({"name": "A", "_isArchive": 0})", {"A", "ADeleted"}},
                    // The twin replaces an earlier deletedAt rather than clashing with it.
                    TwinCase{"ExactDeletedAtIsReplaced", R"({"name": "A", "fields": {"deletedAt": "string"}})",
                             {"A", "ADeleted"}},
                    TwinCase{"ArchivedKeepsDeletedAtLookalike",
                             R"({"name": "A", "_isArchive": true, "fields": {"deleted_at": "number"}})", {"A"}}),
    case_name<TwinCase>);

// "_id" given as a bare type string and "n" given as an object both reach the twin with their
// types intact. An "indexes" value that is not a list does not stop the registration.
TEST(BatchRegister, TwinFieldsKeepTheirDeclarationsExceptTheIdStrategy) {
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "A", "fields": {"_id": "string", "n": {"type": "int"}},
                                          "indexes": "not a list"})"))
                  .ok());
  const Schema& twin = *r.get("ADeleted").value();
  EXPECT_EQ(twin.fields.at("_id").type, "string");
  EXPECT_EQ(twin.fields.at("n").type, "int");
  EXPECT_EQ(twin.fields.at("deletedAt").type, "number");
}

// The twin is read back like any definition, so a field that normalises like
// the added deletedAt or createdAt makes the whole registration fail.
TEST(BatchRegister, ATwinThatDoesNotBuildFailsTheBatch) {
  // deleted_at and DeletedAt clash with the twin's deletedAt. created_at clashes with the twin's
  // createdAt even though the primary turns timestamps off. The valid Z that comes first in the
  // same batch is not committed either.
  for (const char* definition : {R"({"name": "A", "fields": {"deleted_at": "number"}})",
                                 R"({"name": "A", "fields": {"DeletedAt": "number"}})",
                                 R"({"name": "A", "timestamps": false, "fields": {"created_at": "number"}})"}) {
    SCOPED_TRACE(definition);
    Registry r;
    auto st = r.register_batch({placed_item(R"({"name": "Z"})"), placed_item(definition)}, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().empty());
    EXPECT_TRUE(r.list().empty()) << "nothing of the batch is committed";
  }
}

// The replica's own "collection" is ignored; a replica contributes only its location. Because the
// primary is in the same batch, the twin receives the replica's location too. Both schemas record
// the primary's source.
TEST(BatchRegister, ReplicasExtendTheLocationList) {
  Registry r;
  ASSERT_TRUE(r.register_batch({placed_item(R"({"name": "A"})", at("a")),
                                placed_item(R"({"name": "A", "replica": true, "collection": "ignored"})", at("b"))},
                               nullptr)
                  .ok());
  EXPECT_EQ(sources_of(entry_of(r, "A").locations), (Strings{"a", "b"}));
  EXPECT_EQ(sources_of(entry_of(r, "ADeleted").locations), (Strings{"a", "b"}));
  EXPECT_EQ(entry_of(r, "A").schema.source, OptText("a"));
  EXPECT_EQ(entry_of(r, "ADeleted").schema.source, OptText("a"));

  // A replica-only batch appends to the registered list, duplicates kept,
  // and leaves the twin alone.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.register_batch({placed_item(R"({"name": "A", "replica": true})", at("c"))}, nullptr).ok());
  }
  EXPECT_EQ(sources_of(entry_of(r, "A").locations), (Strings{"a", "b", "c", "c"}));
  EXPECT_EQ(sources_of(entry_of(r, "ADeleted").locations), (Strings{"a", "b"}));
  EXPECT_EQ(r.list(), (Strings{"A", "ADeleted"}));

  // Registering the primary again replaces the whole list.
  ASSERT_TRUE(r.register_batch({placed_item(R"({"name": "A"})", at("a"))}, nullptr).ok());
  // Registering A again without a replica drops "b" and both copies of "c".
  EXPECT_EQ(sources_of(entry_of(r, "A").locations), (Strings{"a"}));
}

// ---------------------------------------------------------------- twins and definitions

// The twin carries the primary's model-level rules as written: archived rows
// are the same data.
struct TwinRulesCase {
  // read and write are RuleLists. nullopt stands for an absent rule and is different from an empty
  // list, which stays empty on the twin.
  std::string name;
  std::string definition;
  RuleList read;
  RuleList write;
};

class BatchTwinRules : public testing::TestWithParam<TwinRulesCase> {};

// Whatever model-level read and write rules the primary has are copied to SDeleted unchanged.
// Relations, computed values and triggers never reach the twin. Rules declared on a field stay
// with that field and do not become model rules.
TEST_P(BatchTwinRules, AreThePrimarysModelRules) {
  const auto& c = GetParam();
  Registry r;
  auto st = r.register_(Json::parse(c.definition));
  ASSERT_TRUE(st.ok()) << st.error();
  const Schema& twin = *r.get("SDeleted").value();
  EXPECT_EQ(twin.read, c.read);
  EXPECT_EQ(twin.write, c.write);
  EXPECT_TRUE(twin.relations.empty() && twin.computes.empty() && twin.triggers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchTwinRules,
    testing::Values(
        TwinRulesCase{"Absent", R"({"name": "S"})", std::nullopt, std::nullopt},
        TwinRulesCase{"Lists", R"({"name": "S", "read": ["admin"], "write": ["admin", "ops"]})", Strings{"admin"},
                      Strings{"admin", "ops"}},
        TwinRulesCase{"EmptyStaysEmpty", R"({"name": "S", "read": [], "write": []})", Strings{}, Strings{}},
        TwinRulesCase{"Creator", R"({"name": "S", "read": ["creator"], "write": ["creator"]})", Strings{"creator"},
                      Strings{"creator"}},
        TwinRulesCase{"FieldRulesAreTheFieldsOwn",
                      R"({"name": "S", "fields": {"a": {"type": "string", "read": ["x"]}}})", std::nullopt,
                      std::nullopt}),
    case_name<TwinRulesCase>);

// The twin keeps the "creator" read rule, so a guest with userId u1 reading NoteDeleted is limited
// to rows whose createdBy is u1.
TEST(BatchTwinRules, ACreatorOnlyArchiveKeepsTheOwnerCondition) {
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Note", "read": ["creator"]})")).ok());
  const auto ctx = *permission::context_from_value({{"userId", "u1"}, {"role", "guest"}});
  auto cond = permission::merge_owner_condition(r.policy().roleRules, *r.get("NoteDeleted").value(), &ctx, nullptr);
  EXPECT_EQ(cond, std::optional<Json>(Json{{"createdBy", "u1"}}));
}

// A generated twin and a model registered from its own definition never
// replace one another, in either order, within a batch or across calls.
struct TwinClashCase {
  // before is registered with register_ one definition at a time. batch is then passed to a single
  // register_batch call, which must fail with error.
  std::string name;
  Strings before;  // registered one by one first
  Strings batch;   // the refused batch
  std::string error;
};

class BatchTwinClash : public testing::TestWithParam<TwinClashCase> {};

// Snapshots the catalogue before the refused batch. Afterwards the names and each name's
// collection and read rule must be unchanged, which shows that nothing was partly committed.
TEST_P(BatchTwinClash, IsRefusedAndCommitsNothing) {
  const auto& c = GetParam();
  Registry r;
  for (const auto& definition : c.before) ASSERT_TRUE(r.register_(Json::parse(definition)).ok()) << definition;
  const Catalog before = r.catalog();
  std::vector<LocatedItem> items;
  for (const auto& definition : c.batch) items.push_back(placed_item(definition.c_str()));
  auto st = r.register_batch(items, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), c.error);
  EXPECT_EQ(r.list(), before.names);
  for (const auto& name : before.names) {
    EXPECT_EQ(entry_of(r, name).schema.collection, before.entries.at(name).schema.collection) << name;
    EXPECT_EQ(entry_of(r, name).schema.read, before.entries.at(name).schema.read) << name;
  }
}

// A hand-written schema whose name is the twin name Pay would generate. Because the name ends in
// "Deleted", it gets no twin of its own.
const std::string kPayArchive = R"({"name": "PayDeleted", "collection": "pay_archive", "read": ["admin"]})";
// The message used when the generated twin would replace a schema registered from its own
// definition. Within one batch this message is expected whatever the item order, as the last two
// cases show.
const std::string kTwinOverDefinition =
    "归档表冲突: `Pay` 派生的归档表 `PayDeleted` 会覆盖按自身定义注册的 schema `PayDeleted`";
// The message used when a definition arrives for a name already held by a registered twin, even if
// that definition is marked as an archive.
const std::string kDefinitionOverTwin = "归档表冲突: 定义 `PayDeleted` 会覆盖 `Pay` 派生的归档表 `PayDeleted`";

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchTwinClash,
    testing::Values(
        TwinClashCase{"TwinOverRegisteredDefinition", {kPayArchive}, {R"({"name": "Pay"})"}, kTwinOverDefinition},
        TwinClashCase{"LaterItemsCommitNothingEither",
                      {kPayArchive},
                      {R"({"name": "A"})", R"({"name": "Pay"})"},
                      kTwinOverDefinition},
        TwinClashCase{"DefinitionOverRegisteredTwin", {R"({"name": "Pay"})"}, {kPayArchive}, kDefinitionOverTwin},
        TwinClashCase{"ArchiveMarkedDefinitionOverRegisteredTwin",
                      {R"({"name": "Pay"})"},
                      {R"({"name": "PayDeleted", "_isArchive": true})"},
                      kDefinitionOverTwin},
        TwinClashCase{"BothInOneBatch", {}, {R"({"name": "Pay"})", kPayArchive}, kTwinOverDefinition},
        TwinClashCase{"BothInOneBatchDefinitionFirst", {}, {kPayArchive, R"({"name": "Pay"})"}, kTwinOverDefinition}),
    case_name<TwinClashCase>);

// A replica of the twin does not count as a definition. It only appends "b" to the twin's
// locations, so a later re-registration of Pay may rebuild the twin with collection p2_deleted.
TEST(BatchTwinClash, ATwinStaysItsPrimarysAcrossReRegistrationAndReplicas) {
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Pay", "collection": "p1"})")).ok());
  // A replica of the twin adds a location; it defines nothing.
  ASSERT_TRUE(r.register_batch({placed_item(R"({"name": "PayDeleted", "replica": true})", at("b"))}, nullptr).ok());
  EXPECT_EQ(sources_of(entry_of(r, "PayDeleted").locations), (Strings{"default", "b"}));
  // Re-registering the primary replaces its own twin.
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Pay", "collection": "p2"})")).ok());
  EXPECT_EQ(r.get("PayDeleted").value()->collection, "p2_deleted");
  EXPECT_EQ(r.list(), (Strings{"Pay", "PayDeleted"}));
}

// A replica of a registered twin and the primary that rebuilds that twin
// plan the twin's name twice in one batch: the later change, the new twin,
// is what stays, and the name keeps its place.
TEST(BatchTwinClash, ATwinPlannedTwiceEndsWithTheRebuiltTwin) {
  // The replica plans PayDeleted at "b" and the primary then rebuilds it at "c". The rebuilt twin
  // keeps only "c", records Pay as the model it archives, and resolves by the new location. The
  // old location and collection no longer resolve, and Tag's entries are untouched.
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Pay", "collection": "p1"})")).ok());
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Tag"})")).ok());
  ASSERT_TRUE(r.register_batch({placed_item(R"({"name": "PayDeleted", "replica": true})", at("b")),
                                placed_item(R"({"name": "Pay", "collection": "p2"})", at("c"))},
                               nullptr)
                  .ok());
  EXPECT_EQ(r.list(), (Strings{"Pay", "PayDeleted", "Tag", "TagDeleted"}));
  const Entry& twin = entry_of(r, "PayDeleted");
  EXPECT_EQ(sources_of(twin.locations), (Strings{"c"}));
  EXPECT_EQ(twin.schema.collection, "p2_deleted");
  EXPECT_EQ(twin.archive_of, "Pay");
  EXPECT_EQ(r.get_by_location("c", std::nullopt, std::nullopt, "p2_deleted").value()->name, "PayDeleted");
  EXPECT_FALSE(r.get_by_location("b", std::nullopt, std::nullopt, "p1_deleted").ok());
}

// An archived Pay generates no twin, so the PayDeleted definition can register and then replace
// itself. A second archived Pay does not generate a twin over it either.
TEST(BatchTwinClash, APrimaryMarkedAsArchiveLeavesTheNameFree) {
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Pay", "_isArchive": true})")).ok());
  ASSERT_TRUE(r.register_(Json::parse(kPayArchive)).ok());
  ASSERT_TRUE(r.register_(Json::parse(kPayArchive)).ok()) << "a definition replaces its own earlier version";
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Pay", "_isArchive": true})")).ok());
  EXPECT_EQ(r.get("PayDeleted").value()->collection, "pay_archive");
}

// Re-registering A as an archive does not remove its earlier twin; ADeleted still points at
// a1_deleted.
TEST(BatchRegister, AnArchivingReRegistrationLeavesTheOldTwin) {
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "A", "collection": "a1"})")).ok());
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "A", "collection": "a2", "_isArchive": true})")).ok());
  EXPECT_EQ(r.get("A").value()->collection, "a2");
  EXPECT_EQ(r.get("ADeleted").value()->collection, "a1_deleted");
}

// ---------------------------------------------------------------- refusals

struct BatchRefusalCase {
  // registered is set up with register_ before the batch. message is the exact error expected.
  // closed switches on the meta policy with "admin" as its role, and the batch is then run with no
  // context.
  std::string name;
  std::vector<std::string> registered;  // definitions registered first, at "default"
  std::vector<LocatedItem> batch;
  std::string message;
  bool closed = false;  // a closed meta policy, and no context
};

class BatchRegisterRefusal : public testing::TestWithParam<BatchRefusalCase> {};

// Records every name and its collection before the batch, then checks that the refusal left both
// exactly as they were.
TEST_P(BatchRegisterRefusal, FailsWithTheExactMessageAndCommitsNothing) {
  const auto& c = GetParam();
  Registry r;
  for (const auto& definition : c.registered) ASSERT_TRUE(r.register_(Json::parse(definition)).ok());
  if (c.closed) {
    ASSERT_TRUE(r.set_meta_policy(true, {"admin"}).ok());
  }
  Strings before = r.list();
  std::vector<std::string> collections_before;
  for (const auto& name : before) collections_before.push_back(r.get(name).value()->collection);

  auto st = r.register_batch(c.batch, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), c.message);
  EXPECT_EQ(r.list(), before);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(r.get(before[i]).value()->collection, collections_before[i]);
  }
}

// Conflict messages print the key as (source, database, schema, collection). A present database is
// shown as Some with its quotes and backslash escaped, and an absent part as None. Items earlier
// in a refused batch, such as C or A here, are not committed.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchRegisterRefusal,
    testing::Values(
        BatchRefusalCase{"DuplicatePrimary",
                    {},
                    {placed_item(R"({"name": "A"})"), placed_item(R"({"name": "A"})", at("x"))},
                    "同名主定义重复: A（同一装载批次内 name 必须唯一，从定义请用 replica: true）"},
        BatchRefusalCase{"ConflictInsideTheBatchShowsDebugForms",
                    {},
                    {placed_item(R"({"name": "A", "collection": "c"})", at("s", "d\"b\\")),
                     placed_item(R"({"name": "B", "collection": "c"})", at("s", "d\"b\\"))},
                    R"(定位冲突: (s, Some("d\"b\\"), None, c) 已被 schema `A` 占用)"},
        BatchRefusalCase{"ReplicaWithoutPrimary",
                    {R"({"name": "A"})"},
                    {placed_item(R"({"name": "Ghost", "replica": true})")},
                    "未找到主 schema: Ghost（从定义 `replica` 必须伴随同批主定义，或该 name 已注册）"},
        // Only names planned by the batch lose their old claims; B's earlier
        // items are not committed either.
        BatchRefusalCase{"ClaimOfARegisteredName",
                    {R"({"name": "A", "collection": "shared"})"},
                    {placed_item(R"({"name": "C"})"), placed_item(R"({"name": "B", "collection": "shared"})")},
                    "定位冲突: (default, None, None, shared) 已被 schema `A` 占用"},
        BatchRefusalCase{"ClaimOfARegisteredTwin",
                    {R"({"name": "A"})"},
                    {placed_item(R"({"name": "B", "collection": "A_deleted"})")},
                    "定位冲突: (default, None, None, A_deleted) 已被 schema `ADeleted` 占用"},
        BatchRefusalCase{"BuildFailureOfALaterName",
                    {},
                    {placed_item(R"({"name": "A"})"), placed_item(R"({"name": "B", "timestamps": "x"})")},
                    "timestamps 仅支持 true/false/'ms'/'s'，实际 \"x\""}),
    case_name<BatchRefusalCase>);

// A primary is built as soon as the batch takes it in, before the rest of
// the batch is known; its build failure still waits its turn behind the
// classification, the meta gate and the names that come before it.
const char* const kBadStamps = R"({"name": "Z", "timestamps": 5})";

// The expected order of checks: duplicate primaries and in-batch conflicts, then replicas without
// a primary and the meta gate, then build failures in name order, and a twin clash before the
// twin's own build. kBadStamps fails to build because timestamps is 5, yet it is reported only
// when nothing earlier applies.
INSTANTIATE_TEST_SUITE_P(
    FaultOrder, BatchRegisterRefusal,
    testing::Values(
        BatchRefusalCase{"DuplicateAfterABuildFailure",
                    {},
                    {placed_item(kBadStamps), placed_item(R"({"name": "B"})"), placed_item(R"({"name": "B"})")},
                    "同名主定义重复: B（同一装载批次内 name 必须唯一，从定义请用 replica: true）"},
        BatchRefusalCase{"BatchConflictAfterABuildFailure",
                    {},
                    {placed_item(kBadStamps), placed_item(R"({"name": "A", "collection": "c"})"),
                     placed_item(R"({"name": "B", "collection": "c"})")},
                    "定位冲突: (default, None, None, c) 已被 schema `A` 占用"},
        BatchRefusalCase{"GateBeforeABuildFailure", {}, {placed_item(kBadStamps)}, "ERR_PERMISSION: 无权注册或覆盖定义 Z", true},
        // B appears first, as a replica: its primary's failure is the one reported.
        BatchRefusalCase{"NameOrderNotItemOrder",
                    {},
                    {placed_item(R"({"name": "B", "replica": true})"), placed_item(kBadStamps),
                     placed_item(R"({"name": "B", "timestamps": "x"})")},
                    "timestamps 仅支持 true/false/'ms'/'s'，实际 \"x\""},
        BatchRefusalCase{"ReplicaWithoutPrimaryBeforeALaterBuildFailure",
                    {},
                    {placed_item(R"({"name": "R", "replica": true})"), placed_item(kBadStamps)},
                    "未找到主 schema: R（从定义 `replica` 必须伴随同批主定义，或该 name 已注册）"},
        // The twin would not build either (deleted_at against deletedAt).
        BatchRefusalCase{"TwinClashBeforeTheTwinsBuildFailure",
                    {kPayArchive},
                    {placed_item(R"({"name": "Pay", "fields": {"deleted_at": "number"}})")},
                    kTwinOverDefinition}),
    case_name<BatchRefusalCase>);

// Re-registering Post frees "posts" for Other, while "posts2" is still held by Post, so claiming
// it fails.
TEST(BatchRegister, ReRegisteringFreesTheOldCollection) {
  Registry r;
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Post", "collection": "posts"})")).ok());
  ASSERT_TRUE(r.register_(Json::parse(R"({"name": "Post", "collection": "posts2"})")).ok());
  auto st = r.register_(Json::parse(R"({"name": "Other", "collection": "posts"})"));
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(r.register_(Json::parse(R"({"name": "Other", "collection": "posts2"})")).ok());
}

// A view made by with_policy refuses every registration, including an empty batch and a plain
// register_. The base registry accepts an empty batch and stays empty.
TEST(BatchRegister, ViewsRefuseEvenAnEmptyBatch) {
  Registry base;
  Registry view = base.with_policy(PolicyOverrides{}).value();
  const std::string readonly =
      "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base Registry）";
  EXPECT_EQ(view.register_batch({}, nullptr).error(), readonly);
  EXPECT_EQ(view.register_(Json::parse(R"({"name": "A"})")).error(), readonly);
  EXPECT_TRUE(base.register_batch({}, nullptr).ok());
  EXPECT_TRUE(base.list().empty());
}

// ---------------------------------------------------------------- meta gate

struct BatchGateCase {
  // ctx is turned into a permission context when present; nullopt means no context. An empty
  // message means the batch must register.
  std::string name;
  std::vector<LocatedItem> batch;
  std::optional<Json> ctx;
  std::string message;  // empty: registers
};

class BatchRegisterGate : public testing::TestWithParam<BatchGateCase> {};

// The meta policy is closed, with "admin" as its role. Without a context a batch is refused, and
// the message names the batch's first name even when that item is a replica. An admin role or an
// internal context passes the gate. An empty batch passes even without a context. A classification
// error is reported before the gate runs.
TEST_P(BatchRegisterGate, AppliesTheClosedMetaPolicyAfterClassification) {
  const auto& c = GetParam();
  Registry r;
  ASSERT_TRUE(r.set_meta_policy(true, {"admin"}).ok());
  std::optional<permission::Context> ctx;
  if (c.ctx) ctx = permission::context_from_value(*c.ctx);
  // The context is passed by pointer; nullptr stands for no context.
  auto st = r.register_batch(c.batch, ctx ? &*ctx : nullptr);
  if (c.message.empty()) {
    EXPECT_TRUE(st.ok()) << st.error();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchRegisterGate,
    testing::Values(
        BatchGateCase{"NoContext", {placed_item(R"({"name": "A"})")}, std::nullopt, "ERR_PERMISSION: 无权注册或覆盖定义 A"},
        BatchGateCase{"FirstItemIsNamed",
                 {placed_item(R"({"name": "B", "replica": true})"), placed_item(R"({"name": "A"})")},
                 Json{{"role", "guest"}},
                 "ERR_PERMISSION: 无权注册或覆盖定义 B"},
        BatchGateCase{"MetaRole", {placed_item(R"({"name": "A"})")}, Json{{"role", "admin"}}, ""},
        BatchGateCase{"Internal", {placed_item(R"({"name": "A"})")}, Json{{"internal", true}}, ""},
        BatchGateCase{"EmptyBatch", {}, std::nullopt, ""},
        BatchGateCase{"ClassificationFirst", {placed_item("5")}, std::nullopt, "schema 定义必须是对象"}),
    case_name<BatchGateCase>);

// register_ supplies no context, so the closed policy refuses it. register_with_ctx with a "roles"
// list containing admin passes, and the entry's single location equals a default-constructed
// Location.
TEST(BatchRegister, RegisterWithCtxPassesTheContextToTheGate) {
  Registry r;
  ASSERT_TRUE(r.set_meta_policy(true, {"admin"}).ok());
  Json definition = Json::parse(R"({"name": "A"})");
  EXPECT_EQ(r.register_(definition).error(), "ERR_PERMISSION: 无权注册或覆盖定义 A");
  auto admin = permission::context_from_value(Json{{"roles", {"admin"}}});
  ASSERT_TRUE(r.register_with_ctx(definition, &*admin).ok());
  EXPECT_EQ(entry_of(r, "A").locations, std::vector<Location>{Location{}});
}

// ---------------------------------------------------------------- scale

// Start-up registers every model one by one; each registration checks its
// claims against the whole catalogue's.
TEST(BatchRegister, AThousandModelsOneByOne) {
  // Every model also gets a twin, so 1000 registrations leave 2000 names. M999's twin takes M999
  // plus "Deleted" as its name and M999 plus "_deleted" as its collection.
  Registry r;
  constexpr int kModels = 1000;
  for (int i = 0; i < kModels; ++i) {
    Json definition = {{"name", "M" + std::to_string(i)},
                       {"fields", {{"title", "string"}, {"n", {{"type", "int"}, {"default", 0}}}}}};
    auto st = r.register_(definition);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  EXPECT_EQ(r.list().size(), 2u * kModels);
  EXPECT_EQ(r.get("M999Deleted").value()->collection, "M999_deleted");
}

}  // namespace
}  // namespace orvane::schema::registry
