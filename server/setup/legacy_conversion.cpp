/*
 * Joins the old file backend to the server's backend through two factories, one that opens the
 * source for a given server id and one that makes the replicator. The replicator unwraps the
 * source to its legacy backend, dresses the target as a legacy backend and lets the legacy
 * replicator copy from one to the other.
 */
#include "server/setup/legacy_conversion.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/objects/transport.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/replicator.hpp"
#include "server/backend/legacy/server_legacy_backend.hpp"

namespace vozarerid::setup {

namespace lb = kelm::legacy::backend;
using kelm::types::Map;
using kelm::types::Value;

namespace {

class LegacyFileSource : public FileBackend {
 public:
  // The lambda holds its own copy of the id, so it stays valid when the backend calls it after
  // this constructor has returned.
  LegacyFileSource(const Map& options, std::string server_id)
      : backend_(options, [server_id] { return server_id; }) {}

  std::vector<std::string> configserver_ids() override { return ids("KelmConfigserver", {}); }
  // A type filter on depot servers also matches the configuration server, which is left out here.
  std::vector<std::string> depotserver_ids() override { return ids("KelmDepotserver", configserver_ids()); }

  lb::FileBackend& backend() { return backend_; }

 private:
  std::vector<std::string> ids(const char* type, const std::vector<std::string>& without) {
    std::vector<std::string> out;
    for (const auto& host : lb::objects_of(backend_.call("host_getObjects", {}, Map{{"type", type}}))) {
      std::string id = kelm::types::to_text(host->get("id"));
      if (std::find(without.begin(), without.end(), id) == without.end()) out.push_back(std::move(id));
    }
    return out;
  }

  lb::FileBackend backend_;
};

class LegacyReplicator : public BackendReplicator {
 public:
  void replicate(FileBackend& source, backend::Backend& target) override {
    // Throws `std::bad_cast` for any other kind of source, so this replicator works only with what
    // `open_file_backend` returns.
    auto& file = dynamic_cast<LegacyFileSource&>(source).backend();
    backend::legacy::ServerLegacyBackend server(target);
    lb::BackendReplicator replicator(file, server, Value(), Value(), false);
    replicator.replicate({.audit = false});
  }
};

}  // namespace

FileConversion legacy_file_conversion(Map file_options) {
  FileConversion conversion;
  // The options are captured by value: the factory may be called after this function has returned,
  // and more than once.
  conversion.open_file_backend = [file_options](const std::string& server_id) -> std::unique_ptr<FileBackend> {
    return std::make_unique<LegacyFileSource>(file_options, server_id);
  };
  conversion.make_replicator = [] { return std::unique_ptr<BackendReplicator>(new LegacyReplicator()); };
  return conversion;
}

}  // namespace vozarerid::setup
