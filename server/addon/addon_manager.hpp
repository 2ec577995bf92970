#pragma once
// The add-ons of a worker process: loaded from the add-on directories at the application's
// set-up, reloaded at every SIGHUP, looked up by request path for the session middleware's hooks.
// Load failures are recorded in Redis ("<prefix>:state:application:addons:errors" and a hash per
// folder) for the administration interface; each `load_addons` replaces the record.
//
// Code is loaded from a fresh copy of the shared object under a unique temporary name, so a
// reload runs the new code even though the old handle stays loaded for the worker's life
// (requests in flight may still run old code). Objects and their folders that are writable by
// group or others, or owned by another user than root or the daemon's user, are refused as a
// load failure. Unloading an add-on removes its routes (everything below its prefix).
//
// Used from the worker's event loop only; no lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/frozen_lru_cache.hpp"
#include "server/addon/addon.hpp"
#include "server/application/app.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::addon {

class AddonManager {
 public:
  // `addon_dirs` gives option addon-dirs as it is at each load (a reload may change it); failures
  // are recorded through `redis`.
  AddonManager(application::VozareridApp& app, redis::RedisAccess redis,
               std::function<std::vector<std::string>()> addon_dirs);
  AddonManager(const AddonManager&) = delete;
  AddonManager& operator=(const AddonManager&) = delete;

  // Forgets the loaded add-ons (without on_unload, their routes removed), clears the failure record and loads every
  // add-on folder of the add-on directories, recording each failure and going on.
  void load_addons();
  // Loads the add-on of one folder; an add-on of the same id is replaced (without on_unload,
  // its routes removed).
  // Throws what failed; an add-on whose on_load failed stays registered.
  void load_addon(const std::string& path);
  // ValueError "Addon '<id> not loaded".
  void unload_addon(const std::string& id);
  void unload_addons();
  void reload_addon(const std::string& id);
  void reload_addons();

  // The first add-on in load order whose prefix begins the path, compared in lower case; null
  // when none. The 50 most recent paths are cached until the next load or unload.
  std::shared_ptr<Addon> get_addon_by_path(std::string_view path);
  std::vector<std::shared_ptr<Addon>> addons() const;

 private:
  std::shared_ptr<Addon> find_addon(const std::string& path) const;
  void record_failure(const std::string& path, const std::string& error);
  void clear_failures();
  void remove_routes(const std::string& prefix);
  std::string errors_key() const;

  application::VozareridApp& app_;
  redis::RedisAccess redis_;
  std::function<std::vector<std::string>()> addon_dirs_;
  // In load order.
  std::vector<std::shared_ptr<Addon>> addons_;
  kelm::utils::FrozenLruCache<std::shared_ptr<Addon>, std::string> path_cache_;
};

}  // namespace vozarerid::addon
