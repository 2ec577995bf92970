#pragma once
// The older library's backup archive of a server installation: a tar archive, plain or gzip- or
// bzip2-compressed, holding the configuration directory ("CONTENT/CONF"), the data of the
// configured backends ("CONTENT/BACKENDS/<KIND>/<backend>": file backend trees and host-key
// files, DHCP server configuration files, MySQL dumps) and, written last, the control members
// "CONTROL/checksums" and "CONTROL/sysinfo" (backup_control.hpp).
//
// An archive is either written (created, filled by the backup operations, finished by `close`)
// or read (opened, verified, restored from); it never changes once written. Restores check every
// member they restore against "CONTROL/checksums" before anything on disk changes, write only
// below their destinations, create link members as links and never write through a link.
//
// Failures are KelmBackupFileError and its kinds KelmBackupFileNotFound and
// KelmBackupBackendNotFound; a missing "mysqldump" or "mysql" is the system layer's
// CommandNotFoundException. One thread at a time may use an archive.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"
#include "legacy/tools/backup_control.hpp"

namespace kelm::legacy::tools {

// The fixed places of an installation that backups read and restores write.
struct BackupLocations {
  std::filesystem::path configuration_dir = "/etc/kelm";
  std::filesystem::path backend_config_dir = "/etc/kelm/backends";
  std::filesystem::path dispatch_file = "/etc/kelm/backendManager/dispatch.conf";
};

struct BackupArchiveOptions {
  // The archive's path; none: a new archive "<hostname>_<kelmVersion>_<timestamp>.tar[.gz|.bz2]"
  // in the temporary directory.
  std::optional<std::string> name;
  // "r" or "w", optionally followed by ":gz" or ":bz2"; required with a name. Reading recognises
  // the compression by itself.
  std::optional<std::string> mode;
  // Where temporary files go; none: the system's temporary directory.
  std::optional<std::filesystem::path> tempdir;
  // An open descriptor that serves as the archive stream instead of a file of its own; the caller
  // keeps it open for the archive's life and closes it. Reading it more than once seeks it back
  // to its start.
  int fileobj = -1;
  // libarchive options ("<module>:<option>=<value>,...") for the tar reader or writer.
  std::string tar_options;
  BackupLocations locations;
};

// One backend settings file "<name>.conf" of the backend configuration directory.
struct BackupBackend {
  // The file name up to its first ".", lower-cased.
  std::string name;
  // The lower-cased module ("file", "dhcpd", "mysql", ...).
  std::string module;
  types::Map config;
  // Whether the dispatch file names the backend in any rule.
  bool dispatch = false;
};

class KelmBackupArchive {
 public:
  // Opens or creates the archive; the layer gathers the system facts and runs the MySQL clients
  // and must outlive the archive. Errors as described at the top, and ValueError for a bad mode.
  explicit KelmBackupArchive(const system::System& system, BackupArchiveOptions options = {});
  ~KelmBackupArchive();
  KelmBackupArchive(const KelmBackupArchive&) = delete;
  KelmBackupArchive& operator=(const KelmBackupArchive&) = delete;

  const std::string& name() const;
  // "r" or "w".
  const std::string& mode() const;
  // The facts of the system the archive describes.
  const SystemFacts& sysinfo() const;
  // The member names and digests of "CONTROL/checksums" (read) or of the files added (written).
  const ChecksumList& checksums() const;
  // The backend table, read again when reading it at opening failed (and then failing the same way).
  const std::vector<BackupBackend>& backends();

  // True when every file member below "CONTENT" has its recorded digest and every recorded file is
  // there; else KelmBackupFileError "Backup Archive is not valid: File <member> is corrupted" (or
  // "... has no checksum" / "... is missing"). "Backup archive is not finalized." when writing.
  bool verify();
  // Writing: adds the control members and finishes the archive. Then, as for reading, releases the
  // file. A second call does nothing.
  void close();

  void backupConfiguration();
  bool hasConfiguration() const;
  void restoreConfiguration();

  // `dispatchedOnly`: only the backends the dispatch file names (else all, warning about the others).
  void backupFileBackend(bool dispatchedOnly = false);
  bool hasFileBackend(const std::optional<std::string>& backendName = std::nullopt) const;
  void restoreFileBackend(bool dispatchedOnly = false);

  void backupDHCPBackend(bool dispatchedOnly = false);
  bool hasDHCPBackend(const std::optional<std::string>& backendName = std::nullopt) const;
  void restoreDHCPBackend(bool dispatchedOnly = false);

  void backupMySQLBackend(bool flushLogs = false, bool dispatchedOnly = false);
  bool hasMySQLBackend(const std::optional<std::string>& backendName = std::nullopt) const;
  void restoreMySQLBackend(bool dispatchedOnly = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The archive's file name for a new archive: "<hostname>_<kelmVersion>_<Y-M-D>_<h-m-s>[.<µs>].tar"
// with ".gz" or ".bz2" for the compression ("" for none), from the local time `now`.
std::string backup_archive_file_name(const SystemFacts& facts, const std::string& compression,
                                     std::chrono::system_clock::time_point now);

}  // namespace kelm::legacy::tools
