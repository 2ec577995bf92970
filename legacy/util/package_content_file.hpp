#pragma once
// The content list of a product's client-data directory: one line per directory ("d"), file ("f",
// with size and MD5 digest) or link ("l", read only) with its path relative to the directory.
// Clients that cache product files compare their copies with it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/util/text_file.hpp"

namespace kelm::legacy::util {

struct PackageContentEntry {
  std::string type;  // "d", "f" or "l"
  std::int64_t size = 0;
  std::string md5sum;  // files only
  std::string target;  // links only
  bool operator==(const PackageContentEntry&) const = default;
};

class PackageContentFile : public TextFile {
 public:
  explicit PackageContentFile(const types::Value& filename,
                              const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  const std::vector<std::string>& getClientDataFiles() const { return client_data_files_; }
  void setClientDataFiles(std::vector<std::string> files) { client_data_files_ = std::move(files); }
  // Kept for callers; not written.
  const std::vector<std::string>& getServerDataFiles() const { return server_data_files_; }
  void setServerDataFiles(std::vector<std::string> files) { server_data_files_ = std::move(files); }
  void setProductClientDataDir(std::string dir) { client_data_dir_ = std::move(dir); }
  void setProductServerDataDir(std::string dir) { server_data_dir_ = std::move(dir); }

  // Relative path to entry; a later line for a path replaces an earlier one. ValueError for a
  // line of one field or a size that is no integer.
  std::map<std::string, PackageContentEntry> parse(const std::vector<std::string>& lines = {});
  // Lists the client-data entries in their order (links followed); an entry that cannot be read
  // is logged and left out.
  void generate();
  bool parsed() const { return parsed_; }

 private:
  std::string client_data_dir_ = "/";
  std::string server_data_dir_ = "/";
  std::vector<std::string> client_data_files_;
  std::vector<std::string> server_data_files_;
  bool parsed_ = false;
};

}  // namespace kelm::legacy::util
