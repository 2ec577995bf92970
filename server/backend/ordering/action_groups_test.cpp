/*
 * Checks the action-ordering engine against an in-memory catalogue of products, dependencies and
 * stored client records. `Catalogue` turns short rows into record objects inside a `FakeReads`,
 * the engine runs over them, and `render` flattens the resulting groups to one text line each, so
 * that expectations read as plain strings. Besides the order, the tests compare the fake's `calls`
 * log, which pins down what the engine reads and in which sequence. A second half generates
 * catalogues from seeds 0 to 63; the same inputs feed a comparison with stored digests and a
 * comparison of `get_product_order` with the grouped result.
 */
#include "server/backend/ordering/action_groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/backend/ordering/errors.hpp"
#include "server/backend/ordering/fake_reads.hpp"

namespace vozarerid::backend::ordering {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using kelm::objects::ObjectPtr;
using kelm::types::Map;
using kelm::types::Value;
using testing::make_object;

// The dots matter to the debug file test, where this id appears in the file name as
// "c_test_local".
constexpr const char* kClient = "c.test.local";
// `Catalogue` assigns `kClient` to this depot and no other client to any, so records of other ids
// have no assignment to go by.
constexpr const char* kDepot = "d.test.local";

// One product of the catalogue. The defaults describe a plain product of priority 0 that the depot
// offers, so a test spells out just what it is about.
struct ProductRow {
  std::string id;
  std::int64_t priority = 0;
  // Each name becomes a script attribute of the product: "setup" gives `setupScript` = "setup.py".
  // An action left out here has no attribute, which is how a test makes a product that cannot be
  // set up.
  std::vector<std::string> scripts = {"setup", "uninstall", "update"};
  // With false the product record still exists, but no `ProductOnDepot` record is made for it.
  bool on_depot = true;
};

// One product dependency: `action` on `product` demands `required`. The fields that default to
// empty are then left out of the record altogether, so the engine meets a null there and not an
// empty text.
struct DependencyRow {
  std::string product;
  std::string action;
  std::string required;
  std::string required_action = {};
  std::string required_status = {};
  std::string type = {};
};

// What the client's stored record says before the call, as opposed to the requests that are handed
// to the engine.
struct StoredRow {
  std::string product;
  std::string status;
  std::string request = "none";
};

// Test data in short form, held in a fake that also logs reads. Since the log grows with each
// call, a test that compares `calls` uses a catalogue of its own for each run.
class Catalogue {
 public:
  // Products, depot records and dependencies get the same version pair, 1.0 and 1, so that the
  // three kinds of record agree with each other.
  Catalogue(const std::vector<ProductRow>& products, const std::vector<DependencyRow>& dependencies,
            const std::vector<StoredRow>& stored = {}) {
    reads.assignments.push_back({kClient, kDepot});
    for (const auto& p : products) {
      Map fields{{"id", p.id}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"priority", p.priority}};
      for (const auto& action : p.scripts) fields.insert_or_assign(action + "Script", action + ".py");
      reads.product_list.push_back(make_object("LocalbootProduct", fields));
      // Skipping here makes `on_depots` shorter than `product_list`, so the indexes of the two
      // lists match just as long as each product is on the depot.
      if (!p.on_depot) continue;
      reads.on_depots.push_back(make_object("ProductOnDepot", {{"productId", p.id},
                                                               {"productType", "LocalbootProduct"},
                                                               {"productVersion", "1.0"},
                                                               {"packageVersion", "1"},
                                                               {"depotId", kDepot}}));
    }
    for (const auto& d : dependencies) {
      Map fields{{"productId", d.product},         {"productVersion", "1.0"}, {"packageVersion", "1"},
                 {"productAction", d.action},      {"requiredProductId", d.required}};
      // Empty texts must not be stored: an absent status has to stay distinguishable from a given
      // one, as the error text "None" in the invalid status test shows.
      if (!d.required_action.empty()) fields.insert_or_assign("requiredAction", d.required_action);
      if (!d.required_status.empty()) fields.insert_or_assign("requiredInstallationStatus", d.required_status);
      if (!d.type.empty()) fields.insert_or_assign("requirementType", d.type);
      reads.dependency_list.push_back(make_object("ProductDependency", fields));
    }
    // `StoredRow` lists the status before the request, while `record` takes the request first; the
    // arguments are therefore swapped here.
    for (const auto& s : stored) reads.client_records.push_back(record(s.product, s.request, s.status));
  }

  // Builds a request or stored record without any version fields, which is why the log about an
  // unavailable product reads "version: None-None". An empty status leaves the field unset,
  // whereas an empty request is written as an empty text.
  static ObjectPtr record(const std::string& product, const std::string& request, const std::string& status = {},
                          const std::string& client = kClient) {
    Map fields{{"productId", product}, {"productType", "LocalbootProduct"}, {"clientId", client},
               {"actionRequest", request}};
    if (!status.empty()) fields.insert_or_assign("installationStatus", status);
    return make_object("ProductOnClient", fields);
  }

  // "product:action" or "product:action:installation status" requests of the client.
  static ObjectList requests(const std::vector<std::string>& texts) {
    ObjectList out;
    for (const auto& text : texts) {
      const auto colon = text.find(':');
      // For "y:uninstall:installed" the colons stand at 1 and 11, so the request is the 9
      // characters from position 2. Without a second colon `second` is npos, and the oversized
      // length is cut by `substr` at the end of the text. In "b:" the request starts right at the
      // end, which `substr` allows and answers with an empty text.
      const auto second = text.find(':', colon + 1);
      out.push_back(record(text.substr(0, colon), text.substr(colon + 1, second - colon - 1),
                           second == std::string::npos ? std::string() : text.substr(second + 1)));
    }
    return out;
  }

  // Public, so that tests can inspect `calls` and pass the same record objects back as known
  // records.
  testing::FakeReads reads;
};

// One line per group: "<priority>: <product>:<request>#<sequence> ...".
std::vector<std::string> render(const std::vector<ProductActionGroup>& groups) {
  // The numbers come from the records' `actionSequence`, so a record that was not numbered shows
  // as "#-1". Group order and record order are kept, which makes a comparison of the lines a check
  // of the whole order.
  std::vector<std::string> lines;
  for (const auto& group : groups) {
    std::string line = fmt::format("{}:", group.priority);
    for (const auto& record : group.product_on_clients) {
      line += fmt::format(" {}:{}#{}", kelm::types::to_text(record->get("productId")),
                          kelm::types::to_text(record->get("actionRequest")),
                          kelm::types::to_text(record->get("actionSequence")));
    }
    lines.push_back(line);
  }
  return lines;
}

// Runs the engine with default options for requests of `kClient` alone. At least one record is
// required: for an empty list the engine returns no client entry, and `front()` would have nothing
// to refer to. Errors of the engine pass through to the caller.
std::vector<ProductActionGroup> groups_of(Catalogue& catalogue, const ObjectList& records) {
  auto result = get_product_action_groups(catalogue.reads, records);
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(result.front().first, kClient);
  return result.front().second;
}

// Each row is one rule of the ordering, run on a fresh catalogue. In the row about the negated
// priority, `u` has priority 10 and is uninstalled, so its group is listed under -10, although `v`
// in the same group has priority 0.
TEST(ActionGroupsTest, OrdersScenarios) {
  const std::vector<ProductRow> ab = {{"a"}, {"b"}};
  const struct {
    std::string name;
    std::vector<ProductRow> products;
    std::vector<DependencyRow> dependencies;
    // Known to the engine through its reads and not part of the requests. A product here with
    // status "installed" can satisfy a dependency without any action being added.
    std::vector<StoredRow> stored;
    // In the notation of `Catalogue::requests`. Their order counts, since groups of equal priority
    // keep the order in which they formed.
    std::vector<std::string> requests;
    // Expected lines in the notation of `render`. The sequence runs on from group to group: with p
    // at 10, r and s at 0 and q at -5, the numbers are 0, 1, 2 and 3 in that order, although r was
    // requested first.
    std::vector<std::string> groups;
  } cases[] = {
      {"before", ab, {{"a", "setup", "b", "", "installed", "before"}}, {}, {"a:setup"}, {"0: b:setup#0 a:setup#1"}},
      {"after", ab, {{"a", "setup", "b", "", "installed", "after"}}, {}, {"a:setup"}, {"0: a:setup#0 b:setup#1"}},
      {"a required action applies to an installed product",
       ab,
       {{"a", "setup", "b", "setup", "", "before"}},
       {{"b", "installed"}},
       {"a:setup"},
       {"0: b:setup#0 a:setup#1"}},
      {"an installed dependency adds nothing and imposes no order",
       ab,
       {{"a", "setup", "b", "", "installed", "before"}},
       {{"b", "installed"}},
       {"a:setup"},
       {"0: a:setup#0"}},
      {"a dependency of another action is ignored",
       ab,
       {{"a", "uninstall", "b", "", "installed", "before"}},
       {},
       {"a:setup"},
       {"0: a:setup#0"}},
      {"a requested update becomes the setup another product needs",
       ab,
       {{"b", "setup", "a", "", "installed", "before"}},
       {},
       {"a:update", "b:setup"},
       {"0: a:setup#0 b:setup#1"}},
      {"an uninstall runs after the setup that wanted the product",
       {{"y"}, {"z"}},
       {{"z", "setup", "y", "", "installed", "before"}},
       {},
       {"y:uninstall:installed", "z:setup"},
       {"0: z:setup#0 y:uninstall#1"}},
      {"a cycle ends at the dependency path",
       ab,
       {{"a", "setup", "b", "", "installed", "before"}, {"b", "setup", "a", "", "installed", "before"}},
       {},
       {"a:setup"},
       {"0: b:setup#0 a:setup#1"}},
      {"a product without the script is not required",
       {{"a"}, {"b", 0, {"uninstall"}}},
       {{"a", "setup", "b", "", "installed", "before"}},
       {},
       {"a:setup"},
       {"0: a:setup#0"}},
      {"a dependency without requirement type forms no group",
       ab,
       {{"a", "setup", "b", "", "installed"}},
       {},
       {"a:setup"},
       {"0: a:setup#0", "0: b:setup#1"}},
      {"groups by priority, equal ones in order of forming, numbered across groups",
       {{"p", 10}, {"q", -5}, {"r"}, {"s"}},
       {},
       {},
       {"r:setup", "q:setup", "p:setup", "s:setup"},
       {"10: p:setup#0", "0: r:setup#1", "0: s:setup#2", "-5: q:setup#3"}},
      {"an uninstall takes the negated priority and stands behind",
       {{"u", 10}, {"v"}},
       {{"v", "setup", "u", "", "not_installed", "after"}},
       {{"u", "installed"}},
       {"v:setup"},
       {"-10: v:setup#0 u:uninstall#1"}},
      {"a product missing on the depot is left out",
       {{"a"}, {"x", 0, {"setup"}, false}},
       {},
       {},
       {"x:setup", "a:setup"},
       {"0: a:setup#0"}},
      {"a record without request keeps its place unnumbered", ab, {}, {}, {"a:none", "b:"}, {"0: a:none#-1", "0: b:none#-1"}},
      {"an RFC product stands for its base product, also when it depends on the base itself",
       {{"app"}, {"base"}, {"base--x"}},
       {{"app", "setup", "base", "", "installed", "before"}, {"base--x", "setup", "base", "", "installed", "before"}},
       {{"base", "installed"}},
       {"base--x:setup", "app:setup"},
       {"0: base--x:setup#0 app:setup#1"}},
  };
  for (const auto& c : cases) {
    Catalogue catalogue(c.products, c.dependencies, c.stored);
    // An array match demands the same number of groups in the same order, so an extra group fails
    // as well as a missing one.
    EXPECT_THAT(render(groups_of(catalogue, Catalogue::requests(c.requests))), ElementsAreArray(c.groups)) << c.name;
  }
}

// Follows one small sort through its log. Both products have priority 0, so the start order is a,
// b by product id; run 1 moves b ahead because a needs it first, and run 2 changes nothing, which
// ends the sort.
TEST(ActionGroupsTest, SortLogAndCachedReads) {
  Catalogue catalogue({{"a"}, {"b"}}, {{"a", "setup", "b", "", "installed", "before"}});
  const auto groups = groups_of(catalogue, Catalogue::requests({"a:setup"}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups.front().sort_log, ElementsAre("Ordered by priority, productId and actionRequest: a:setup(0), b:setup(0)",
                                                   "Sort run #1: Moving b:setup (#1) before a:setup (#0)",
                                                   "Order after sort run #1: b:setup(0), a:setup(0)",
                                                   "Order after sort run #2: b:setup(0), a:setup(0)"));
  // Comparing the JSON text also fixes the order of the keys: b comes before a, as in the sorted
  // group, not as in the request.
  EXPECT_EQ(kelm::types::json_encode(Value(groups.front().priorities)), R"({"b":0,"a":0})");
  ASSERT_EQ(groups.front().dependencies.size(), 1u);
  // The first part of each pair is the product that has the dependency, not the one it requires.
  EXPECT_EQ(groups.front().dependencies.front().first, "a");
  // Bulk reads, then the stored record and the dependencies of the product the dependency added.
  EXPECT_THAT(catalogue.reads.calls, ElementsAre("client_depots", "dependencies", "products", "products_on_depots",
                                                 "product_on_client b", "dependencies b"));

  // One action: one sort run.
  Catalogue single({{"a"}}, {});
  // Two entries here against four above: with nothing to move, no second run and no line about a
  // move are logged.
  EXPECT_EQ(groups_of(single, Catalogue::requests({"a:setup"})).front().sort_log.size(), 2u);
}

// A caller that hands over its records and wants only the order gets the same groups, made of
// its own record objects, without sort logs.
TEST(ActionGroupsTest, OwnedRecordsWithoutSortLogsGiveTheSameGroups) {
  const std::vector<ProductRow> products{{"a", 2}, {"b"}, {"c", -1}, {"d", 10}};
  const std::vector<DependencyRow> dependencies{{"a", "setup", "b", "", "installed", "before"},
                                                {"b", "setup", "c", "", "installed", "after"},
                                                {"d", "uninstall", "c", "setup", "", "before"}};
  // Mixes a plain setup, an update and an uninstall of installed products, and a record without an
  // action. All four products are requested, so each given record has a place in the result and
  // the count at the end can be exact.
  const std::vector<std::string> requests{"a:setup", "b:update:installed", "d:uninstall:installed", "c:none"};
  Catalogue copied(products, dependencies);
  Catalogue owned(products, dependencies);
  const auto expected = groups_of(copied, Catalogue::requests(requests));
  // Kept in a named list because the objects themselves are looked up again in the result. That is
  // the one use made of them after the call, as `records_owned` hands their contents to the
  // engine.
  const ObjectList given = Catalogue::requests(requests);
  const auto result = get_product_action_groups(owned.reads, given, {.records_owned = true, .sort_logs = false});
  ASSERT_EQ(result.size(), 1u);
  const auto& groups = result.front().second;
  EXPECT_EQ(render(groups), render(expected));
  // Has to stop the test on a mismatch, since the loop below indexes `expected` with the positions
  // of `groups`.
  ASSERT_EQ(groups.size(), expected.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    Map form = groups[i].serialize();
    Map expected_form = expected[i].serialize();
    EXPECT_THAT(form.at("sort_log").as_list(), IsEmpty());
    EXPECT_THAT(expected_form.at("sort_log").as_list(), ::testing::Not(IsEmpty()));
    // Takes out what may differ between the two runs: the sort log, which is switched off in one
    // of them, and the modification times. Everything else in the transport form has to be equal.
    for (Map* map : {&form, &expected_form}) {
      map->erase("sort_log");
      for (Value& record : map->at("product_on_clients").as_list()) record.as_map().erase("modificationTime");
    }
    EXPECT_EQ(kelm::types::json_encode(Value(std::move(form))), kelm::types::json_encode(Value(std::move(expected_form))));
  }
  // Each given record that comes back is the given object itself.
  std::size_t taken_over = 0;
  for (const auto& group : groups) {
    for (const auto& record : group.product_on_clients) {
      // Compares the pointers, not the contents: a copy with the same fields would not count as
      // taken over.
      if (std::find(given.begin(), given.end(), record) != given.end()) ++taken_over;
    }
  }
  EXPECT_EQ(taken_over, given.size());
  // Neither option may change what is read or in which order.
  EXPECT_EQ(owned.reads.calls, copied.reads.calls);
}

// Requests a and b while a also depends on c, so c enters the run through a dependency. Three runs
// over equal catalogues have to give the same order and differ just in their reads.
TEST(ActionGroupsTest, KnownRecordsLeaveOutTheBulkReadsTheyCover) {
  const std::vector<ProductRow> products{{"a", 2}, {"b"}, {"c", -1}};
  const std::vector<DependencyRow> dependencies{{"a", "setup", "b", "", "installed", "before"},
                                                {"a", "setup", "c", "", "installed", "after"}};
  const ObjectList records = Catalogue::requests({"a:setup", "b:setup"});
  Catalogue plain(products, dependencies);
  const auto expected = render(groups_of(plain, records));

  // Every product and its depot record known: no bulk read of either.
  Catalogue all(products, dependencies);
  ActionGroupOptions known;
  // These are the very objects the fake would return, which meets the condition that known records
  // equal what the engine's own reads give.
  known.known_products = all.reads.product_list;
  known.known_products_on_depots = all.reads.on_depots;
  const auto with_all = get_product_action_groups(all.reads, records, known);
  ASSERT_EQ(with_all.size(), 1u);
  EXPECT_EQ(render(with_all.front().second), expected);
  // The reads for c remain, because its stored record on the client and its own dependencies are
  // not among the known records.
  EXPECT_THAT(all.reads.calls, ElementsAre("client_depots", "dependencies", "product_on_client c", "dependencies c"));

  // A product without its depot record known is read as before.
  Catalogue some(products, dependencies);
  ActionGroupOptions partly;
  partly.known_products = some.reads.product_list;
  // Covers a and b but not c, as the depot records were added in product order. This one gap
  // brings back both bulk reads, although each product record is known.
  partly.known_products_on_depots = {some.reads.on_depots[0], some.reads.on_depots[1]};
  const auto with_some = get_product_action_groups(some.reads, records, partly);
  ASSERT_EQ(with_some.size(), 1u);
  EXPECT_EQ(render(with_some.front().second), expected);
  EXPECT_THAT(some.reads.calls, ElementsAre("client_depots", "dependencies", "products", "products_on_depots",
                                            "product_on_client c", "dependencies c"));
}

// Covers the one change the engine may make to given records. `base` is installed according to the
// stored records and `base--x` is requested without a status, so after the call the request record
// itself says "installed".
TEST(ActionGroupsTest, RfcRecordTakesTheInstalledStateOfItsBase) {
  Catalogue catalogue({{"app"}, {"base"}, {"base--x"}}, {{"app", "setup", "base", "", "installed", "before"}},
                      {{"base", "installed"}});
  const ObjectList records = Catalogue::requests({"base--x:setup", "app:setup"});
  // Has to exist before the call, so that the messages logged during it are captured.
  kelm::testing::LogCapture capture;
  (void)groups_of(catalogue, records);
  EXPECT_EQ(kelm::types::to_text(records.front()->get("installationStatus")), "installed");
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Using rfc product: base--x"));

  // With a request of its own the base product is not replaced: the installed base fulfils the
  // dependency and the RFC record stays as given.
  Catalogue requested({{"app"}, {"base"}, {"base--x"}}, {{"app", "setup", "base", "", "installed", "before"}},
                      {{"base", "installed", "setup"}});
  // Built anew because the first run has marked its own records as installed; reusing them would
  // make the null check below fail.
  const ObjectList given = Catalogue::requests({"base--x:setup", "app:setup"});
  EXPECT_THAT(render(groups_of(requested, given)), ElementsAre("0: base--x:setup#0", "0: app:setup#1"));
  EXPECT_TRUE(given.front()->get("installationStatus").is_null());
}

// Three clients with one record each show that a client stays in the result even if nothing can be
// ordered for it. Results follow the order in which the clients first occur: the assigned client,
// the depot id and the client without an assignment.
TEST(ActionGroupsTest, ClientsWithoutDepotAndUnavailableProducts) {
  Catalogue catalogue({{"a"}, {"x", 0, {"setup"}, false}}, {});
  ObjectList records = Catalogue::requests({"x:setup"});
  // A depot id in a client's place: ordered against that depot.
  records.push_back(Catalogue::record("a", "setup", {}, kDepot));
  records.push_back(Catalogue::record("a", "setup", {}, "other.test.local"));
  kelm::testing::LogCapture capture;
  const auto result = get_product_action_groups(catalogue.reads, records);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].first, kClient);
  // The client's single request was for x, which the depot lacks, so its entry stays with an empty
  // list.
  EXPECT_THAT(result[0].second, IsEmpty());
  EXPECT_THAT(render(result[1].second), ElementsAre("0: a:setup#0"));
  EXPECT_THAT(result[2].second, IsEmpty());
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Product not available on depot: Product 'x' (version: None-None) "
                                                    "not found on depot d.test.local"));

  // The same unavailable product ends the call once it may no longer be ignored.
  EXPECT_THROW(get_product_action_groups(catalogue.reads, Catalogue::requests({"x:setup"}),
                                         {.ignore_unavailable_products = false}),
               KelmProductNotAvailableOnDepotError);
  EXPECT_THAT(get_product_action_groups(catalogue.reads, {}), IsEmpty());
}

// An empty status here gives a dependency with neither a required action nor a required status,
// and the error then names the value "None". The text "unknown" is reported as it stands.
TEST(ActionGroupsTest, InvalidInstallationStatusEndsTheCall) {
  for (const char* status : {"unknown", ""}) {
    Catalogue catalogue({{"a"}, {"b"}}, {{"a", "setup", "b", "", status, "before"}});
    try {
      (void)get_product_action_groups(catalogue.reads, Catalogue::requests({"a:setup"}));
      // Without this line a call that returns normally would let the test pass.
      ADD_FAILURE() << "no error for " << status;
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                fmt::format("Invalid requiredInstallationStatus: '{}'", *status ? status : "None"));
    }
  }
}

// The test does not create the "debug" directory itself, so finding a file in it shows that the
// call made it.
TEST(ActionGroupsTest, WritesPrivateDebugFilesPerClient) {
  kelm::testing::TempDir temp;
  Catalogue catalogue({{"a"}}, {});
  kelm::testing::LogCapture capture;
  (void)get_product_action_groups(catalogue.reads, Catalogue::requests({"a:setup"}),
                                  {.debug_log = "poc seq", .debug_dir = temp / "debug"});
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(temp / "debug")) files.push_back(entry.path());
  // One client in the request, hence one file.
  ASSERT_EQ(files.size(), 1u);
  // The blank in "poc seq" and the dots of the client id come out as underscores. What follows the
  // last dash is left open, so just the start of the name is compared.
  EXPECT_THAT(files.front().filename().string(), ::testing::StartsWith("poc_seq-c_test_local-"));
  std::ifstream in(files.front());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The content is a JSON list of groups in transport form. The check stops at the first record's
  // opening brace, before any of its fields.
  EXPECT_THAT(content, ::testing::StartsWith(R"([{"priority":0,"product_on_clients":[{)"));
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, "Writing product action group debug log to: " + files.front().string()));

  // A directory reached through a link is refused; the ordering goes on.
  std::filesystem::create_directory_symlink(temp / "debug", temp / "link");
  const auto result = get_product_action_groups(catalogue.reads, Catalogue::requests({"a:setup"}),
                                                {.debug_log = "poc_seq", .debug_dir = temp / "link"});
  EXPECT_EQ(result.front().second.size(), 1u);
  // The capture spans both calls, so a count of one also shows that the first call, with a proper
  // directory, logged no error.
  EXPECT_EQ(capture.at_least(kelm::logging::ERROR).size(), 1u);
}


// Random catalogues, dependencies and requests; each case's whole answer (groups in transport
// form without the records' modification times, the given records afterwards, the reads made)
// against the digest of the answer that the engine gave when the case was written.
struct RandomInputs {
  // Everything one seed determines. The rows have the same form as in the written cases and go
  // into `Catalogue` unchanged.
  std::vector<ProductRow> products;
  std::vector<DependencyRow> dependencies;
  std::vector<StoredRow> stored;
  std::vector<std::string> requests;
  // Makes `random_case` run with unavailable products treated as errors. The order-only comparison
  // does not use it.
  bool strict = false;
};

// Gives the same inputs for a seed each time. The draws share one generator, so adding, removing
// or moving a `pick` shifts the later values and with them the stored digests.
RandomInputs random_inputs(std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Returns 0 to n - 1; n must not be 0. The standard fixes the output of `mt19937` but not that
  // of its distributions, so the plain remainder keeps the inputs equal across standard libraries.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Between 3 and 10 products.
  const std::size_t count = 3 + pick(8);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(fmt::format("p{}", i));
  // Now and then an RFC product of the first product.
  if (pick(3) == 0) ids.push_back("p0--rfc");
  static const std::vector<std::string> kActions{"setup", "uninstall", "update", "once", "always", "custom"};
  std::vector<ProductRow> products;
  for (const auto& id : ids) {
    // Priorities run from -3 to 3. The cast comes before the subtraction because `pick` is
    // unsigned: a draw of 0 has to become -3 and not wrap around. One product in eight, on
    // average, is missing on the depot. Values in a braced list are evaluated from left to right,
    // so the priority is drawn first.
    ProductRow row{id, static_cast<std::int64_t>(pick(7)) - 3, {}, pick(8) != 0};
    for (const auto& action : kActions) {
      // Each action has a script with a chance of two in three, so a product may also end up with
      // none.
      if (pick(3) != 0) row.scripts.push_back(action);
    }
    products.push_back(row);
  }
  static const std::vector<std::string> kTypes{"", "before", "after"};
  std::vector<DependencyRow> dependencies;
  // From none up to twice `count`; for 3 products that is 0 to 6.
  const std::size_t dependency_count = pick(count * 2 + 1);
  for (std::size_t i = 0; i < dependency_count; ++i) {
    // Both ends are drawn independently, so self-dependencies, repeated pairs and cycles can come
    // up.
    DependencyRow row{ids[pick(ids.size())], pick(4) == 0 ? "uninstall" : "setup", ids[pick(ids.size())]};
    // Each row demands either an action or a status, not both. The action is one of the first
    // three entries of `kActions`, so their order in that list matters: setup, uninstall, update.
    switch (pick(3)) {
      case 0: row.required_action = kActions[pick(3)]; break;
      case 1: row.required_status = "installed"; break;
      default: row.required_status = pick(2) == 0 ? "installed" : "not_installed"; break;
    }
    row.type = kTypes[pick(kTypes.size())];
    dependencies.push_back(row);
  }
  std::vector<StoredRow> stored;
  for (const auto& id : ids) {
    if (pick(3) != 0) continue;
    // A stored request of "setup" comes up now and then, since a base product with a request of
    // its own is treated differently from one without.
    stored.push_back({id, pick(2) == 0 ? "installed" : "not_installed", pick(3) == 0 ? "setup" : "none"});
  }
  std::vector<std::string> requests;
  static const std::vector<std::string> kRequests{"setup", "uninstall", "update", "none", "", "once"};
  for (const auto& id : ids) {
    // About half of the products are requested, and the list may come out empty; users of it have
    // to cope with that.
    if (pick(2) != 0) continue;
    std::string request = id + ":" + kRequests[pick(kRequests.size())];
    if (pick(3) == 0) request += pick(2) == 0 ? ":installed" : ":not_installed";
    requests.push_back(request);
  }

  // Drawn after everything else, so the other inputs of a seed do not depend on it.
  const bool strict = pick(6) == 0;
  return {products, dependencies, stored, requests, strict};
}

// Puts everything observable about one run into a text: the groups, or the error in their place,
// then the installation status of each given record and the reads. The call finishes before the
// loop starts, so an error thrown by it leaves no partial groups in the text.
std::string random_case(std::uint32_t seed) {
  const auto [products, dependencies, stored, requests, strict] = random_inputs(seed);
  Catalogue catalogue(products, dependencies, stored);
  const ObjectList records = Catalogue::requests(requests);
  std::string text;
  try {
    for (const auto& [client, groups] :
         get_product_action_groups(catalogue.reads, records, {.ignore_unavailable_products = !strict})) {
      text += client + "\n";
      for (const auto& group : groups) {
        Map form = group.serialize();
        for (Value& record : form.at("product_on_clients").as_list()) record.as_map().erase("modificationTime");
        text += kelm::types::json_encode(Value(std::move(form))) + "\n";
      }
    }
  } catch (const std::exception& error) {
    text += fmt::format("error: {}\n", error.what());
  }
  // Read after the call, so a status that the engine set on an RFC record shows up here; an unset
  // one is written as null.
  for (const auto& record : records) text += kelm::types::json_encode(record->get("installationStatus")) + " ";
  text += "\n" + fmt::format("{}", fmt::join(catalogue.reads.calls, "\n"));
  return text;
}

// Mixes in each byte by an exclusive or followed by a multiplication that wraps at 64 bits, which
// unsigned arithmetic defines. Reading the text as unsigned char keeps bytes above 127 from being
// sign-extended on platforms where char is signed. The result is padded to 16 digits, the width of
// the table entries.
std::string digest(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return fmt::format("{:016x}", hash);
}

TEST(ActionGroupsTest, RandomCasesKeepTheirAnswers) {
  // The position is the seed: the first entry belongs to seed 0. An entry should change just when
  // a different answer for that seed is intended.
  const std::vector<std::string> expected = {
      "7b181e9319979dc6", "fec419dee74fa2f9", "2e23fe1ee7a74ab5", "2e65cf1a93d8fa35", "29439fb26a31148b", "440a03693883645a",
      "39d6205b0fa78612", "e6a005b973d02570", "e2b017a0ed79f1ba", "794fa8bce88a57bf", "073f383c52335c4f", "3f79d0ab306a6abb",
      "f50db00d2d7e46e1", "08561c7b06873113", "c397de6cd2305a60", "2bba3b07001bb01b", "1ffb7b67fb93da07", "29c7f34c1b615681",
      "61f8a66bc52d813c", "abe4cecaaf6b0fd8", "d88b917aa25160ac", "08c26eace1beebe6", "c78a02aad3ea69ca", "529ef7db7f6dd85e",
      "02ee0dc602b6fd4b", "eb3dc2ab724768c5", "296ff98b325a4761", "e31cfb87a5c8473d", "e070df8ed825f028", "3e54ff8262fc7712",
      "bb42134b760d7e34", "ff4f76bb3e0457d0", "327a069a9dc0d0d1", "36808dfb4187736b", "f435ef5e9761de08", "83511189f7d79383",
      "6d90824f04bad11d", "e4b0dc6e92157d3b", "ba40aad7b8c21428", "44bd31d473cd01cb", "8dd3d0d1224dba1c", "bf75aca3ad4fc000",
      "1b6f40a28daa0dba", "58a622c6321870ee", "c8344954f70d6115", "f84917cc52d6b392", "a888cc54a2ab0ce6", "0ce469cf84a66966",
      "3f7e5796d28605aa", "a6ce04f713811e77", "243fb31716aa20a1", "a85fa1b062166514", "1d0320ca99f3ff43", "5c9ce6048057cf4f",
      "d2ee3fd66fe15682", "f5ab752262fee83c", "7f40aba051d6330b", "16111b742a192ad5", "f942a9a4ab3ae6d4", "ac4b24f15d98a2fc",
      "14c508c8045c7ca0", "00252d70c7a5d894", "0858e5bfe34d1bf4", "03992d612057f166",
  };
  std::vector<std::string> actual;
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    const std::string answer = random_case(seed);
    actual.push_back(digest(answer));
    // Keeps the loop within the table if it is shorter than the number of seeds; the size check at
    // the end then reports the difference.
    if (seed < expected.size()) {
      // A digest says nothing about what changed, so the full answer is printed along with the
      // seed.
      EXPECT_EQ(actual.back(), expected[seed]) << "seed " << seed << ":\n" << answer;
    }
  }
  // On a size mismatch the message lists the actual digests already quoted and separated by
  // commas, in the form the table uses.
  EXPECT_EQ(expected.size(), actual.size()) << fmt::format("\"{}\"", fmt::join(actual, "\", \""));
}

// A caller that takes only the order gets the products of the groups' records, in their order,
// for the same requests without record objects; the reads are the same.
TEST(ActionGroupsTest, OrderOnlyRunsListTheGroupsProducts) {
  // Gives an empty text for a field that is unset or not a string, so that unset and empty
  // statuses become the same text in a request.
  auto text = [](const kelm::objects::BaseObject& record, std::string_view field) {
    const Value& value = record.get(field);
    return value.is_string() ? value.as_string() : std::string();
  };
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    const RandomInputs inputs = random_inputs(seed);
    // `groups_of` needs at least one record to have a client entry to return.
    if (inputs.requests.empty()) continue;
    // Two equal catalogues, one for each way of calling, so that their read logs can be compared
    // afterwards.
    Catalogue grouped(inputs.products, inputs.dependencies, inputs.stored);
    Catalogue ordered(inputs.products, inputs.dependencies, inputs.stored);
    std::string expected;
    try {
      for (const auto& group : groups_of(grouped, Catalogue::requests(inputs.requests))) {
        for (const auto& record : group.product_on_clients) expected += text(*record, "productId") + " ";
      }
    } catch (const std::exception& error) {
      // Replaces the text instead of adding to it, so that a failing seed is compared by its error
      // alone, in the same form as below.
      expected = fmt::format("error: {}", error.what());
    }
    // Serves the record reads from the fake of `ordered`, so this path writes to the same kind of
    // call log as the object path.
    ObjectRecordReads reads(ordered.reads);
    // The product indexes and interned texts in the requests belong to this store, so the same
    // store has to go into the call and also translate the answer back to ids.
    RecordStore store;
    std::vector<ProductRequest> requests;
    for (const auto& record : Catalogue::requests(inputs.requests)) {
      const Value& type = record->get("productType");
      // An unset product type is passed as `kNullText`, while the other texts fall back to the
      // interned empty text.
      requests.push_back({.product = store.product_index(text(*record, "productId")),
                          .product_type = type.is_string() ? store.intern(type.as_string()) : kNullText,
                          .action_request = store.intern(text(*record, "actionRequest")),
                          .installation_status = store.intern(text(*record, "installationStatus"))});
    }
    std::string actual;
    try {
      // `store_known` is false although the store already holds the requested ids: they were
      // merely registered, and no product has been read yet.
      for (ProductIndex product : get_product_order(reads, store, false, kClient, requests)) {
        actual += store.product_id(product) + " ";
      }
    } catch (const std::exception& error) {
      actual = fmt::format("error: {}", error.what());
    }
    EXPECT_EQ(actual, expected) << "seed " << seed;
    // Equal logs show that leaving out the record objects saves no reads and adds none.
    EXPECT_EQ(ordered.reads.calls, grouped.reads.calls) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vozarerid::backend::ordering
