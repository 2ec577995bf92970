// A small add-on for the add-on manager's tests, built several times with different ids. It tells
// the test program what happens to it through the program's exported `test_addon_event`.

#include <memory>
#include <stdexcept>
#include <string>

#include "server/addon/addon.hpp"

extern "C" void test_addon_event(const char* event);

namespace {

namespace addon = vozarerid::addon;
namespace application = vozarerid::application;

class TestAddon : public addon::Addon {
 public:
  explicit TestAddon(const std::string& path) : Addon(TEST_ADDON_ID, TEST_ADDON_NAME, "1.0", path) {}

  void on_load(application::VozareridApp& app) override {
    test_addon_event(("load " + id()).c_str());
    app.add_route(router_prefix() + "/hello", [id = id()](application::Request&, application::Responder& responder) {
      return responder.send(application::text_response(200, "hello from " + id + " " TEST_ADDON_TAG));
    });
    if (TEST_ADDON_FAIL_LOAD) throw std::runtime_error("on_load failed");
  }
  void on_unload(application::VozareridApp&) override { test_addon_event(("unload " + id()).c_str()); }

  boost::asio::awaitable<bool> handle_request(application::Request& request,
                                              application::Responder& responder) override {
    if (!request.path.ends_with("/hook")) co_return false;
    co_await responder.send(application::text_response(200, "hook of " + id()));
    co_return true;
  }
  boost::asio::awaitable<bool> handle_request_exception(const std::exception_ptr&, application::Request&,
                                                        application::Responder& responder) override {
    co_await responder.send(application::text_response(418, "failure seen by " + id()));
    co_return true;
  }
};

}  // namespace

extern "C" void vozarerid_addon_definitions(addon::AddonDefinitions& definitions) {
  // A class without an id is passed over.
  definitions.push_back({"", [](const std::string&) -> std::shared_ptr<addon::Addon> {
                           throw std::logic_error("never created");
                         }});
  definitions.push_back({TEST_ADDON_ID, [](const std::string& path) { return std::make_shared<TestAddon>(path); }});
}
