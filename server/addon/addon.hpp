#pragma once
// Add-ons: features installed separately, each a directory in one of the add-on directories
// (option addon-dirs) with its code at `kAddonCodeEntry` and its data in "data/". The code is a
// shared object built against the daemon's headers with the same compiler; its one C entry
// `kAddonEntryPoint` lists the add-on classes it defines, in definition order. The first with a
// non-empty id is the add-on: created with the add-on's directory, it gets the web application in
// `on_load` to add its routes below `router_prefix()`, and the session middleware offers it every
// request below that prefix before authentication, and every such request that failed.
//
//   extern "C" void vozarerid_addon_definitions(vozarerid::addon::AddonDefinitions& definitions) {
//     definitions.push_back({"example", [](const std::string& path) {
//       return std::make_shared<ExampleAddon>(path);   // Addon("example", "Example", "1.0", path)
//     }});
//   }
//
// Add-ons run on the worker's event loop only.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/utils/tracked.hpp"
#include "server/application/app.hpp"
#include "server/application/http_types.hpp"
#include "server/auth/session_middleware.hpp"

namespace vozarerid::addon {

// Where an add-on's code lies in its directory; the administration's installer tests the same.
inline constexpr std::string_view kAddonCodeEntry = "lib/addon.so";
inline constexpr const char* kAddonEntryPoint = "vozarerid_addon_definitions";

class Addon : public auth::AddonRequestHandler, public kelm::utils::Tracked<Addon> {
 public:
  // The name under which the memory diagnostics may track its instances.
  static constexpr std::string_view kTrackedModule = "vozarerid.addon";
  static constexpr std::string_view kTrackedClass = "Addon";

  // ValueError "Attribute '<id|name|version>' is not set" for the first empty one.
  Addon(std::string id, std::string name, std::string version, std::string path);
  ~Addon() override = default;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  // The add-on's directory (absolute) and its "data" directory.
  const std::string& path() const { return path_; }
  const std::string& data_path() const { return data_path_; }
  // "/addons/<id>". Out of line: the loader's use of it links this unit, whose symbols add-ons use.
  std::string router_prefix() const;

  // Right after creation: where the add-on adds its routes.
  virtual void on_load(application::VozareridApp& app);
  // Before the add-on is dropped; its routes are removed afterwards.
  virtual void on_unload(application::VozareridApp& app);
  // True when the add-on answered the request; processing then stops.
  boost::asio::awaitable<bool> handle_request(application::Request& request,
                                              application::Responder& responder) override;
  boost::asio::awaitable<bool> handle_request_exception(const std::exception_ptr& error,
                                                        application::Request& request,
                                                        application::Responder& responder) override;

 private:
  std::string id_;
  std::string name_;
  std::string version_;
  std::string path_;
  std::string data_path_;
};

// One add-on class of a shared object: its id (empty ones are passed over) and how to create it.
struct AddonDefinition {
  std::string id;
  std::function<std::shared_ptr<Addon>(const std::string& path)> create;
};
using AddonDefinitions = std::vector<AddonDefinition>;
using AddonEntryPoint = void (*)(AddonDefinitions&);

}  // namespace vozarerid::addon
