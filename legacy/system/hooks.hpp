#pragma once
// Hooks through which an embedding program watches, changes or vetoes the operations of the
// system layers that change the system: each operation <op> calls `pre_<op>` on every registered
// hook (which may replace the arguments), then does its work, then calls `post_<op>` (which may
// replace the result) or, when the work failed, `error_<op>` before the failure is raised again
// unchanged. A failure raised by a pre hook ends the operation at once, without error hooks.
//
// The hook list is one per layer family (the POSIX-based layers share one) and lives as long as
// the process. It is guarded by a mutex and copied at each hook point before it is walked, so a
// hook may add or remove hooks: the change holds from the next hook point on. Hooks are shared
// objects, so one that is removed while another thread walks a copy stays alive until that walk
// ends.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"

namespace kelm::legacy::util {
class ProgressSubject;
}

namespace kelm::legacy::system {

class Harddisk;

// The arguments of the disk operations that have some; a pre hook may replace each of them.
struct PartitionIdArguments {
  std::int64_t partition = 0;
  std::string id;
};
struct PartitionBootableArguments {
  std::int64_t partition = 0;
  bool bootable = false;
};
struct PartitionBootRecordArguments {
  std::int64_t partition = 1;
  std::string fsType = "auto";
};
struct NTFSStartSectorArguments {
  std::int64_t partition = 0;
  std::int64_t sector = 0;
};
struct CreatePartitionArguments {
  std::string start;
  std::string end;
  std::string fs;
  std::string type = "primary";
  bool boot = false;
  bool lba = false;
};

struct MountPartitionArguments {
  std::int64_t partition = 0;
  std::string mountpoint;
  types::Map options;
};
struct FilesystemArguments {
  std::int64_t partition = 0;
  std::optional<std::string> fs;
};
struct ResizeFilesystemArguments {
  std::int64_t partition = 0;
  std::int64_t size = 0;
  std::optional<std::string> fs;
};
struct ShredArguments {
  std::int64_t partition = 0;
  std::int64_t iterations = 25;
  util::ProgressSubject* progressSubject = nullptr;
};
struct FillArguments {
  std::int64_t partition = 0;
  std::string infile;
  util::ProgressSubject* progressSubject = nullptr;
};
// The arguments of `auditHardware`; a pre hook may replace each of them.
struct AuditHardwareArguments {
  types::List config;
  std::string hostId;
  util::ProgressSubject* progressSubject = nullptr;
};
struct ImageArguments {
  std::int64_t partition = 0;
  std::string imageFile;
  util::ProgressSubject* progressSubject = nullptr;
};

// The hook points of the POSIX-based layers; every default leaves arguments and results as they
// are and does nothing else.
class SystemSpecificHook {
 public:
  SystemSpecificHook() = default;
  virtual ~SystemSpecificHook() = default;
  SystemSpecificHook(const SystemSpecificHook&) = delete;
  SystemSpecificHook& operator=(const SystemSpecificHook&) = delete;

  // The wait in seconds before the machine goes down.
  virtual std::int64_t pre_reboot(std::int64_t wait) { return wait; }
  virtual void post_reboot(std::int64_t /*wait*/) {}
  virtual void error_reboot(std::int64_t /*wait*/, const std::exception& /*failure*/) {}
  virtual std::int64_t pre_halt(std::int64_t wait) { return wait; }
  virtual void post_halt(std::int64_t /*wait*/) {}
  virtual void error_halt(std::int64_t /*wait*/, const std::exception& /*failure*/) {}
  virtual AuditHardwareArguments pre_auditHardware(AuditHardwareArguments arguments) { return arguments; }
  virtual std::vector<objects::BaseObject> post_auditHardware(const AuditHardwareArguments& /*arguments*/,
                                                              std::vector<objects::BaseObject> result) {
    return result;
  }
  virtual void error_auditHardware(const AuditHardwareArguments& /*arguments*/, const std::exception& /*failure*/) {}

  // The disk operations (legacy/system/posix/harddisk.hpp).
  virtual void pre_Harddisk_readPartitionTable(Harddisk& /*harddisk*/) {}
  virtual void post_Harddisk_readPartitionTable(Harddisk& /*harddisk*/) {}
  virtual void error_Harddisk_readPartitionTable(Harddisk& /*harddisk*/, const std::exception& /*failure*/) {}
  virtual void pre_Harddisk_writePartitionTable(Harddisk& /*harddisk*/) {}
  virtual void post_Harddisk_writePartitionTable(Harddisk& /*harddisk*/) {}
  virtual void error_Harddisk_writePartitionTable(Harddisk& /*harddisk*/, const std::exception& /*failure*/) {}
  virtual void pre_Harddisk_deletePartitionTable(Harddisk& /*harddisk*/) {}
  virtual void post_Harddisk_deletePartitionTable(Harddisk& /*harddisk*/) {}
  virtual void error_Harddisk_deletePartitionTable(Harddisk& /*harddisk*/, const std::exception& /*failure*/) {}
  virtual PartitionIdArguments pre_Harddisk_setPartitionId(Harddisk& /*harddisk*/, PartitionIdArguments a) { return a; }
  virtual void post_Harddisk_setPartitionId(Harddisk& /*harddisk*/, const PartitionIdArguments& /*a*/) {}
  virtual void error_Harddisk_setPartitionId(Harddisk& /*harddisk*/, const PartitionIdArguments& /*a*/,
                                             const std::exception& /*failure*/) {}
  virtual PartitionBootableArguments pre_Harddisk_setPartitionBootable(Harddisk& /*harddisk*/,
                                                                       PartitionBootableArguments a) {
    return a;
  }
  virtual void post_Harddisk_setPartitionBootable(Harddisk& /*harddisk*/, const PartitionBootableArguments& /*a*/) {}
  virtual void error_Harddisk_setPartitionBootable(Harddisk& /*harddisk*/, const PartitionBootableArguments& /*a*/,
                                                   const std::exception& /*failure*/) {}
  virtual void pre_Harddisk_readMasterBootRecord(Harddisk& /*harddisk*/) {}
  virtual std::string post_Harddisk_readMasterBootRecord(Harddisk& /*harddisk*/, std::string result) { return result; }
  virtual void error_Harddisk_readMasterBootRecord(Harddisk& /*harddisk*/, const std::exception& /*failure*/) {}
  virtual std::string pre_Harddisk_writeMasterBootRecord(Harddisk& /*harddisk*/, std::string system) { return system; }
  virtual void post_Harddisk_writeMasterBootRecord(Harddisk& /*harddisk*/, const std::string& /*system*/) {}
  virtual void error_Harddisk_writeMasterBootRecord(Harddisk& /*harddisk*/, const std::string& /*system*/,
                                                    const std::exception& /*failure*/) {}
  virtual std::int64_t pre_Harddisk_readPartitionBootRecord(Harddisk& /*harddisk*/, std::int64_t partition) {
    return partition;
  }
  virtual std::string post_Harddisk_readPartitionBootRecord(Harddisk& /*harddisk*/, std::int64_t /*partition*/,
                                                            std::string result) {
    return result;
  }
  virtual void error_Harddisk_readPartitionBootRecord(Harddisk& /*harddisk*/, std::int64_t /*partition*/,
                                                      const std::exception& /*failure*/) {}
  virtual PartitionBootRecordArguments pre_Harddisk_writePartitionBootRecord(Harddisk& /*harddisk*/,
                                                                             PartitionBootRecordArguments a) {
    return a;
  }
  virtual void post_Harddisk_writePartitionBootRecord(Harddisk& /*harddisk*/, const PartitionBootRecordArguments& /*a*/) {}
  virtual void error_Harddisk_writePartitionBootRecord(Harddisk& /*harddisk*/, const PartitionBootRecordArguments& /*a*/,
                                                       const std::exception& /*failure*/) {}
  virtual NTFSStartSectorArguments pre_Harddisk_setNTFSPartitionStartSector(Harddisk& /*harddisk*/,
                                                                            NTFSStartSectorArguments a) {
    return a;
  }
  virtual void post_Harddisk_setNTFSPartitionStartSector(Harddisk& /*harddisk*/, const NTFSStartSectorArguments& /*a*/) {}
  virtual void error_Harddisk_setNTFSPartitionStartSector(Harddisk& /*harddisk*/, const NTFSStartSectorArguments& /*a*/,
                                                          const std::exception& /*failure*/) {}
  virtual CreatePartitionArguments pre_Harddisk_createPartition(Harddisk& /*harddisk*/, CreatePartitionArguments a) {
    return a;
  }
  virtual void post_Harddisk_createPartition(Harddisk& /*harddisk*/, const CreatePartitionArguments& /*a*/) {}
  virtual void error_Harddisk_createPartition(Harddisk& /*harddisk*/, const CreatePartitionArguments& /*a*/,
                                              const std::exception& /*failure*/) {}
  virtual std::int64_t pre_Harddisk_deletePartition(Harddisk& /*harddisk*/, std::int64_t partition) { return partition; }
  virtual void post_Harddisk_deletePartition(Harddisk& /*harddisk*/, std::int64_t /*partition*/) {}
  virtual void error_Harddisk_deletePartition(Harddisk& /*harddisk*/, std::int64_t /*partition*/,
                                              const std::exception& /*failure*/) {}
  virtual MountPartitionArguments pre_Harddisk_mountPartition(Harddisk& /*harddisk*/, MountPartitionArguments a) { return a; }
  virtual void post_Harddisk_mountPartition(Harddisk& /*harddisk*/, const MountPartitionArguments& /*a*/) {}
  virtual void error_Harddisk_mountPartition(Harddisk& /*harddisk*/, const MountPartitionArguments& /*a*/, const std::exception& /*failure*/) {}
  virtual std::int64_t pre_Harddisk_umountPartition(Harddisk& /*harddisk*/, std::int64_t a) { return a; }
  virtual void post_Harddisk_umountPartition(Harddisk& /*harddisk*/, std::int64_t /*a*/) {}
  virtual void error_Harddisk_umountPartition(Harddisk& /*harddisk*/, std::int64_t /*a*/, const std::exception& /*failure*/) {}
  virtual FilesystemArguments pre_Harddisk_createFilesystem(Harddisk& /*harddisk*/, FilesystemArguments a) { return a; }
  virtual void post_Harddisk_createFilesystem(Harddisk& /*harddisk*/, const FilesystemArguments& /*a*/) {}
  virtual void error_Harddisk_createFilesystem(Harddisk& /*harddisk*/, const FilesystemArguments& /*a*/, const std::exception& /*failure*/) {}
  virtual ResizeFilesystemArguments pre_Harddisk_resizeFilesystem(Harddisk& /*harddisk*/, ResizeFilesystemArguments a) { return a; }
  virtual void post_Harddisk_resizeFilesystem(Harddisk& /*harddisk*/, const ResizeFilesystemArguments& /*a*/) {}
  virtual void error_Harddisk_resizeFilesystem(Harddisk& /*harddisk*/, const ResizeFilesystemArguments& /*a*/, const std::exception& /*failure*/) {}
  virtual ShredArguments pre_Harddisk_shred(Harddisk& /*harddisk*/, ShredArguments a) { return a; }
  virtual void post_Harddisk_shred(Harddisk& /*harddisk*/, const ShredArguments& /*a*/) {}
  virtual void error_Harddisk_shred(Harddisk& /*harddisk*/, const ShredArguments& /*a*/, const std::exception& /*failure*/) {}
  virtual FillArguments pre_Harddisk_fill(Harddisk& /*harddisk*/, FillArguments a) { return a; }
  virtual void post_Harddisk_fill(Harddisk& /*harddisk*/, const FillArguments& /*a*/) {}
  virtual void error_Harddisk_fill(Harddisk& /*harddisk*/, const FillArguments& /*a*/, const std::exception& /*failure*/) {}
  virtual ImageArguments pre_Harddisk_saveImage(Harddisk& /*harddisk*/, ImageArguments a) { return a; }
  virtual void post_Harddisk_saveImage(Harddisk& /*harddisk*/, const ImageArguments& /*a*/) {}
  virtual void error_Harddisk_saveImage(Harddisk& /*harddisk*/, const ImageArguments& /*a*/, const std::exception& /*failure*/) {}
  virtual ImageArguments pre_Harddisk_restoreImage(Harddisk& /*harddisk*/, ImageArguments a) { return a; }
  virtual void post_Harddisk_restoreImage(Harddisk& /*harddisk*/, const ImageArguments& /*a*/) {}
  virtual void error_Harddisk_restoreImage(Harddisk& /*harddisk*/, const ImageArguments& /*a*/, const std::exception& /*failure*/) {}
};

// The number of regular files of a tree and their bytes.
struct CountAndSize {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  bool operator==(const CountAndSize&) const = default;
};

// The arguments of `copy`; a pre hook may replace each of them.
struct CopyArguments {
  std::string src;
  std::string dst;
  util::ProgressSubject* progressSubject = nullptr;
};

// Adds the hook points of the file-system helpers, which every layer offers. The error hooks of
// the size and count helpers also get what was gathered before the failure.
class SystemHook : public SystemSpecificHook {
 public:
  virtual std::string pre_getDirectorySize(std::string path) { return path; }
  virtual std::uint64_t post_getDirectorySize(const std::string& /*path*/, std::uint64_t result) { return result; }
  virtual void error_getDirectorySize(const std::string& /*path*/, std::uint64_t /*partial*/,
                                      const std::exception& /*failure*/) {}

  virtual std::string pre_getSize(std::string path) { return path; }
  virtual std::uint64_t post_getSize(const std::string& /*path*/, std::uint64_t result) { return result; }
  virtual void error_getSize(const std::string& /*path*/, std::uint64_t /*partial*/,
                             const std::exception& /*failure*/) {}

  virtual std::string pre_countFiles(std::string path) { return path; }
  virtual std::uint64_t post_countFiles(const std::string& /*path*/, std::uint64_t result) { return result; }
  virtual void error_countFiles(const std::string& /*path*/, std::uint64_t /*partial*/,
                                const std::exception& /*failure*/) {}

  virtual std::string pre_getCountAndSize(std::string path) { return path; }
  virtual CountAndSize post_getCountAndSize(const std::string& /*path*/, CountAndSize result) { return result; }
  virtual void error_getCountAndSize(const std::string& /*path*/, CountAndSize /*partial*/,
                                     const std::exception& /*failure*/) {}

  virtual CopyArguments pre_copy(CopyArguments arguments) { return arguments; }
  virtual void post_copy(const CopyArguments& /*arguments*/) {}
  virtual void error_copy(const CopyArguments& /*arguments*/, const std::exception& /*failure*/) {}
};

using HookPointer = std::shared_ptr<SystemSpecificHook>;

// The ordered list of registered hooks; safe to use from any thread.
class HookList {
 public:
  // Appends the hook unless that same object is registered already.
  void add(HookPointer hook);
  // Removes the hook when it is registered; otherwise does nothing.
  void remove(const SystemSpecificHook* hook);
  // The hooks as they are now, in registration order.
  std::vector<HookPointer> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<HookPointer> hooks_;
};

// The calling protocol around `work` for an operation whose hooks are of the kind `Hook`
// (hooks of another kind are passed over):
//   args = pre(hook, args) for each hook; result = work(args);
//   when the work fails: error(hook, args, failure) for each hook, then the failure goes on;
//   else result = post(hook, args, result) for each hook, and the last result is returned.
// `Args` is the arguments as one value. An operation without a result returns a placeholder.
template <class Hook, class Args, class Work, class Pre, class Post, class Error>
auto run_hooked(const HookList& hooks, Args args, Work&& work, Pre&& pre, Post&& post, Error&& error) {
  for (const HookPointer& hook : hooks.snapshot()) {
    if (auto* typed = dynamic_cast<Hook*>(hook.get())) args = pre(*typed, std::move(args));
  }
  std::optional<std::invoke_result_t<Work&, Args&>> result;
  try {
    result.emplace(work(args));
  } catch (const std::exception& failure) {
    for (const HookPointer& hook : hooks.snapshot()) {
      if (auto* typed = dynamic_cast<Hook*>(hook.get())) error(*typed, args, failure);
    }
    throw;
  }
  for (const HookPointer& hook : hooks.snapshot()) {
    if (auto* typed = dynamic_cast<Hook*>(hook.get())) *result = post(*typed, args, std::move(*result));
  }
  return std::move(*result);
}

}  // namespace kelm::legacy::system
