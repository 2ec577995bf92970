/*
 * Builds the table of shares, turns each usable directory into a file system provider and mounts
 * it on the application as a WebDAV engine. `webdav_setup` drives this: a share that fails its
 * checks is logged and left out while the others go on. Each remaining share gets an engine at its
 * own path, and one more engine at "/dav" gathers them under a virtual root that can be listed but
 * not changed. Within a share, `resolve` maps resource paths to file paths, and the two creation
 * hooks set the permissions of new files and directories.
 */
#include "server/webdav/webdav_shares.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/constants.hpp"
#include "server/webdav/wsgi_bridge.hpp"

namespace vozarerid::webdav {
namespace {

kelm::logging::KELMLogger& webdav_log() { return kelm::logging::get_logger("vozarerid.webdav"); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is an unsigned char because `tolower` is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The entry of `directory` that matches `name` exactly, else the first one in listing order that
// matches ignoring case; none when nothing matches.
std::optional<std::string> match_entry(const std::string& directory, const std::string& name) {
  // An exact match wins before the directory is listed, so of "A.txt" and "a.txt" the one asked
  // for is returned. `lstat` lets a link with a missing target count as an entry.
  struct stat st{};
  if (::lstat((directory + "/" + name).c_str(), &st) == 0) return name;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  const std::string wanted = lower(name);
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (lower(entry_name) == wanted) {
      found = std::string(entry_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The engine as a handler that keeps it.
DavHandler handler_of(const std::shared_ptr<DavEngine>& engine) {
  // The captured shared pointer keeps the engine alive for as long as the handler exists.
  return [engine](Environ& environ, const StartResponse& start) { return engine->handle(environ, start); };
}

[[noreturn]] void forbidden() { throw DavError(403, "Forbidden"); }

}  // namespace

std::vector<ShareSpec> share_table(const std::vector<std::string>& disabled_features) {
  std::vector<ShareSpec> shares = {
      {"repository", std::string(config::REPOSITORY_DIR), false, false},
      {"depot", std::string(config::DEPOT_DIR), true, false},
      {"workbench", std::string(config::WORKBENCH_DIR), false, false},
  };
  // Only the public share can be switched off by a disabled feature; the other three are in every
  // table.
  if (std::find(disabled_features.begin(), disabled_features.end(), "public-folder") == disabled_features.end()) {
    shares.push_back({"public", std::string(config::PUBLIC_DIR), false, true});
  }
  return shares;
}

VozareridFilesystemProvider::VozareridFilesystemProvider(std::string root, bool read_only, bool case_insensitive)
    : FilesystemProvider(std::move(root), read_only), case_insensitive_(case_insensitive) {}

// Slashes at both ends are dropped, so "/" gives the root itself. If the share ignores case and
// the disk holds "docs/README.TXT", a request for "/Docs/Readme.txt" yields that spelling below
// the root.
std::string VozareridFilesystemProvider::resolve(std::string_view path, const Environ& environ) const {
  std::string_view inner = path;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  std::string candidate = inner.empty() ? root() : root() + "/" + std::string(inner);
  struct stat st{};
  // An existing exact path skips the walk, which may have to read a directory for each part.
  if (case_insensitive_ && !inner.empty() && ::lstat(candidate.c_str(), &st) != 0) {
    // The exactly spelled path does not exist: walk its parts, each exact or ignoring case.
    std::string walked = root();
    bool matched = true;
    std::string_view rest = inner;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      // Looks up the part in the directory matched so far, so each step depends on the actual
      // spelling of the ones before it. On the last part `slash` is npos and `substr` takes all
      // that is left.
      const auto entry = match_entry(walked, std::string(rest.substr(0, slash)));
      if (!entry) {
        matched = false;
        break;
      }
      walked += "/" + *entry;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // One part without a match discards the whole walk: the path stays as the client spelled it,
    // never half corrected, which also leaves the name of a new file as requested.
    if (matched) candidate = std::move(walked);
  }
  // Checked last, on the path that is returned, because the walk may have picked another entry
  // than the one spelled, and ".." parts are still in it.
  confine(candidate, path, environ);
  return candidate;
}

void VozareridFilesystemProvider::file_created(int fd) const {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw_file_error(errno, "stat");
  // Keeps the owner and group bits, adds group write and clears everything for others: 0644
  // becomes 0660 and 0600 becomes 0620. `fchmod` is not subject to the umask, so the result is
  // exact.
  if (::fchmod(fd, (st.st_mode & 0770) | 0020) != 0) throw_file_error(errno, "chmod");
}

void VozareridFilesystemProvider::collection_created(int fd) const {
  // Sets a fixed mode whatever the umask left: full access for owner and group, none for others.
  if (::fchmod(fd, 0770) != 0) throw_file_error(errno, "chmod");
}

std::vector<std::string> VirtualRootFilesystemProvider::member_names() const {
  std::vector<std::string> names;
  // The keys are mount paths such as "/depot"; the member name is the path without its slash.
  for (const auto& [path, provider] : shares_) names.push_back(path.substr(1));
  return names;
}

// Answers for "/" and for the share paths themselves, the latter by asking the share's provider
// about its own root. A deeper path such as "/depot/x" matches no entry and ends in a 403.
std::optional<ResourceInfo> VirtualRootFilesystemProvider::info(std::string_view path, const Environ& environ) {
  if (path == "/") {
    ResourceInfo root;
    root.collection = true;
    root.etag = "\"dav-root\"";
    return root;
  }
  for (const auto& [share_path, provider] : shares_) {
    if (share_path == path) return provider->info("/", environ);
  }
  forbidden();
}

std::vector<std::string> VirtualRootFilesystemProvider::members(std::string_view path, const Environ&) {
  if (path != "/") forbidden();
  return member_names();
}

std::unique_ptr<FileReader> VirtualRootFilesystemProvider::open_read(std::string_view, const Environ&) { forbidden(); }
std::unique_ptr<FileWriter> VirtualRootFilesystemProvider::open_write(std::string_view, const Environ&) { forbidden(); }
void VirtualRootFilesystemProvider::make_collection(std::string_view, const Environ&) { forbidden(); }
void VirtualRootFilesystemProvider::remove(std::string_view, const Environ&) { forbidden(); }
bool VirtualRootFilesystemProvider::rename(std::string_view, std::string_view, const Environ&) { forbidden(); }

std::shared_ptr<WebdavMounts> webdav_setup(application::VozareridApp& app, const WebdavSettings& settings) {
  // A missing lock store is a programming error and throws, whereas a depot id that cannot be
  // obtained only disables WebDAV: the caller then gets empty mounts, not null.
  if (!settings.lock_store) throw std::invalid_argument("The WebDAV shares need a lock store");
  auto mounts = std::make_shared<WebdavMounts>();
  std::string depot_id;
  try {
    depot_id = settings.depot_id();
  } catch (const std::exception& error) {
    webdav_log().warning("{}, WebDAV disabled.", error.what());
    return mounts;
  }
  EngineSettings engine_settings;
  engine_settings.block_size = BLOCK_SIZE;
  engine_settings.trailer = fmt::format("vozarerid {} (vozarerid/vozarerid-webdav)", settings.version);
  engine_settings.assets_path = "/static/webdav";
  if (!settings.static_dir.empty()) {
    std::ifstream page(std::filesystem::path(settings.static_dir) / "webdav" / "listing.html");
    std::ostringstream text;
    text << page.rdbuf();
    // A page that cannot be opened leaves the template setting at its default.
    if (page) engine_settings.browser_template = text.str();
  }

  ShareProviders present;
  for (const ShareSpec& share : share_table(settings.disabled_features)) {
    const std::string directory = kelm::utils::fixed_path(share.directory);
    webdav_log().info("Running on depot server '{}', exporting {} directory '{}'", depot_id, share.name, directory);
    // Everything that can fail for one share happens inside this block, including the provider's
    // opening of its root, so one bad directory does not keep the others from being mounted.
    try {
      std::error_code ec;
      if (!std::filesystem::is_directory(directory, ec)) {
        throw std::runtime_error(fmt::format("Cannot add webdav content '{}': directory '{}' does not exist.",
                                             share.name, directory));
      }
      // Write permission is required of every share, even one exported read-only.
      if (::access(directory.c_str(), R_OK | W_OK | X_OK) != 0) {
        throw std::runtime_error(fmt::format(
            "Cannot add webdav content '{}': permissions on directory '{}' not sufficient.", share.name, directory));
      }
      present.emplace_back("/" + share.name, std::make_shared<VozareridFilesystemProvider>(
                                                 directory, share.read_only, share.case_insensitive));
    } catch (const std::exception& error) {
      webdav_log().error("{}", error.what());
    }
  }

  const BridgeSettings bridge_settings{settings.pool, "https"};
  for (const auto& [path, provider] : present) {
    EngineSettings one = engine_settings;
    one.mount_path = path;
    // The provider sits at "/" because this engine serves a single share; the lock store is
    // requested by mount path, so each engine asks for its own.
    auto engine = std::make_shared<DavEngine>(one, ProviderMap{{"/", provider}}, settings.lock_store(path));
    auto bridge = std::make_shared<const WSGIMiddleware>(handler_of(engine), bridge_settings);
    app.routes.push_back(WSGIMiddleware::mount_route(path, bridge));
    mounts->shares.push_back(path.substr(1));
    // `engines` runs parallel to `shares` up to here; the "/dav" engine added at the end has no
    // name in `shares`. Moving the pointer is fine since the handler holds its own copy.
    mounts->engines.push_back(std::move(engine));
  }
  // The "/dav" engine has its own providers of the same directories.
  ShareProviders copies;
  for (const auto& [path, provider] : present) {
    copies.emplace_back(path, std::make_shared<VozareridFilesystemProvider>(provider->root(), provider->read_only(),
                                                                           provider->case_insensitive()));
  }
  ProviderMap dav_providers;
  // Each copy is used twice: the virtual root asks it for the share's own properties, and the
  // engine gets it under the share's path. With no usable share, "/dav" is still mounted and lists
  // nothing.
  dav_providers.emplace_back("/", std::make_shared<VirtualRootFilesystemProvider>(copies));
  for (const auto& [path, provider] : copies) dav_providers.emplace_back(path, provider);
  EngineSettings dav = engine_settings;
  dav.mount_path = "/dav";
  auto engine = std::make_shared<DavEngine>(dav, std::move(dav_providers), settings.lock_store(dav.mount_path));
  auto bridge = std::make_shared<const WSGIMiddleware>(handler_of(engine), bridge_settings);
  app.routes.push_back(WSGIMiddleware::mount_route("/dav", bridge));
  mounts->engines.push_back(std::move(engine));
  return mounts;
}

}  // namespace vozarerid::webdav
