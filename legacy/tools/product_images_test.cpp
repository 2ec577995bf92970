/*
 * Runs the property functions against a real file backend in a temporary directory. The fixture
 * stores the same product in two versions and puts one of them on the depot, so that lookups must
 * choose between them. Results are read through a newly built backend over the same files, which
 * shows what was stored and not what an object remembers. Further tests count tracked updates to
 * prove which backend in a chain receives the calls, and compare the messages of failed lookups.
 */
#include "legacy/tools/product_images.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/testing/error_of.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/modification_tracking.hpp"
#include "legacy/backend/remote/dispatcher.hpp"

namespace kelm::legacy::tools {
namespace {

using objects::ObjectList;
using types::List;
using types::Map;
using types::Value;

// Serves as configuration server id, depot id and host name at once; the version lookup finds the
// product on the depot only because these agree.
constexpr std::string_view kServer = "config.test.local";

// A file backend with the configuration server and a netboot product "win10" whose properties
// exist in versions 1.0-1 and 2.0-1; version 2.0-1 is on the server's depot.
class ProductImagesTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the environment and the backend
  // are ready for the inserts. The server goes in first, then the products with their properties,
  // and last the link from product to depot.
  ProductImagesTest() {
    backend_.backend_createBase();
    call("host_insertObject", Map{{"type", "KelmConfigserver"},
                                  {"id", std::string(kServer)},
                                  {"kelmHostKey", "0123456789abcdef0123456789abcdef"},
                                  {"depotLocalUrl", "file:///var/lib/kelm/depot"},
                                  {"depotRemoteUrl", "smb://config/kelm_depot"},
                                  {"repositoryLocalUrl", "file:///var/lib/kelm/repository"},
                                  {"isMasterDepot", true}});
    // Both versions get identical properties, so a query by product and property id alone finds
    // two, and the depot has to decide.
    for (const char* version : {"1.0", "2.0"}) {
      call("product_insertObject",
           Map{{"type", "NetbootProduct"}, {"id", "win10"}, {"productVersion", version}, {"packageVersion", "1"}});
      for (const char* property : {"imagename", "system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
        // "old" is in none of the lists the tests write, so a value still reading "old" was not
        // touched.
        call("productProperty_insertObject", Map{{"type", "UnicodeProductProperty"},
                                                 {"productId", "win10"},
                                                 {"productVersion", version},
                                                 {"packageVersion", "1"},
                                                 {"propertyId", property},
                                                 {"possibleValues", List{"old"}},
                                                 {"defaultValues", List{"old"}}});
      }
    }
    // Ties the server's depot to 2.0-1, the version that property() reads back.
    call("productOnDepot_insertObject", Map{{"type", "ProductOnDepot"},
                                            {"productId", "win10"},
                                            {"productType", "NetbootProduct"},
                                            {"productVersion", "2.0"},
                                            {"packageVersion", "1"},
                                            {"depotId", std::string(kServer)}});
  }

  // Used for the fixture's backend and for each reader, so all of them work on the same files. The
  // user and group are those of the running process.
  Map options() const {
    return Map{{"baseDir", (dir_.path() / "tree").string()},
               {"hostKeyFile", (dir_.path() / "pckeys").string()},
               {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
               {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
               {"depotId", std::string(kServer)}};
  }
  // Wraps the argument as the only positional parameter and drops the result.
  void call(const std::string& operation, Value argument) { backend_.call(operation, {std::move(argument)}); }
  // The property of the version on the depot, as a fresh backend reads it from the files.
  Map property(const std::string& propertyId) {
    backend::FileBackend reader(options(), [] { return std::string(kServer); });
    const Map filter{{"productId", "win10"}, {"productVersion", "2.0"}, {"propertyId", propertyId}};
    const ObjectList found = reader.call("productProperty_getObjects", {}, filter).objects();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The empty map covers the case without a match.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Map{} : found[0]->to_hash();
  }

  // The order of these members matters: backend_ is built from options(), which needs dir_, and
  // they are destroyed in reverse, so the directory outlives the backend.
  testing::TempDir dir_;
  testing::ScopedEnv host_id_{"KELM_HOST_ID", std::string(kServer)};
  backend::FileBackend backend_{options(), [] { return std::string(kServer); }};
};

TEST_F(ProductImagesTest, WritesImageNamesAndLanguagesIntoTheVersionOnTheDepot) {
  // The upper-case id checks that it is normalized before the lookup. The stored default "old" is
  // not among the names, so the first name given, "Windows 10 Pro", must become the default,
  // although sorting puts it second in the possible values.
  writeImageInformation(backend_, "WIN10", {"Windows 10 Pro", "Windows 10 Home"},
                        std::vector<std::string>{"de-DE", "en-US"}, "en-US");
  const Map imagename = property("imagename");
  // The backend keeps possible values sorted.
  EXPECT_EQ(types::repr(imagename.at("possibleValues")), types::repr(Value(List{"Windows 10 Home", "Windows 10 Pro"})));
  EXPECT_EQ(imagename.at("defaultValues"), Value(List{"Windows 10 Pro"}));
  for (const char* language : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
    const Map written = property(language);
    EXPECT_EQ(written.at("possibleValues"), Value(List{"de-DE", "en-US"})) << language;
    EXPECT_EQ(written.at("defaultValues"), Value(List{"en-US"})) << language;
  }

  // A default that is one of the names stays; a default language not among the languages leaves
  // the language defaults alone.
  writeImageInformation(backend_, "win10", {"Other", "Windows 10 Home"},
                        std::vector<std::string>{"en-US", "de-DE", "fr-FR"}, "es-ES");
  // The default was "Windows 10 Pro", which is missing from the new names, so the first of them
  // replaced it.
  EXPECT_EQ(property("imagename").at("defaultValues"), Value(List{"Other"}));
  // "Other" is now second in the list but still in it, so it must stay the default. Leaving out
  // the languages also checks that the language properties keep what the previous call wrote.
  writeImageInformation(backend_, "win10", {"Windows 10 Home", "Other"});
  EXPECT_EQ(property("imagename").at("defaultValues"), Value(List{"Other"}));
  EXPECT_EQ(property("winpe_uilanguage").at("possibleValues"), Value(List{"de-DE", "en-US", "fr-FR"}));
  // "es-ES" was not among the languages of the second call, so the default from the first call
  // remains.
  EXPECT_EQ(types::repr(property("winpe_uilanguage").at("defaultValues")), types::repr(Value(List{"en-US"})));
}

// Counts the updates reported by the tracking backends it listens to.
struct UpdateCounter : backend::BackendModificationListener {
  void objectUpdated(backend::ModificationTrackingBackend&, const Value&) override { ++updates; }
  int updates = 0;
};

TEST_F(ProductImagesTest, WritesThroughTheDispatcherOnTheChainOfWrappedBackends) {
  const Map settings = options();
  // The doubled braces are fmt escapes for single ones. The file repeats the fixture's
  // directories, so property() can read what the dispatcher writes.
  testing::write_file(dir_.path() / "conf" / "files.conf",
                      fmt::format("module = 'File'\nconfig = {{'baseDir': '{}', 'hostKeyFile': '{}', 'fileUserName': "
                                  "'{}', 'fileGroupName': '{}', 'depotId': '{}'}}\n",
                                  types::to_text(settings.at("baseDir")), types::to_text(settings.at("hostKeyFile")),
                                  types::to_text(settings.at("fileUserName")),
                                  types::to_text(settings.at("fileGroupName")), kServer));
  // The pattern ".*" routes every method to the backend "files", which is set up by files.conf in
  // the configuration directory.
  backend::BackendDispatcher dispatcher(Map{{"dispatchConfig", List{Value(List{Value(".*"), Value(List{"files"})})}},
                                            {"backendConfigDir", (dir_.path() / "conf").string()}});
  // Builds the chain from the inside out: outer wraps tracking, which wraps the dispatcher.
  // Starting at outer, the search has to pass the tracking backend to reach the dispatcher.
  backend::ModificationTrackingBackend tracking(dispatcher);
  backend::ExtendedBackend outer(static_cast<backend::Backend&>(tracking));
  UpdateCounter counter;
  tracking.addBackendChangeListener(counter);
  writeImageInformation(outer, "win10", {"Image"}, std::vector<std::string>{"de-DE"}, "de-DE");
  // The calls went to the dispatcher, past the backends around it.
  EXPECT_EQ(counter.updates, 0);
  // The zero count alone could also mean that nothing was written, so the stored values are
  // checked as well.
  EXPECT_EQ(property("imagename").at("possibleValues"), Value(List{"Image"}));
  EXPECT_EQ(property("system_language").at("defaultValues"), Value(List{"de-DE"}));

  // Without a dispatcher on the chain they go to the backend given.
  backend::ModificationTrackingBackend over_files(backend_);
  // The same counter is reused; it still stands at 0 after the calls above.
  over_files.addBackendChangeListener(counter);
  writeImageInformation(over_files, "win10", {"Other"});
  // Without languages only "imagename" is updated, hence exactly one.
  EXPECT_EQ(counter.updates, 1);
  EXPECT_EQ(property("imagename").at("possibleValues"), Value(List{"Other"}));
}

TEST_F(ProductImagesTest, FailuresNameWhatIsMissing) {
  EXPECT_EQ(testing::error_of([&] { writeImageInformation(backend_, "", {"x"}); }), "Not a valid productId: ''");
  EXPECT_EQ(testing::error_of([&] { _getProductProperty(backend_, "win10", "nothere"); }),
            "No property 'nothere' for product 'win10'' found!");
  {
    // Two versions match, so the lookup turns to the depot of the host named here, where the
    // product is not present. The enclosing block restores the fixture's host name for the checks
    // that follow.
    const testing::ScopedEnv other_server("KELM_HOST_ID", "other.test.local");
    EXPECT_EQ(testing::error_of([&] { _getProductProperty(backend_, "win10", "imagename"); }),
              "Did not find product 'win10' on depot 'other.test.local'");
  }
  // A missing language property fails before any property changes.
  backend_.call("productProperty_deleteObjects",
                {Value(List{Map{{"productId", "win10"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
                                {"propertyId", "winpe_uilanguage_fallback"}},
                            Map{{"productId", "win10"}, {"productVersion", "2.0"}, {"packageVersion", "1"},
                                {"propertyId", "winpe_uilanguage_fallback"}}})});
  // The property was deleted from both versions on purpose: had 1.0 kept it, the first query would
  // find that single match and return it without an error.
  EXPECT_EQ(testing::error_of([&] {
              writeImageInformation(backend_, "win10", {"A"}, std::vector<std::string>{"de-DE"});
            }),
            "No property 'winpe_uilanguage_fallback' for product 'win10'' found!");
  // This property was looked up successfully before the third one failed, yet it still holds
  // "old", since updates start only after all three lookups.
  EXPECT_EQ(property("system_language").at("possibleValues"), Value(List{"old"}));
}

}  // namespace
}  // namespace kelm::legacy::tools
