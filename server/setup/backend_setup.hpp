#pragma once
// The backend step of the set-up: the one-time conversion of an installation that still uses the
// file backend, and the configuration server's own host object (created, kept, or renamed on
// request) with host.id and host.key of the global configuration file following it; on a depot
// server only a rename. Writes go through the unprotected backend under the internal call
// context. Blocking: runs in the setup run's thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/core/backend.hpp"

namespace kelm::config {
class KelmConfig;
}

namespace vozarerid::setup {

// The rules of a legacy dispatch file: lines "<method pattern> : <backend>, ..."; blank lines,
// "#" comments and lines without ":" are skipped.
struct DispatchRule {
  std::string pattern;
  std::vector<std::string> backends;
};
std::vector<DispatchRule> parse_dispatch_config(std::string_view text);
// Whether the text after the first ":" of any line names the file backend.
bool dispatch_uses_file_backend(std::string_view text);

// The legacy file backend as a source of the conversion.
class FileBackend {
 public:
  virtual ~FileBackend() = default;
  // The ids of its configuration servers and of its depot servers (configuration servers not
  // included).
  virtual std::vector<std::string> configserver_ids() = 0;
  virtual std::vector<std::string> depotserver_ids() = 0;
};

// Copies everything but inventory data from a file backend into the backend: no clean-up of the
// target first, no audit data.
class BackendReplicator {
 public:
  virtual ~BackendReplicator() = default;
  virtual void replicate(FileBackend& source, backend::Backend& target) = 0;
};

// What the conversion needs of the legacy backends. Unset members: a dispatch file naming the file
// backend fails the conversion (the file stays, so a later run converts).
struct FileConversion {
  // Opens the file backend with `server_id` as its own server id.
  std::function<std::unique_ptr<FileBackend>(const std::string& server_id)> open_file_backend;
  std::function<std::unique_ptr<BackendReplicator>()> make_replicator;
};

struct BackendSetupContext {
  // The unprotected backend; required.
  std::shared_ptr<backend::Backend> backend;
  // The global configuration file (host.id, host.key).
  kelm::config::KelmConfig* global = nullptr;
  // Option dispatch-config-file, below the fixed-path root.
  std::filesystem::path dispatch_config_file;
  FileConversion conversion;
  // The hardware tables of the schema that a conversion builds.
  kelm::types::Map hardware_tables;
  // This host's fully qualified name and primary interface (address and network in CIDR form);
  // unset: read from the system.
  std::optional<std::string> fqdn;
  std::optional<std::string> ip_address;
  std::optional<std::string> network_address;
  // A depot server's new certificate and key after a rename (fetch_server_cert and the stores of
  // the server certificate); unset: logged and left for the certificate step.
  std::function<void()> fetch_server_cert;
};

// The one-time conversion from the file backend (configuration server only).
void file_mysql_migration(BackendSetupContext& context);

// By role: setup_backend_configserver or setup_backend_depotserver.
void setup_backend(BackendSetupContext& context, const std::optional<std::string>& new_server_id = std::nullopt);
void setup_backend_configserver(BackendSetupContext& context,
                                const std::optional<std::string>& new_server_id = std::nullopt);
void setup_backend_depotserver(BackendSetupContext& context,
                               const std::optional<std::string>& new_server_id = std::nullopt);

}  // namespace vozarerid::setup
