/*
 * Exercises the manager with real shared objects and a Redis server, from installed folder to
 * answered request. Each test copies prebuilt add-ons into two temporary add-on directories, loads
 * them and then looks at the registered ids, the failure record and the responses the application
 * gives. The add-ons call back into this binary through `test_addon_event`, which fills a
 * process-wide list; it outlives a single test, so it is cleared in the set-up and before each
 * sequence under test.
 */
#include "server/addon/addon_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace {
std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}
}  // namespace

// Called by the test add-ons.
extern "C" __attribute__((visibility("default"))) void test_addon_event(const char* event) {
  // Needs C linkage and default visibility, so that the dynamic linker can bind the add-ons' call
  // by its plain name to this binary.
  events().emplace_back(event);
}

namespace vozarerid::addon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps the last complete response for inspection. Streamed parts are discarded and WebSockets get
// a null pointer, so a handler that streams would leave `response` as it was.
class Sink : public application::ResponseSink {
 public:
  application::Response response;
  boost::asio::awaitable<void> send_response(application::Response r) override {
    response = std::move(r);
    co_return;
  }
  boost::asio::awaitable<void> send_head(application::Response) override { co_return; }
  boost::asio::awaitable<void> send_chunk(std::string) override { co_return; }
  boost::asio::awaitable<void> send_end() override { co_return; }
  boost::asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }
};

class AddonManagerTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // A skip in the base set-up returns from that function only, so it has to be tested here
    // before going on.
    if (IsSkipped()) return;
    events().clear();
    // Folders without a code file: loading must pass over them without recording a failure.
    fs::create_directories(first_.path() / "x");
    fs::create_directories(second_.path() / "x");
    // The missing directory stands between the two real ones, so the tests also show that loading
    // goes on after it.
    manager_ = std::make_unique<AddonManager>(
        app_, redis::testing::test_access(), [this] { return std::vector<std::string>{first_.path().string(), "/no/such/dir", second_.path().string()}; });
  }

  // An add-on folder holding the code of one test build.
  static fs::path install(const fs::path& dir, const std::string& folder, const char* library) {
    const fs::path lib = dir / folder / fs::path(kAddonCodeEntry).parent_path();
    fs::create_directories(lib);
    // Modes are set explicitly because the umask might leave the group write bit, which the
    // manager refuses.
    fs::permissions(dir / folder, fs::perms(0755));
    fs::permissions(lib, fs::perms(0755));
    fs::copy_file(library, dir / folder / kAddonCodeEntry, fs::copy_options::overwrite_existing);
    fs::permissions(dir / folder / kAddonCodeEntry, fs::perms(0644));
    return dir / folder;
  }

  // Sends a request through the application's own routing and returns status and body in one
  // string, such as "200 hello from test a".
  std::string get(const std::string& path) {
    application::Request request;
    request.method = "GET";
    request.target = request.path = path;
    Sink sink;
    application::Responder responder(sink);
    redis::testing::run_async(app_.handle(request, responder));
    return std::to_string(sink.response.status) + " " + sink.response.body;
  }

  // Reads the record straight from Redis, as "folder: error". The manager pushes at the head of
  // the list, so the latest failure comes first.
  std::vector<std::string> failures() {
    auto client = redis::testing::test_client();
    std::vector<std::string> out;
    const std::string key = redis::testing::test_access().key("state:application:addons:errors");
    for (const auto& folder : client.command("LRANGE", key, "0", "-1").elements) {
      const auto error = client.command("HGET", key + ":" + folder.str, "error");
      out.push_back(folder.str + ": " + error.str);
    }
    return out;
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& addon : manager_->addons()) out.push_back(addon->id());
    return out;
  }

  kelm::testing::TempDir first_;
  kelm::testing::TempDir second_;
  application::VozareridApp app_;
  std::unique_ptr<AddonManager> manager_;
};

TEST_F(AddonManagerTest, LoadsMountsAndFindsByPath) {
  install(first_.path(), "foo", VOZARERID_TEST_ADDON_FOO);
  install(first_.path(), "broken", VOZARERID_TEST_ADDON_NONAME);
  // A "lib" directory without the shared object is no add-on, so it must not show up among the
  // failures.
  fs::create_directories(first_.path() / "not-an-addon/lib");
  install(second_.path(), "foobar", VOZARERID_TEST_ADDON_FOOBAR);
  install(second_.path(), "test", VOZARERID_TEST_ADDON_A);
  manager_->load_addons();

  // Only the first place is certain: "foo" is the one loadable add-on of the first directory,
  // while the two of the second come in directory order.
  EXPECT_EQ(ids().front(), "foo");
  EXPECT_THAT(ids(), UnorderedElementsAre("foo", "foobar", "test"));
  EXPECT_THAT(failures(), ElementsAre("broken: Attribute 'name' is not set"));
  EXPECT_EQ(get("/addons/test/hello"), "200 hello from test a");

  struct Case {
    std::string path;
    std::string id;  // empty: none
  };
  // Case is ignored, so "/ADDONS/Test/page" matches "/addons/test". "/addons/foobar/x" also begins
  // with "/addons/foo", and "foo" was loaded earlier, so it is the one returned. "/addons" is
  // shorter than any prefix and finds nothing.
  for (const auto& item : std::vector<Case>{{"/ADDONS/Test/page", "test"},
                                            {"/addons/foobar/x", "foo"},
                                            {"/addons/foo", "foo"},
                                            {"/addons", ""},
                                            {"", ""},
                                            {"/admin", ""}}) {
    SCOPED_TRACE(item.path);
    const auto addon = manager_->get_addon_by_path(item.path);
    EXPECT_EQ(addon ? addon->id() : "", item.id);
  }

  // The hooks of the session middleware.
  application::Request request;
  request.path = "/addons/test/hook";
  Sink sink;
  application::Responder responder(sink);
  const auto addon = manager_->get_addon_by_path(request.path);
  EXPECT_TRUE(redis::testing::run_async(addon->handle_request(request, responder)));
  EXPECT_EQ(sink.response.body, "hook of test");
  EXPECT_EQ(addon->data_path(), (second_.path() / "test/data").string());
}

TEST_F(AddonManagerTest, ReloadRunsNewCodeAndRenewsTheFailureRecord) {
  const auto folder = install(first_.path(), "test", VOZARERID_TEST_ADDON_A);
  install(first_.path(), "broken", VOZARERID_TEST_ADDON_NONAME);
  install(second_.path(), "failing", VOZARERID_TEST_ADDON_FAILLOAD);
  manager_->load_addons();
  // An add-on whose on_load failed stays registered.
  EXPECT_THAT(ids(), UnorderedElementsAre("test", "failload"));
  EXPECT_THAT(failures(), UnorderedElementsAre("broken: Attribute 'name' is not set", "failing: on_load failed"));
  EXPECT_EQ(get("/addons/test/hello"), "200 hello from test a");

  // One failing folder disappears and another add-on gets new code under the same path, so the
  // reload must both shorten the failure record and change the response.
  fs::remove_all(first_.path() / "broken");
  install(first_.path(), "test", VOZARERID_TEST_ADDON_B);
  events().clear();
  manager_->reload_addons();
  EXPECT_THAT(events(), UnorderedElementsAre("unload test", "unload failload", "load test", "load failload"));
  // Both unloads come before the first load. Within each pair the order depends on the directory
  // listing, hence the unordered match.
  EXPECT_THAT(std::vector<std::string>(events().begin(), events().begin() + 2),
              UnorderedElementsAre("unload test", "unload failload"));
  EXPECT_THAT(failures(), ElementsAre("failing: on_load failed"));
  EXPECT_EQ(get("/addons/test/hello"), "200 hello from test b");

  manager_->unload_addon("test");
  EXPECT_EQ(get("/addons/test/hello").substr(0, 3), "404");
  EXPECT_EQ(manager_->get_addon_by_path("/addons/test"), nullptr);
  // Loading a single folder brings back an add-on that was unloaded by id; the reload after it
  // must touch this one alone.
  manager_->load_addon(folder.string());
  events().clear();
  manager_->reload_addon("test");
  EXPECT_THAT(events(), ElementsAre("unload test", "load test"));
  for (const auto& call : {std::function<void()>([&] { manager_->unload_addon("nope"); }),
                           std::function<void()>([&] { manager_->reload_addon("nope"); })}) {
    EXPECT_EQ(kelm::testing::error_of(call), "Addon 'nope not loaded");
  }
}

TEST_F(AddonManagerTest, SameIdLaterWinsAndUnsafeFilesAreRefused) {
  // Both builds carry the id "test". The second directory is loaded later, so build b takes over
  // the entry and its routes, and one id remains.
  install(first_.path(), "one", VOZARERID_TEST_ADDON_A);
  install(second_.path(), "two", VOZARERID_TEST_ADDON_B);
  const auto unsafe = install(second_.path(), "unsafe", VOZARERID_TEST_ADDON_FOO);
  // 0775 adds the group write bit to "lib" alone. The folder itself passes the check, so the
  // message names "lib".
  fs::permissions(unsafe / "lib", fs::perms(0775));
  manager_->load_addons();
  EXPECT_THAT(ids(), ElementsAre("test"));
  EXPECT_EQ(get("/addons/test/hello"), "200 hello from test b");
  EXPECT_THAT(failures(), ElementsAre(HasSubstr("unsafe: '" + (unsafe / "lib").string() + "' is writable by group")));

  EXPECT_EQ(kelm::testing::error_of([] { Addon("x", "X", "", "/p"); }), "Attribute 'version' is not set");
  // With all three empty, the id is reported, being checked first.
  EXPECT_EQ(kelm::testing::error_of([] { Addon("", "", "", "/p"); }), "Attribute 'id' is not set");
  EXPECT_EQ(Addon("x", "X", "1", "/p").router_prefix(), "/addons/x");
}

}  // namespace
}  // namespace vozarerid::addon
