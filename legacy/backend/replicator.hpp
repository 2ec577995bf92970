#pragma once
// Copies the management objects of one backend (the read backend) into another (the write
// backend), class by class in a fixed order, optionally restricted to given hosts, groups and
// products and without inventory or licence-management data; optionally clearing the write
// backend first and renaming the server at the end. Every read goes through an extended
// config-data backend around the read backend; every object is written on its own with
// "<prefix>_insertObject" on the write backend, and an object that fails is logged and skipped.
//
// The conversion of a file-based installation builds it with a file backend as read backend,
// the server's backend as a legacy backend as write backend and no clean-up, and calls
// `replicate({.audit = false})`. Runs on the calling thread; starts no thread and takes no lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/util/subjects.hpp"

namespace kelm::legacy::backend {

// One class of the replication order and the data it belongs to.
struct ReplicatedClass {
  enum class Group { plain, hosts, licences, inventory };
  std::string_view class_name;
  Group group = Group::plain;
};
// The 21 classes in the order of replication.
const std::vector<ReplicatedClass>& replicated_classes();

// What one run copies. Each id member is a list, one value or null; null and the empty list set
// no restriction.
struct Replication {
  types::Value serverIds = {};
  types::Value depotIds = {};
  types::Value clientIds = {};
  types::Value groupIds = {};
  types::Value productIds = {};
  types::Value productTypes = {};
  bool audit = true;
  bool licenses = true;
};

class BackendReplicator {
 public:
  // Neither backend is owned; both must outlive the replicator. The ids are forced to host ids
  // (ValueError for one that is not), null staying null.
  BackendReplicator(Backend& readBackend, Backend& writeBackend, const types::Value& newServerId = {},
                    const types::Value& oldServerId = {}, const types::Value& cleanupFirst = true);

  util::ProgressSubject& getCurrentProgressSubject() { return current_; }
  util::ProgressSubject& getOverallProgressSubject() { return overall_; }

  // One run. A failing read ends it with that error; a failing write of one object is logged and
  // skipped. The write backend's option "additionalReferentialIntegrityChecks" is off for the
  // run and set back to its value when the run ends, normally or by an error.
  void replicate(const Replication& replication = {});

  // The number of classes a run processes: 21, 17 (no inventory), 15 (no licences) or 11.
  static std::int64_t _getNumberOfObjectClassesToProcess(bool audit = true, bool licenses = true);

  ExtendedConfigDataBackend& extended_read_backend() { return extended_read_; }

 private:
  void run(const Replication& replication);
  void rename_server(const types::Value& configserver, const std::vector<std::string>& depot_servers);

  Backend& write_;
  ExtendedConfigDataBackend extended_read_;
  ExtendedConfigDataBackend extended_write_;
  types::Value new_server_id_;
  types::Value old_server_id_;
  bool cleanup_first_;
  util::ProgressSubject overall_;
  util::ProgressSubject current_;
};

}  // namespace kelm::legacy::backend
