#pragma once
// The host key file of a file-based installation: one "<host id>:<host key>" line per client or
// depot server. Bad lines and repeated hosts are logged and skipped (a repeated host takes the
// later key); writing orders the entries by key and drops comments.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/util/config_file.hpp"

namespace kelm::legacy::util {

class HostKeyFile : public ConfigFile {
 public:
  // Host id to host key, in order of first appearance.
  using HostKeys = std::vector<std::pair<std::string, std::string>>;

  explicit HostKeyFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Adds the entries of `lines`, or of the file when none are given, to the map; entries the map
  // held before stay.
  const HostKeys& parse(const std::vector<std::string>& lines = {});
  // Writes the map's entries, ordered by key (entries with equal keys in map order).
  void generate();

  // The host id through forceHostId and the key through forceKelmHostKey (ValueError when
  // malformed); each parses the file first when it has not been parsed.
  std::optional<std::string> getKelmHostKey(const types::Value& hostId);
  void setKelmHostKey(const types::Value& hostId, const types::Value& hostKey);
  void deleteKelmHostKey(const types::Value& hostId);

  const HostKeys& hostKeys() const { return keys_; }

 protected:
  void parse_file() override { parse(); }

 private:
  HostKeys::iterator find(const std::string& host_id);

  HostKeys keys_;
};

}  // namespace kelm::legacy::util
