#pragma once
// The WebDAV shares of a server: the repository, depot, workbench and public directories, each at
// "/<share>" with an engine of its own, and the read-only root "/dav" that holds all present shares
// below one mount. Access rules are the session middleware's; the engines ask for no credentials.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/application/app.hpp"
#include "server/webdav/engine/dav_engine.hpp"
#include "server/webdav/engine/filesystem_provider.hpp"

namespace vozarerid::webdav {

// File contents and request bodies move in blocks of this size.
inline constexpr std::size_t BLOCK_SIZE = 65536;

struct ShareSpec {
  std::string name;
  // As on the real system ("/var/lib/kelm/depot"); placed below the fixed-path root.
  std::string directory;
  bool case_insensitive = false;
  bool read_only = false;
};

// The share table, in its order; the public share only when "public-folder" is not disabled.
std::vector<ShareSpec> share_table(const std::vector<std::string>& disabled_features);

// A share's directory. Symbolic links are followed while they stay in the share; on a share with
// case-insensitive lookup a path that does not exist as spelled is looked up ignoring case. New
// files keep no bits for others and gain group write, new folders get mode 770.
class VozareridFilesystemProvider final : public FilesystemProvider {
 public:
  VozareridFilesystemProvider(std::string root, bool read_only, bool case_insensitive);

  std::string resolve(std::string_view path, const Environ& environ) const override;
  bool case_insensitive() const { return case_insensitive_; }

 protected:
  void file_created(int fd) const override;
  void collection_created(int fd) const override;

 private:
  bool case_insensitive_;
};

using ShareProviders = std::vector<std::pair<std::string, std::shared_ptr<VozareridFilesystemProvider>>>;

// The collection "/" of the "/dav" engine: one member per present share. Always read-only.
class VirtualRootFilesystemProvider final : public DavProvider {
 public:
  // `shares` by their paths ("/depot"), in table order.
  explicit VirtualRootFilesystemProvider(ShareProviders shares) : shares_(std::move(shares)) {}

  std::vector<std::string> member_names() const;

  bool read_only() const override { return true; }
  std::optional<ResourceInfo> info(std::string_view path, const Environ& environ) override;
  std::vector<std::string> members(std::string_view path, const Environ& environ) override;
  std::unique_ptr<FileReader> open_read(std::string_view path, const Environ& environ) override;
  std::unique_ptr<FileWriter> open_write(std::string_view path, const Environ& environ) override;
  void make_collection(std::string_view path, const Environ& environ) override;
  void remove(std::string_view path, const Environ& environ) override;
  bool rename(std::string_view from, std::string_view to, const Environ& environ) override;

 private:
  ShareProviders shares_;
};

struct WebdavSettings {
  // The worker's thread pool.
  boost::asio::any_io_executor pool;
  // The server's host id; fails when the server has no usable role (then nothing is mounted).
  std::function<std::string()> depot_id;
  std::vector<std::string> disabled_features;
  // Option static-dir: the listing page's template and assets below "webdav".
  std::string static_dir;
  // The daemon's version, for the page trailer.
  std::string version;
  // The lock store of the engine at a mount path ("/depot", "/dav"): one that every worker shares.
  std::function<std::shared_ptr<LockStore>(std::string_view mount_path)> lock_store;
};

// The engines and their bridges, kept as long as the routes that use them.
struct WebdavMounts {
  std::vector<std::string> shares;
  std::vector<std::shared_ptr<DavEngine>> engines;
};

// Builds the engines of the present shares and of "/dav" and appends their mounts to the routes.
// Fails with std::invalid_argument without a lock store.
std::shared_ptr<WebdavMounts> webdav_setup(application::VozareridApp& app, const WebdavSettings& settings);

}  // namespace vozarerid::webdav
