/*
 * Brings the server's host object in the backend and the host section of the configuration into
 * agreement. On a configserver, a dispatch file that still names the file backend first leads to a
 * rebuilt MySQL database filled from the old data; then the configserver object is created,
 * accepted or renamed, and its id and key are written back to the configuration. With another
 * role, only a change of the server's id is handled. Order matters throughout: the migration may
 * change host.id, which is read afterwards, and the dispatch file is retired only once its data
 * has been copied.
 */
#include "server/setup/backend_setup.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/text.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/config/constants.hpp"
#include "server/config/errors.hpp"
#include "server/utils/ip_interfaces.hpp"

namespace vozarerid::setup {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& backend_setup_log() { return kelm::logging::get_logger("vozarerid.setup"); }

std::string global_host_id(const BackendSetupContext& context) {
  return context.global->get_text("host", "id");
}

void write_host_setting(const BackendSetupContext& context, std::string_view key, const std::string& value) {
  context.global->set("host", key, Value(value), true);
}

// (id, host key) of the backend's configuration servers, in id order.
std::vector<std::pair<std::string, std::string>> configservers(backend::Backend& backend) {
  const auto hosts = backend.registry()
                         .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                               Map{{"attributes", List{"id", "kelmHostKey"}}, {"type", "KelmConfigserver"}})
                         .objects();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& host : hosts) {
    // A host without a key still gets an entry, with an empty string, so it counts as an existing
    // server.
    const Value& key = host->get("kelmHostKey");
    out.emplace_back(host->get("id").as_string(), key.is_null() ? std::string() : key.as_string());
  }
  // Pairs compare by id first, which makes front() the lowest id; setup_backend_configserver
  // relies on that.
  std::sort(out.begin(), out.end());
  return out;
}

// The retired dispatch file: ".conf" replaced by ".conf.old".
std::filesystem::path retired_name(const std::filesystem::path& path) {
  std::string name = path.string();
  // The last match is used and only its five characters are replaced, so "dispatch.conf" becomes
  // "dispatch.conf.old" and "dispatch.conf.bak" becomes "dispatch.conf.old.bak".
  const std::size_t at = name.rfind(".conf");
  if (at != std::string::npos) {
    name.replace(at, 5, ".conf.old");
  } else {
    name += ".old";
  }
  return name;
}

void retire_dispatch_file(const std::filesystem::path& path) {
  // This overload throws on failure, so callers never go on believing the file was retired.
  std::filesystem::rename(path, retired_name(path));
}

void create_configserver(BackendSetupContext& context, const std::string& id) {
  const std::string fqdn = context.fqdn ? *context.fqdn : config::FQDN();
  std::string ip = context.ip_address.value_or(std::string());
  std::string network = context.network_address.value_or(std::string());
  // The interface is looked up only if at least one of the two values is missing, and a value
  // given in the context is never overwritten by it.
  if (!context.ip_address || !context.network_address) {
    const auto primary = utils::get_primary_ip_interface();
    if (!context.ip_address) ip = utils::normalize_ip_address(primary.ip.text(), true);
    if (!context.network_address) {
      // The network is stored in CIDR form, so a prefix length of 24 ends the text in "/24".
      network = fmt::format("{}/{}", utils::normalize_ip_address(primary.network.address.text(), true),
                            primary.network.prefix_length);
    }
  }
  Map host{{"id", id},
           {"depotLocalUrl", "file:///var/lib/kelm/depot"},
           {"depotRemoteUrl", fmt::format("smb://{}/kelm_depot", fqdn)},
           {"depotWebdavUrl", fmt::format("webdavs://{}:4447/depot", fqdn)},
           {"repositoryLocalUrl", "file:///var/lib/kelm/repository"},
           {"repositoryRemoteUrl", fmt::format("webdavs://{}:4447/repository", fqdn)},
           {"workbenchLocalUrl", "file:///var/lib/kelm/workbench"},
           {"workbenchRemoteUrl", fmt::format("smb://{}/kelm_workbench", fqdn)},
           {"ipAddress", ip},
           {"networkAddress", network},
           {"maxBandwidth", 0},
           {"isMasterDepot", true}};
  context.backend->registry().call(backend::acl::CallContext::internal(), "host_createKelmConfigserver", {},
                                   std::move(host));
}

}  // namespace

// Turns each "pattern : name, name" line into a rule, keeping file order. Blank lines, lines
// starting with '#' and lines without a colon are skipped. The split is at the first colon, so
// "host_.* : mysql, file" gives the pattern "host_.*" and the backends "mysql" and "file". A line
// with nothing after the colon still yields a rule, with an empty backend list.
std::vector<DispatchRule> parse_dispatch_config(std::string_view text) {
  std::vector<DispatchRule> rules;
  for (const std::string_view raw : kelm::utils::split_lines(text)) {
    const std::string_view line = kelm::utils::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    DispatchRule rule{.pattern = std::string(kelm::utils::trim(line.substr(0, colon))), .backends = {}};
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = kelm::utils::trim(rest.substr(0, comma));
      // Empty names are dropped: "a,,b" gives two backends, not three.
      if (!name.empty()) rule.backends.emplace_back(name);
      // The break must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed
      // and the loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Skips the same lines as parse_dispatch_config but searches the raw text after the first colon.
// "file" in the pattern on the left does not count.
bool dispatch_uses_file_backend(std::string_view text) {
  for (const std::string_view raw : kelm::utils::split_lines(text)) {
    const std::string_view line = kelm::utils::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (line.substr(colon + 1).find("file") != std::string_view::npos) return true;
  }
  return false;
}

// Does nothing without a dispatch file, just retires one that does not name the file backend, and
// otherwise converts the data before retiring it. Since the retired name is no longer found, a
// later run returns at once.
void file_mysql_migration(BackendSetupContext& context) {
  const auto& path = context.dispatch_config_file;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is treated as absent.
  if (path.empty() || !std::filesystem::exists(path, ec)) return;
  if (!dispatch_uses_file_backend(kelm::system::read_text_file(path.string()))) {
    retire_dispatch_file(path);
    return;
  }
  backend_setup_log().notice("Converting File to MySQL backend, please wait...");
  // Both hooks are checked before anything is changed, so this failure leaves the database and the
  // dispatch file as they were.
  if (!context.conversion.open_file_backend || !context.conversion.make_replicator) {
    throw std::runtime_error(fmt::format(
        "Cannot convert File to MySQL backend: the file backend is not available in this build. '{}' names the file "
        "backend and stays in place.",
        path.string()));
  }
  std::string server_id = global_host_id(context);
  auto source = context.conversion.open_file_backend(server_id);
  // Without a configserver in the source, a single depot's id is adopted and stored as host.id,
  // which setup_backend_configserver then reads. Several depots leave the choice open, so the
  // function throws before the database is touched.
  if (source->configserver_ids().empty()) {
    const auto depots = source->depotserver_ids();
    if (depots.size() > 1) {
      const std::string message = fmt::format(
          "Cannot convert File to MySQL backend:\nConfigserver '{}' not found in File backend.\nDepot servers in File "
          "backend are: {}.\nSet host.id in '{}' to one of these IDs and retry.",
          server_id, fmt::join(depots, ", "), context.global->config_file().string());
      backend_setup_log().error("{}", message);
      throw kelm::exceptions::ValueError(message);
    }
    if (depots.size() == 1) {
      server_id = depots.front();
      write_host_setting(context, "id", server_id);
    }
  }
  backend::Backend& target = *context.backend;
  {
    // The guard lives until the end of this block, covering the rebuild and the whole copy.
    auto events_off = target.events_disabled();
    auto& mysql = target.mysql();
    mysql.connect(false);
    // The target's existing content is discarded here; the schema is then built and its tables
    // read before replication writes to them.
    backend::mysql::drop_database(mysql);
    backend::mysql::create_database(mysql);
    mysql.disconnect();
    mysql.connect();
    backend::mysql::update_database(mysql, context.hardware_tables, true);
    mysql.read_tables();
    // Both guards must outlive replicate, so that source hosts sharing a hardware address or
    // system UUID do not stop the copy.
    auto unique_addresses_off = mysql.disable_unique_hardware_addresses();
    auto unique_uuids_off = mysql.disable_unique_system_uuids();
    context.conversion.make_replicator()->replicate(*source, target);
  }
  // Reached only if replication did not throw. After a failure the file keeps its name, and the
  // next run starts the conversion again from an emptied database.
  retire_dispatch_file(path);
}

// Any role other than exactly "configserver", an empty one included, takes the depot path.
void setup_backend(BackendSetupContext& context, const std::optional<std::string>& new_server_id) {
  if (context.global->get_text("host", "server-role") == "configserver") {
    setup_backend_configserver(context, new_server_id);
  } else {
    setup_backend_depotserver(context, new_server_id);
  }
}

void setup_backend_configserver(BackendSetupContext& context, const std::optional<std::string>& new_server_id) {
  file_mysql_migration(context);
  // Must follow the migration, which may have replaced host.id with a depot's id.
  const std::string host_id = global_host_id(context);
  const std::string wanted = new_server_id.value_or(host_id);
  backend::Backend& backend = *context.backend;
  std::string host_key;
  {
    auto events_off = backend.events_disabled();
    const auto servers = configservers(backend);
    if (servers.empty()) {
      backend_setup_log().notice("Creating config server '{}'", wanted);
      create_configserver(context, wanted);
    } else if (servers.front().first != wanted) {
      const std::string& old_id = servers.front().first;
      // A mismatch is resolved only on request. With host.id "srv1" and "srv2" in the database, a
      // call without a new id throws, while a new id "srv3" renames "srv2" to "srv3".
      if (!new_server_id) {
        const std::string file = context.global->config_file().string();
        throw config::ConfigurationError(fmt::format(
            "Config server ID '{}' in database differs from host.id '{}' in {}. Please change host.id in {} to '{}' or "
            "use `vozarerid setup --rename-server` to fix this issue.",
            old_id, host_id, file, file, old_id));
      }
      backend_setup_log().notice("Renaming configserver from '{}' to '{}', do not abort", old_id, wanted);
      backend.registry().call(backend::acl::CallContext::internal(), "host_renameKelmDepotserver", {},
                              Map{{"oldId", old_id}, {"newId", wanted}});
    }
    // The list is read again because the object may have just been created or renamed. If no entry
    // matches, host_key stays empty.
    for (const auto& [id, key] : configservers(backend)) {
      if (id == wanted) host_key = key;
    }
  }
  // Written after the backend calls, so an exception from them leaves the id and key settings
  // untouched by this step.
  write_host_setting(context, "id", wanted);
  write_host_setting(context, "key", host_key);
}

void setup_backend_depotserver(BackendSetupContext& context, const std::optional<std::string>& new_server_id) {
  const std::string current = global_host_id(context);
  // No new id, or one equal to the current id, means there is nothing to rename.
  if (!new_server_id || *new_server_id == current) return;
  context.backend->registry().call(backend::acl::CallContext::internal(), "host_renameKelmDepotserver", {},
                                   Map{{"oldId", current}, {"newId", *new_server_id}});
  // The backend is renamed first; if that call throws, host.id still holds the old id and the
  // rename can be tried again.
  write_host_setting(context, "id", *new_server_id);
  if (context.fetch_server_cert) {
    context.fetch_server_cert();
  } else {
    backend_setup_log().warning("No server certificate fetched for the new id '{}': the certificate step makes it",
                                *new_server_id);
  }
}

}  // namespace vozarerid::setup
