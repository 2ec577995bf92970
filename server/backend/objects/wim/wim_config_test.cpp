/*
 * Runs the WIM methods through a real backend on a test database, with the external imaging
 * program replaced by a stub that prints recorded text. The fixture creates one product, its depot
 * entry and the four properties, and each test then changes rows or stub output before calling an
 * RPC method. Results are checked by reading the properties back, and the stub's call list shows
 * which image file was asked for. Expected values depend on the recorded outputs, so changing
 * those files changes the tests.
 */
#include "server/backend/objects/wim/wim_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::backend::wim {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Without the environment variable the root is found from this source file: four levels up from
// server/backend/objects/wim.
std::string recorded(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  const fs::path root = source != nullptr ? fs::path(source) : fs::path(__FILE__).parent_path() / "../../../..";
  return kelm::testing::read_file(root / "common/package/testdata" / name);
}

// A netboot product "win10" 1.0-1 on the configuration server's depot with the four properties
// that the image information fills; `wimlib-imagex` is a stub printing a recorded output.
class WimConfigTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before a database is used.
    if (IsSkipped()) return;
    // Product writes clear the RPC cache in Redis.
    REQUIRE_REDIS();
    // The prefix doubles as a marker for TearDown: while it is empty, no Redis settings have been
    // changed.
    redis_prefix_ = redis::testing::use_test_server();
    // The WIM methods call product, host and property methods by name through the registry, so
    // those groups have to be registered beside their own.
    make_backend({&rpc::register_host_methods, &rpc::register_product_methods, &rpc::register_product_on_depot_methods,
                  &rpc::register_product_property_methods, kWimGroup.register_methods});
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver')");
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('win10', '1.0', '1', 'NetbootProduct')");
    // The depot entry names version 1.0-1, which later decides between property versions. The host
    // and product rows it refers to are inserted first.
    backend().call("productOnDepot_insertObject",
                   {Value(Map{{"productId", "win10"}, {"productType", "NetbootProduct"}, {"productVersion", "1.0"},
                              {"packageVersion", "1"}, {"depotId", "config.test.local"}})});
    // "Windows 7" is deliberately not a name in the recorded output, so an update has to replace
    // both the possible values and the default.
    property("imagename", List{"Windows 7"}, List{"Windows 7"});
    for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
      property(id, List{"de-DE"}, List{"de-DE"});
    }
    stubs_.output("wimlib-imagex", recorded("wim_info_install.txt"));
  }
  void TearDown() override {
    // Also runs when SetUp left early. Test keys are deleted before the settings are reset, while
    // the test server is still the configured one.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  // Creates the property for version 1.0-1 only; a test that needs another version has to make the
  // call itself.
  void property(const std::string& id, List possible, List defaults) {
    backend().call("productProperty_createObjects",
                   {Value(List{Value(Map{{"type", "UnicodeProductProperty"},
                                         {"productId", "win10"},
                                         {"productVersion", "1.0"},
                                         {"packageVersion", "1"},
                                         {"propertyId", id},
                                         {"possibleValues", std::move(possible)},
                                         {"defaultValues", std::move(defaults)},
                                         {"editable", true}})})});
  }
  // "<possible values> <default values>" of a property, as JSON.
  std::string lists(const std::string& id) {
    // Filters by property id alone and shows the first match, so it suits tests with one version
    // per property.
    const Value read = backend().call("productProperty_getObjects", {Value(List{"possibleValues", "defaultValues"})},
                                      {{"propertyId", id}});
    if (read.as_list().empty()) return "<none>";
    const Map& p = read.as_list().front().as_map();
    return kelm::types::json_encode(*p.find("possibleValues")) + " " +
           kelm::types::json_encode(*p.find("defaultValues"));
  }
  // Gives "<no error>" when the call succeeds, else the error class and message as one string, so
  // both outcomes can be compared as text.
  std::string run(List args) {
    return rpc::testing::failure_of([&] { backend().call("updateWIMConfigFromPath", std::move(args)); });
  }
  // The recorded output with the second image's default language set to `language`.
  static std::string with_second_default(const std::string& language) {
    std::string text = recorded("wim_info_install.txt");
    const std::string line = "Default Language:       de-DE";
    // The search text includes the exact column spacing of the recorded output. The line must be
    // present, since replacing at a position that was not found throws.
    text.replace(text.find(line), line.size(), "Default Language: " + language);
    return text;
  }

  utils::testing::StubSystem stubs_;
  std::string redis_prefix_;
};

// The recorded file holds two images whose default languages differ, so two distinct defaults
// remain and single_default_language returns none.
TEST_F(WimConfigTest, WritesImageNamesAndLanguagesKeepingDefaultsWithSeveralDefaultLanguages) {
  EXPECT_EQ(run({"/images/install.wim", "win10"}), "<no error>");
  EXPECT_THAT(stubs_.calls(), ElementsAre("wimlib-imagex [info] [/images/install.wim]"));
  // "Windows 7" is no image name: the first image becomes the default.
  EXPECT_EQ(lists("imagename"), R"(["Windows 10 Home","Windows 10 Pro"] ["Windows 10 Home"])");
  // The images' defaults en-US and de-DE set none: the properties keep theirs (values read back
  // sorted).
  for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
    // de-DE stays the default because it was stored before, not because the second image names it.
    EXPECT_EQ(lists(id), R"(["de-DE","en-US"] ["de-DE"])") << id;
  }
}

// Covers the opposite choices: the stored image default is a real image name and stays, although
// another image comes first, and the language default is set because both images now agree on
// en-US.
TEST_F(WimConfigTest, OneDefaultLanguageAndAMatchingImageNameDefault) {
  // The fixture's properties are removed, values before the properties they belong to, so that
  // they can be created again with other contents.
  execute("DELETE FROM `PRODUCT_PROPERTY_VALUE`");
  execute("DELETE FROM `PRODUCT_PROPERTY`");
  property("imagename", List{"Windows 10 Pro"}, List{"Windows 10 Pro"});
  for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
    // Empty lists prove that en-US comes from the image and is not a default that was kept.
    property(id, List{}, List{});
  }
  stubs_.output("wimlib-imagex", with_second_default("en-US"));
  EXPECT_EQ(run({"/images/install.wim", "win10"}), "<no error>");
  EXPECT_EQ(lists("imagename"), R"(["Windows 10 Home","Windows 10 Pro"] ["Windows 10 Pro"])");
  EXPECT_EQ(lists("winpe_uilanguage_fallback"), R"(["de-DE","en-US"] ["en-US"])");
}

TEST_F(WimConfigTest, AnImageNamePropertyWithoutDefaultsGetsTheFirstName) {
  // Deletes the values of all properties but only the "imagename" property itself. The language
  // properties remain as rows without values, which is why "[] []" is expected at the end.
  execute("DELETE FROM `PRODUCT_PROPERTY_VALUE`");
  execute("DELETE FROM `PRODUCT_PROPERTY` WHERE `propertyId` = 'imagename'");
  property("imagename", List{}, List{});
  stubs_.output("wimlib-imagex", recorded("wim_info_boot.txt"));
  EXPECT_EQ(run({"/images/boot.wim", "win10"}), "<no error>");
  EXPECT_EQ(lists("imagename"), R"(["Boot image"] ["Boot image"])");
  // Images without Windows data have no languages: the language properties stay as they were.
  EXPECT_EQ(lists("system_language"), "[] []");
}

// The missing property is the second of the three looked up. If each were written right after its
// lookup, "system_language" would already be changed when the error comes.
TEST_F(WimConfigTest, AMissingLanguagePropertyFailsBeforeAnyLanguageIsWritten) {
  execute("DELETE FROM `PRODUCT_PROPERTY_VALUE` WHERE `propertyId` = 'winpe_uilanguage'");
  execute("DELETE FROM `PRODUCT_PROPERTY` WHERE `propertyId` = 'winpe_uilanguage'");
  EXPECT_EQ(run({"/images/install.wim", "win10"}),
            "BackendMissingDataError: Property 'winpe_uilanguage' not found for product 'win10'");
  // The image names are stored before the language lookup, so they stay changed although the call
  // fails.
  EXPECT_EQ(lists("imagename"), R"(["Windows 10 Home","Windows 10 Pro"] ["Windows 10 Home"])");
  EXPECT_EQ(lists("system_language"), R"(["de-DE"] ["de-DE"])");
  EXPECT_EQ(lists("winpe_uilanguage_fallback"), R"(["de-DE"] ["de-DE"])");
}

TEST_F(WimConfigTest, AnEmptyTargetDoesNothingAndAFailingProgramEndsTheCall) {
  // Empty text and null both mean no target. The empty call list then shows that the image was not
  // even read.
  EXPECT_EQ(run({"/images/install.wim", ""}), "<no error>");
  EXPECT_EQ(run({"/images/install.wim", Value()}), "<no error>");
  EXPECT_THAT(stubs_.calls(), IsEmpty());

  stubs_.output("wimlib-imagex", "[ERROR] Can't open \"/images/install.wim\"\n");
  // A non-zero exit code turns the program's output into the error message, which the assertion
  // expects in full, including the trailing newline.
  stubs_.exit_code("wimlib-imagex", 47);
  try {
    backend().call("updateWIMConfigFromPath", {"/images/install.wim", "win10"});
    // FAIL returns from the test and throws nothing, so the handler below cannot mistake it for
    // the expected error.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to execute wimlib-imagex: 47 - [ERROR] Can't open \"/images/install.wim\"\n");
  }
  // Reading the image comes before any write, so the fixture's values are still there.
  EXPECT_EQ(lists("imagename"), R"(["Windows 7"] ["Windows 7"])");
}

TEST_F(WimConfigTest, UpdateWimConfigFindsTheInstallationImageOfTheProduct) {
  const fs::path sources = kelm::utils::fixed_path("/var/lib/kelm/depot/win10/installfiles/sources");
  // The folder exists but is empty, so the error is about the missing image and the product and
  // depot checks have passed.
  fs::create_directories(sources);
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("updateWIMConfig", {"win10"}); }),
            "BackendIOError: Unable to find install.wim / install.esd in '" + sources.string() + "'");

  // The content does not matter, as the stub prints its recorded output for any file. The
  // upper-case id in the next call has to end up at the same folder.
  kelm::testing::write_file(sources / "install.esd", "image");
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("updateWIMConfig", {"WIN10"}); }), "<no error>");
  EXPECT_THAT(stubs_.calls(), ElementsAre("wimlib-imagex [info] [" + (sources / "install.esd").string() + "]"));
  EXPECT_EQ(lists("imagename"), R"(["Windows 10 Home","Windows 10 Pro"] ["Windows 10 Home"])");

  // Clearing the list lets the next check see one call only. Both files exist from here on, and
  // install.wim must win.
  stubs_.clear_calls();
  kelm::testing::write_file(sources / "install.wim", "image");
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("updateWIMConfig", {"win10"}); }), "<no error>");
  EXPECT_THAT(stubs_.calls(), ElementsAre("wimlib-imagex [info] [" + (sources / "install.wim").string() + "]"));

  // The same id is tried twice: first without a product row, then with one but no depot entry, so
  // each check is reached in turn.
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("updateWIMConfig", {"other"}); }),
            "BackendMissingDataError: No product with ID 'other'");
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
          "('other', '1.0', '1', 'NetbootProduct')");
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("updateWIMConfig", {"other"}); }),
            "BackendMissingDataError: No product 'other' on 'config.test.local'");
}

// The depot still has 1.0-1 while "imagename" now exists for 1.0 and 2.0. The first lookup finds
// two rows, and the depot's version narrows them to one.
TEST_F(WimConfigTest, SeveralPropertyVersionsAreChosenByTheDepotsProductVersion) {
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
          "('win10', '2.0', '1', 'NetbootProduct')");
  backend().call("productProperty_createObjects",
                 {Value(List{Value(Map{{"type", "UnicodeProductProperty"},
                                       {"productId", "win10"},
                                       {"productVersion", "2.0"},
                                       {"packageVersion", "1"},
                                       {"propertyId", "imagename"},
                                       {"possibleValues", List{"old"}},
                                       {"defaultValues", List{"old"}}})})});
  EXPECT_EQ(run({"/images/install.wim", "win10"}), "<no error>");
  // Reads the table directly, as both versions have to be seen side by side: 1.0 has the new
  // names, and 2.0 keeps "old" as its default.
  EXPECT_THAT(rows("SELECT `productVersion`, `value`, `isDefault` FROM `PRODUCT_PROPERTY_VALUE` "
                   "WHERE `propertyId` = 'imagename' ORDER BY `productVersion`, `value`"),
              ElementsAre(R"({"productVersion":"1.0","value":"Windows 10 Home","isDefault":1})",
                          R"({"productVersion":"1.0","value":"Windows 10 Pro","isDefault":0})",
                          R"({"productVersion":"2.0","value":"old","isDefault":1})"));
}

}  // namespace
}  // namespace vozarerid::backend::wim
