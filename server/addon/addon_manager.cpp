/*
 * Turns add-on folders into live add-ons and takes them down again. A load goes from the ownership
 * check through dlopen and the entry function to the creation of one add-on, which enters
 * `addons_` before its `on_load` adds routes to the application. `addons_`, the application's
 * routes and the path cache must stay in step, so a method that changes the first also updates the
 * other two. `load_addons` turns a folder's exception into a Redis record and goes on, while
 * `load_addon` lets it through to the caller.
 */
#include "server/addon/addon_manager.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::addon {
namespace {

namespace fs = std::filesystem;
using kelm::exceptions::ValueError;

kelm::logging::KELMLogger& addon_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.addon");
  return logger;
}


// Refuses a file or folder that others could change under us.
void check_owner_and_mode(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so owner and mode are those of the target.
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error(fmt::format("Cannot stat '{}'", path.string()));
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(fmt::format("'{}' is writable by group or others", path.string()));
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    throw std::runtime_error(fmt::format("'{}' is owned by user id {}, neither root nor the daemon's user",
                                         path.string(), info.st_uid));
  }
}

// Handles of loaded code stay open for the process's life: requests in flight may still run it.
std::vector<void*>& loaded_handles() {
  static std::vector<void*> handles;
  return handles;
}

// Loads the add-on's code from a copy under a unique name, so that dlopen gives new code even
// when this folder's code was loaded before.
AddonDefinitions load_definitions(const fs::path& folder) {
  const fs::path code = folder / kAddonCodeEntry;
  // The directories count as much as the file: whoever can write to one of them can replace what
  // lies in it, however strict the file's own mode is.
  for (const auto& path : {folder, code.parent_path(), code}) check_owner_and_mode(path);
  std::string copy = (fs::temp_directory_path() / "vozarerid-addon-XXXXXX.so").string();
  // The 3 is the length of the suffix ".so"; mkstemps replaces the X's before it in place, so
  // `copy` then holds the real name.
  const int fd = ::mkstemps(copy.data(), 3);
  if (fd < 0) throw std::runtime_error("Cannot create a temporary file for the add-on's code");
  ::close(fd);
  void* handle = nullptr;
  try {
    // mkstemps has already created the file, so without overwrite_existing this copy would fail.
    fs::copy_file(code, copy, fs::copy_options::overwrite_existing);
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a request.
    // RTLD_LOCAL keeps the symbols of one add-on, such as the entry point they all share, from
    // serving another.
    handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  } catch (...) {
    fs::remove(copy);
    throw;
  }
  // The name can go at once, on success too: the mapping made by dlopen outlives the directory
  // entry.
  fs::remove(copy);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    throw std::runtime_error(error != nullptr ? error : "dlopen failed");
  }
  loaded_handles().push_back(handle);
  auto entry = reinterpret_cast<AddonEntryPoint>(::dlsym(handle, kAddonEntryPoint));
  if (entry == nullptr) throw std::runtime_error(fmt::format("No entry '{}' in '{}'", kAddonEntryPoint, code.string()));
  AddonDefinitions definitions;
  entry(definitions);
  return definitions;
}

}  // namespace

// The cache's callback captures `this`, so the manager must stay at its address; the deleted copy
// operations see to that.
AddonManager::AddonManager(application::VozareridApp& app, redis::RedisAccess redis,
                           std::function<std::vector<std::string>()> addon_dirs)
    : app_(app),
      redis_(std::move(redis)),
      addon_dirs_(std::move(addon_dirs)),
      path_cache_(std::function<std::shared_ptr<Addon>(std::string)>(
                      [this](const std::string& path) { return find_addon(path); }),
                  50) {}

void AddonManager::load_addons() {
  addon_log().debug("Loading addons");
  // Forgotten add-ons take their routes along, so that the fresh ones are served.
  for (const auto& addon : addons_) remove_routes(addon->router_prefix());
  addons_.clear();
  path_cache_.cache_clear();
  clear_failures();
  if (!addon_dirs_) throw std::logic_error("Addon manager without addon dirs");
  const auto dirs = addon_dirs_();
  for (const auto& dir : dirs) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
      addon_log().debug("Addon dir '{}' not found", dir);
      continue;
    }
    addon_log().info("Loading addons from dir '{}'", dir);
    // Directory order is unspecified, so load order is fixed between directories but not within
    // one. A directory that can't be opened gives an empty loop.
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string path = fs::absolute(entry.path()).string();
      if (!fs::exists(entry.path() / kAddonCodeEntry, error)) continue;
      try {
        load_addon(path);
      } catch (const std::exception& failure) {
        addon_log().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to load addon from '{}': {}", path,
                            failure.what());
        record_failure(path, kelm::exceptions::error_text(failure));
      }
    }
  }
}

void AddonManager::load_addon(const std::string& path) {
  addon_log().info("Loading addon from '{}'", path);
  const AddonDefinitions definitions = load_definitions(path);
  path_cache_.cache_clear();
  for (const auto& definition : definitions) {
    if (definition.id.empty() || !definition.create) continue;
    // May throw, for instance on an empty name. Nothing has been replaced yet, so a loaded add-on
    // of the same id keeps running.
    auto addon = definition.create(path);
    addon_log().notice("Loading addon '{}' ({})", addon->id(), addon->name());
    const auto same = std::find_if(addons_.begin(), addons_.end(),
                                   [&](const std::shared_ptr<Addon>& loaded) { return loaded->id() == addon->id(); });
    // The replacement takes the old one's place in the load order. The old routes must go before
    // `on_load` below: both add-ons have the same prefix, so a later removal would take the new
    // routes too.
    if (same != addons_.end()) {
      remove_routes((*same)->router_prefix());
      *same = addon;
    } else {
      addons_.push_back(addon);
    }
    addon->on_load(app_);
    break;
  }
  // Drops what was looked up during the load. The clearing before the loop is still needed,
  // because an `on_load` that throws skips this one.
  path_cache_.cache_clear();
}

void AddonManager::unload_addon(const std::string& id) {
  const auto found = std::find_if(addons_.begin(), addons_.end(),
                                  [&](const std::shared_ptr<Addon>& addon) { return addon->id() == id; });
  if (found == addons_.end()) throw ValueError(fmt::format("Addon '{} not loaded", id));
  // A shared pointer of its own keeps the add-on alive past the erase, as its prefix is needed
  // afterwards. If `on_unload` throws, the add-on stays registered with its routes.
  const auto addon = *found;
  addon->on_unload(app_);
  addons_.erase(std::find(addons_.begin(), addons_.end(), addon));
  remove_routes(addon->router_prefix());
  path_cache_.cache_clear();
}

void AddonManager::unload_addons() {
  // `addons()` returns a copy, so `unload_addon` can erase from the member during the loop.
  for (const auto& addon : addons()) unload_addon(addon->id());
}

void AddonManager::reload_addon(const std::string& id) {
  const auto found = std::find_if(addons_.begin(), addons_.end(),
                                  [&](const std::shared_ptr<Addon>& addon) { return addon->id() == id; });
  if (found == addons_.end()) throw ValueError(fmt::format("Addon '{} not loaded", id));
  // Copied before the unload, which invalidates `found`. If the load then fails, the add-on
  // remains unloaded.
  const std::string path = (*found)->path();
  unload_addon(id);
  load_addon(path);
}

void AddonManager::reload_addons() {
  unload_addons();
  load_addons();
}

std::shared_ptr<Addon> AddonManager::get_addon_by_path(std::string_view path) { return path_cache_(std::string(path)); }

std::vector<std::shared_ptr<Addon>> AddonManager::addons() const { return addons_; }

std::shared_ptr<Addon> AddonManager::find_addon(const std::string& path) const {
  const std::string lower = kelm::utils::to_lower(path);
  for (const auto& addon : addons_) {
    if (lower.starts_with(kelm::utils::to_lower(addon->router_prefix()))) return addon;
  }
  return nullptr;
}

void AddonManager::record_failure(const std::string& path, const std::string& error) {
  // Errors are only logged, so an unreachable Redis doesn't keep the remaining folders from
  // loading.
  try {
    const std::string folder = fs::path(path).filename().string();
    auto client = redis_.client();
    auto pipeline = client.pipeline();
    pipeline.command("LPUSH", errors_key(), folder);
    pipeline.command("HSET", errors_key() + ":" + folder, "addon_path", path, "error", error);
    pipeline.execute();
  } catch (const std::exception& failure) {
    addon_log().error("Failed to record the failure of addon '{}': {}", path, failure.what());
  }
}

void AddonManager::clear_failures() {
  try {
    auto client = redis_.client();
    // The list is read first because it alone names the per-folder hashes to delete.
    const auto folders = client.command("LRANGE", errors_key(), "0", "-1");
    auto pipeline = client.pipeline();
    for (const auto& folder : folders.elements) pipeline.command("DEL", errors_key() + ":" + folder.str);
    pipeline.command("DEL", errors_key());
    pipeline.execute();
  } catch (const std::exception& failure) {
    addon_log().error("Failed to clear the addon failures: {}", failure.what());
  }
}

std::string AddonManager::errors_key() const { return redis_.key("state:application:addons:errors"); }

void AddonManager::remove_routes(const std::string& prefix) {
  auto& routes = app_.routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const application::Route& route) {
                                // The added slash marks a segment boundary: removing "/addons/foo"
                                // takes "/addons/foo/x" but leaves "/addons/foobar/x".
                                return route.path == prefix || route.path.starts_with(prefix + "/");
                              }),
               routes.end());
}

}  // namespace vozarerid::addon
