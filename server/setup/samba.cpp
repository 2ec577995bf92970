/*
 * Brings the server's shares into the Samba configuration. One table of shares feeds two paths: on
 * a UCS system a share that differs from the file UCS wrote for it is removed and created again
 * through `udm`, while elsewhere missing sections and options are added to Samba's own
 * configuration file. Both paths reload the service only after a change. The Samba version and the
 * service name are looked up on first use and kept for the process, guarded by one mutex, until
 * the cache is cleared.
 */
#include "server/setup/samba.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/config/ini_editor.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/execute.hpp"
#include "common/system/text_file.hpp"
#include "common/system/hostnames.hpp"
#include "common/system/platform.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"
#include "server/config/value_types.hpp"
#include "server/setup/system_setup.hpp"
#include "server/utils/system_users.hpp"
#include "server/utils/ucs.hpp"

namespace vozarerid::setup {

namespace fs = std::filesystem;

namespace {

kelm::logging::KELMLogger& samba_log() { return kelm::logging::get_logger("vozarerid.setup"); }

constexpr kelm::system::Seconds kUdmShareTimeout{10.0};
// Named once because the table, the Samba 3 exception and the UCS comparison must all use the same
// spelling.
constexpr std::string_view kAclAllowExecute = "acl allow execute always";

// With "=" as the only delimiter, a ":" stays part of the option name, as Samba's "module:option"
// names need.
kelm::config::IniSyntax smb_conf_syntax() {
  // Samba continues a line with "\" only: indented lines are options of their own.
  return kelm::config::IniSyntax{.delimiters = "=", .indented_continuations = false, .option_indent = "   "};
}

// Guards both caches below. They hand out plain references, so a caller must hold this lock for as
// long as it uses one.
std::mutex& samba_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}
// No value means not looked up yet, which is different from a stored false.
std::optional<bool>& samba3_cache() {
  static std::optional<bool> cache;
  return cache;
}
std::optional<std::string>& service_name_cache() {
  static std::optional<std::string> cache;
  return cache;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An option that the share does not list counts as false.
bool share_flag(const SambaShare& share, std::string_view name) {
  const auto value = share.option(name);
  return value && config::str2bool(kelm::types::Value(*value));
}

// The row differs from the share file that UCS wrote: an option missing or of another value.
bool ucs_share_differs(const SambaShare& share, const fs::path& file) {
  const kelm::config::IniEditor ini(kelm::system::read_text_file(file.string()), false, smb_conf_syntax());
  for (const auto& [name, value] : share.options) {
    // UCS does not write these three options to its file. Comparing them would make the share
    // differ on every run, and it would be recreated each time.
    if (name == "available" || name == kAclAllowExecute || name == "comment") {
      samba_log().debug("Skipping option {}. This option is not set in ucs samba.", name);
      continue;
    }
    std::string ucs_name = name;
    // UCS writes "create mode" and "directory mode" where the table has "create mask" and
    // "directory mask".
    if (const auto at = ucs_name.find("mask"); at != std::string::npos) ucs_name.replace(at, 4, "mode");
    // The comparison is by exact text, and a missing option never equals a value. Options that
    // only the file has are not noticed.
    if (ini.get(share.name, ucs_name) != value) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> SambaShare::option(std::string_view name) const {
  for (const auto& [key, value] : options) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A changed value here does not reach an existing plain Samba configuration, because
// `patch_smb_conf` only adds what is missing; on UCS the difference makes the share be recreated.
// The rows using `users` shut out the depot user as well as root, the others root alone.
std::vector<SambaShare> samba_shares(const std::string& depot_user) {
  const std::string users = "root " + depot_user;
  return {
      {"kelm_depot",
       {{"available", "yes"}, {"comment", "KELM depot share (ro)"}, {"path", "/var/lib/kelm/depot"},
        {"follow symlinks", "yes"}, {"writeable", "no"}, {"invalid users", "root"}, {std::string(kAclAllowExecute), "true"}}},
      {"kelm_depot_rw",
       {{"available", "yes"}, {"comment", "KELM depot share (rw)"}, {"path", "/var/lib/kelm/depot"},
        {"follow symlinks", "yes"}, {"writeable", "yes"}, {"invalid users", "root"}, {"create mask", "0660"},
        {"directory mask", "0770"}, {std::string(kAclAllowExecute), "true"}}},
      {"kelm_images",
       {{"available", "yes"}, {"comment", "KELM ntfs images share (rw)"}, {"path", "/var/lib/kelm/ntfs-images"},
        {"writeable", "yes"}, {"invalid users", "root"}, {"create mask", "0660"}, {"directory mask", "0770"}}},
      {"kelm_workbench",
       {{"available", "yes"}, {"comment", "KELM workbench"}, {"path", "/var/lib/kelm/workbench"}, {"writeable", "yes"},
        {"invalid users", users}, {"create mask", "0660"}, {"directory mask", "0770"},
        {std::string(kAclAllowExecute), "true"}}},
      {"kelm_repository",
       {{"available", "yes"}, {"comment", "KELM repository share (ro)"}, {"path", "/var/lib/kelm/repository"},
        {"follow symlinks", "yes"}, {"writeable", "no"}, {"invalid users", users}}},
      {"kelm_logs",
       {{"available", "yes"}, {"comment", "KELM logs share (ro)"}, {"path", "/var/log/kelm"}, {"follow symlinks", "yes"},
        {"writeable", "no"}, {"invalid users", users}}},
  };
}

// Values already in the file win, so local changes survive: a section that has just "path" keeps
// it and gains the remaining options. No result means that nothing was missing, and the caller
// then neither writes nor reloads. Patching the returned text again therefore gives no result.
std::optional<std::string> patch_smb_conf(const std::string& text, const std::vector<SambaShare>& shares, bool samba3) {
  kelm::config::IniEditor ini(text, true, smb_conf_syntax());
  bool changed = false;
  for (const SambaShare& share : shares) {
    // The call stands left of `||` on purpose: the other way round, it would be skipped once
    // `changed` is true, and later sections would not be added.
    changed = ini.add_section(share.name) || changed;
    for (const auto& [name, value] : share.options) {
      if (samba3 && name == kAclAllowExecute) continue;
      if (ini.get(share.name, name)) continue;
      ini.set(share.name, name, value);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return ini.text();
}

// The lock is held while `smbd` runs, so a second caller waits for the answer instead of starting
// the program again. A failed call counts as not Samba 3, and that answer is cached too.
bool is_samba3() {
  std::lock_guard lock(samba_cache_mutex());
  if (!samba3_cache()) {
    bool samba3 = false;
    try {
      const auto output = kelm::system::execute({"smbd", "-V"});
      // Trimmed and lower-cased, output such as "Version 3.x" matches, while "Version 4.x" does
      // not.
      samba3 = lower_ascii(kelm::utils::trim(output.standard_output)).starts_with("version 3");
    } catch (const std::exception& error) {
      samba_log().debug("Failed to get the samba version: {}", error.what());
    }
    samba3_cache() = samba3;
  }
  return *samba3_cache();
}

// Takes the first line whose unit is samba, smb or smbd, as a plain unit or a template such as
// "smb@.service". For "samba-ad-dc.service" the leading letters give "samba", but "-ad-dc.service"
// follows instead of ".service", so the line is passed over. Only the start of the rest is
// compared because further columns follow the unit name.
std::string smbd_service_name_of(std::string_view unit_files) {
  for (std::string_view line : kelm::utils::split_lines(unit_files)) {
    line = kelm::utils::trim(line);
    std::size_t end = 0;
    while (end < line.size() && line[end] >= 'a' && line[end] <= 'z') ++end;
    if (end == 0) continue;
    std::string_view rest = line.substr(end);
    if (rest.starts_with("@")) rest.remove_prefix(1);
    if (!rest.starts_with(".service")) continue;
    const std::string_view word = line.substr(0, end);
    if (word == "samba" || word == "smb" || word == "smbd") return std::string(word);
  }
  return "smbd";
}

// Without a usable answer from `systemctl` the name is "smbd", and this fallback is cached like a
// real result.
std::string get_smbd_service_name() {
  std::lock_guard lock(samba_cache_mutex());
  if (!service_name_cache()) {
    std::string name = "smbd";
    try {
      name = smbd_service_name_of(kelm::system::execute({"systemctl", "list-unit-files"}).standard_output);
    } catch (const std::exception& error) {
      samba_log().info("Failed to get samba service name: {}", error.what());
    }
    service_name_cache() = name;
  }
  return *service_name_cache();
}

// Both values go under one lock; the next call of either getter runs its command again.
void clear_samba_cache() {
  std::lock_guard lock(samba_cache_mutex());
  samba3_cache().reset();
  service_name_cache().reset();
}

// A failed reload ends in a warning, not an exception, so the changed configuration stays in place
// and the caller goes on.
void reload_samba() {
  const std::string service = get_smbd_service_name();
  samba_log().notice("Reloading Samba service {}", service);
  try {
    kelm::system::execute({"systemctl", "reload", service});
  } catch (const std::exception& error) {
    samba_log().warning("Failed to reload samba service '{}': {}", service, error.what());
  }
}

bool setup_ucs_samba_share(const SambaShare& share, const std::string& run_as_user,
                           const std::optional<std::string>& ucs_admin_dn, const std::optional<std::string>& ucs_password) {
  // Registered before anything is logged or run, so that the filter already knows the password
  // when later messages are written.
  if (ucs_password) kelm::logging::secret_filter().add_secrets({*ucs_password});
  if (!kelm::system::is_ucs()) {
    samba_log().debug("Not a UCS system, skipping ucs share creation");
    return false;
  }
  const fs::path file = kelm::utils::fixed_path("/etc/samba/shares.conf.d/" + share.name);
  if (!fs::exists(file) || !ucs_share_differs(share, file)) {
    samba_log().info("No changes for UCS samba share {}", share.name);
    return false;
  }
  samba_log().notice("Creating UCS Samba share {}", share.name);
  const std::string base_dn = utils::get_root_dn();
  const auto user = utils::get_ucs_user_details(run_as_user);
  // Checked before the first `udm` call, so a failed lookup leaves the existing share as it was.
  if (!user) {
    samba_log().error("Failed to get user information for {}", run_as_user);
    return false;
  }
  const std::string fqdn = kelm::system::get_fqdn();
  const std::vector<std::string> secrets = ucs_password ? std::vector<std::string>{*ucs_password} : std::vector<std::string>{};
  // A DN without a password is not used for binding; both have to be present.
  const std::optional<std::string> bind_dn = ucs_admin_dn && ucs_password ? ucs_admin_dn : std::nullopt;
  // The share is placed inside this container, which is named after the host, so it has to be
  // created first. "--ignore_exists" lets a repeated run pass.
  run_udm({"udm", "container/cn", "create", "--ignore_exists", "--position", "cn=shares," + base_dn, "--set",
           "name=" + fqdn},
          secrets, "Failed to create container for samba shares", bind_dn, ucs_password, false, kUdmShareTimeout);
  // Removal has to come before creation: with "--ignore_exists" a share still present would keep
  // its old values.
  run_udm({"udm", "shares/share", "remove", "--filter", "name=" + share.name, "--ignore_not_exists"}, secrets,
          fmt::format("Failed to remove samba share '{}'", share.name), bind_dn, ucs_password, false, kUdmShareTimeout);
  std::vector<std::string> create = {"udm", "shares/share", "create", "--ignore_exists", "--position",
                                     fmt::format("cn={},cn=shares,{}", fqdn, base_dn),
                                     "--set", "name=" + share.name,
                                     "--set", "host=" + fqdn,
                                     "--set", "path=" + share.option("path").value_or(""),
                                     "--set", fmt::format("owner={}", user->uid),
                                     "--set", fmt::format("group={}", user->gid),
                                     "--set", "sambaName=" + share.name,
                                     "--set", "sambaInvalidUsers=" + share.option("invalid users").value_or(""),
                                     "--set", "sambaBrowseable=1",
                                     "--set", "sambaPublic=0",
                                     "--set", share_flag(share, "writeable") ? "sambaWriteable=1" : "sambaWriteable=0"};
  // The inner quotes are part of the value; they hold together an option name that contains a
  // blank.
  if (share_flag(share, "follow symlinks")) create.insert(create.end(), {"--set", "sambaCustomSettings=\"follow symlinks\" yes"});
  // Shares without masks, such as the read-only ones, leave these settings to UCS.
  if (const auto mask = share.option("create mask")) create.insert(create.end(), {"--set", "sambaCreateMode=" + *mask});
  if (const auto mask = share.option("directory mask")) create.insert(create.end(), {"--set", "sambaDirectoryMode=" + *mask});
  run_udm(std::move(create), secrets, fmt::format("Failed to create samba share '{}'", share.name), bind_dn, ucs_password,
          false, kUdmShareTimeout);
  return true;
}

void setup_samba(config::Config& config, bool interactive) {
  const auto shares = samba_shares(config.global_config().get_text("depot_user", "username"));
  if (kelm::system::is_ucs()) {
    samba_log().info("UCS detected");
    const auto [admin_dn, password] = utils::get_ucs_admin_user(config, interactive);
    bool changed = false;
    for (const SambaShare& share : shares) {
      // With the call left of `||`, every share is handled even after an earlier one has changed.
      // One reload after the loop then covers them all.
      changed = setup_ucs_samba_share(share, config.get_string("run_as_user"), admin_dn, password) || changed;
    }
    if (changed) {
      samba_log().notice("Samba config changed, reloading");
      reload_samba();
    }
    return;
  }
  samba_log().info("Setup samba");
  const fs::path smb_conf = kelm::utils::fixed_path(SMB_CONF);
  // A missing configuration file is not created. Returning here also avoids running `smbd` for its
  // version.
  if (!fs::exists(smb_conf)) return;
  const auto patched = patch_smb_conf(kelm::system::read_text_file(smb_conf.string()), shares, is_samba3());
  if (!patched) return;
  samba_log().notice("Samba config changed, reloading");
  // Written before the reload, which is what makes Samba read it. The atomic write keeps a reader
  // from seeing half a file.
  kelm::config::write_file_atomically(smb_conf, *patched);
  reload_samba();
}

}  // namespace vozarerid::setup
