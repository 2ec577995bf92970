#pragma once
// Fixed paths and constants of the daemon configuration that every subsystem reads. Paths are
// written as on the real system; code that opens them resolves them below the fixed-path root with
// kelm::utils::fixed_path() (common/utils/fixed_paths.hpp), so tests can move them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vozarerid::config {

inline constexpr std::string_view DEFAULT_CONFIG_FILE = "/etc/kelm/vozarerid.conf";
inline constexpr std::int64_t DEFAULT_PORT = 4447;

// Keys removed from the configuration file at every start and setup.
inline constexpr std::array<std::string_view, 5> DEPRECATED = {"monitoring-debug", "verify-ip", "dispatch-config-file",
                                                                "jsonrpc-time-to-cache", "debug"};

inline constexpr std::array<std::string_view, 18> SKIP_SETUP_ACTIONS = {
    "backend",  "dhcpd", "file_permissions", "files",     "grafana", "groups",
    "limits",   "log_files", "metric_downsampling", "kelm_ca", "redis", "samba",
    "saml",     "server_cert", "ssl",        "sudoers",   "systemd", "users"};

inline constexpr std::string_view GRUB_CFG_TEMPLATE = "/usr/share/vozarerid/grub.cfg";
inline constexpr std::string_view TMP_DIR = "/var/lib/kelm/tmp";
inline constexpr std::string_view DEPOT_DIR = "/var/lib/kelm/depot";
inline constexpr std::string_view REPOSITORY_DIR = "/var/lib/kelm/repository";
inline constexpr std::string_view WORKBENCH_DIR = "/var/lib/kelm/workbench";
inline constexpr std::string_view PUBLIC_DIR = "/var/lib/kelm/public";
inline constexpr std::string_view BACKUP_DIR = "/var/lib/kelm/backup";
inline constexpr std::string_view FILE_TRANSFER_STORAGE_DIR = "/var/lib/kelm/tmp/file-transfer";
inline constexpr std::string_view NTFS_IMAGES_DIR = "/var/lib/kelm/ntfs-images";
inline constexpr std::string_view LOG_DIR = "/var/log/kelm";
// The client log types, each a directory below LOG_DIR holding "<object id>.log" and its rotated
// copies, in the order that clients are told. Only "vozarerid" can be read without an object id
// (the daemon's own log); a host delete removes the host's files of every type but "winpe".
struct LogType {
  std::string_view name;
  bool readable_without_object_id = false;
  bool removed_with_host = true;
};
inline constexpr LogType LOG_TYPES[] = {
    {"bootimage"},
    {"clientconnect"},
    {"instlog"},
    {"vozarerid", true},
    {"userlogin"},
    {"winpe", false, false},
};
inline constexpr std::string_view KELM_PASSWD_FILE = "/etc/kelm/passwd";
inline constexpr std::string_view VOZARERID_DIR = "/var/lib/vozarerid";
inline constexpr std::string_view VOZARERID_HOME = "/var/lib/vozarerid/home";
inline constexpr std::string_view LETSENCRYPT_DATA_DIR = "/var/lib/vozarerid/letsencrypt";
inline constexpr std::string_view ADDON_DIR = "/usr/lib/vozarerid/addons";
inline constexpr std::string_view VAR_ADDON_DIR = "/var/lib/vozarerid/addons";
inline constexpr std::string_view RPC_DEBUG_DIR = "/tmp/vozarerid-rpc-debug";
inline constexpr std::string_view PROD_DEP_DEBUG_DIR = "/tmp/vozarerid-prod-dep-debug";
inline constexpr std::string_view SSH_COMMANDS_DEFAULT_FILE = "/etc/kelm/server_commands_default.conf";
inline constexpr std::string_view SSH_COMMANDS_CUSTOM_FILE = "/var/lib/kelm/server_commands_custom.conf";
inline constexpr std::string_view SSH_RSA_PUBLIC_KEY_FILE = "/etc/ssh/ssh_host_rsa_key.pub";
// Its presence makes package builds compress the inner archives with gzip instead of zstd.
inline constexpr std::string_view MAKEPACKAGE_MARKER_USE_GZ = "/etc/kelm/makepackage_marker_use_gz";
inline constexpr std::string_view SMB_CONF = "/etc/samba/smb.conf";
inline constexpr std::string_view SUDOERS_CONF = "/etc/sudoers";
inline constexpr std::string_view AUDIT_HARDWARE_CONFIG_FILE = "/etc/kelm/hwaudit/kelmhwaudit.conf";
inline constexpr std::string_view AUDIT_HARDWARE_CONFIG_LOCALES_DIR = "/etc/kelm/hwaudit/locales";

// Largest client log file, in bytes.
inline constexpr std::int64_t LOG_SIZE_HARD_LIMIT = 10000000;
// How long the statistics of deprecated calls are kept: 30 days.
inline constexpr std::int64_t DEPRECATED_RPC_CALL_EXPIRE_SECONDS = 2592000;
inline constexpr std::int64_t PACKAGE_SCRIPT_TIMEOUT = 600;
inline constexpr int MANAGER_THREAD_POOL_WORKERS = 8;
inline constexpr int REDIS_LOG_ADAPTER_THREAD_POOL_WORKERS = 4;
inline constexpr int REDIS_CONECTION_TIMEOUT = 30;

// "/tftpboot", or "/var/lib/tftpboot" when "/tftpboot" does not exist and that directory does.
std::string BOOT_DIR();
// "<BOOT_DIR>/kelm/kelm-linux-bootimage/grub.cfg".
std::string DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE();

// This host's fully qualified name (kelm::system::get_fqdn), else the plain host name; computed
// once per process.
const std::string& FQDN();

}  // namespace vozarerid::config
