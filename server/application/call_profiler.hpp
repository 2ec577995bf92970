#pragma once
// The call profiler, a diagnosis aid that is off by default (option profiler). While it runs, each
// block that marks itself with a `ProfileScope` inside a request is measured in wall-clock time
// and entered into that request's call tree, under the request id of the request context; the
// blocks a scope opens within its own lifetime (in the same task, its child tasks or the pool work
// it hands over) become its callees. Nothing else is measured. Once the request has been
// answered, `emit_profile` writes its tree as a Callgrind file and logs it as a table.
//
// While the profiler is off a scope costs one atomic load.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "server/application/request_context.hpp"

namespace vozarerid::application {

// The choice of option profiler that runs the call profiler; it names the profile files.
inline constexpr std::string_view kCallProfilerName = "call-profiler";

// One function in one place of a call tree: its calls there and their time, callees included.
struct CallNode {
  std::string module;
  std::string function;
  std::uint64_t calls = 0;
  std::int64_t nanoseconds = 0;
  std::vector<std::unique_ptr<CallNode>> callees;
};

// The call tree of one request; its top-level functions are the callees of `root`.
struct RequestProfile {
  std::mutex mutex;
  CallNode root;
};

struct ProfileFrame {
  std::shared_ptr<RequestProfile> profile;
  CallNode* node = nullptr;
};

// One function of a profile, all its places together.
struct FunctionCost {
  std::string module;
  std::string function;
  std::uint64_t calls = 0;
  double total_seconds = 0;
  // Without the time of its callees.
  double own_seconds = 0;
};

class CallProfiler {
 public:
  // The process's profiler.
  static CallProfiler& instance();

  void start() { running_.store(true, std::memory_order_relaxed); }
  // Stops measuring and drops the trees not yet taken.
  void stop();
  bool running() const { return running_.load(std::memory_order_relaxed); }

  // The tree of the request `tag`, made when its first scope opens.
  std::shared_ptr<RequestProfile> profile_of(std::int64_t tag);
  // Takes the tree of `tag` out of the profiler; null when none was made.
  std::shared_ptr<RequestProfile> take(std::int64_t tag);

 private:
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<RequestProfile>> profiles_;
};

// Measures the block it lives in as `function` of the source file it stands in, when the
// profiler runs and the task is in a request (a request id above 0).
class ProfileScope {
 public:
  explicit ProfileScope(std::string_view function, std::source_location where = std::source_location::current());
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  std::shared_ptr<const ProfileFrame> frame_;
  ProfileFramePtr previous_;
  std::int64_t start_ns_ = 0;
};

// A source file's path from the top of the source tree ("server/jsonrpc/jsonrpc.cpp"); one outside the
// tree stays whole.
std::string profile_module(std::string_view file);

// The functions of a tree, each with its calls and times summed over its places, sorted by total
// time, the smallest first.
std::vector<FunctionCost> function_costs(const RequestProfile& profile);

// The tree in the Callgrind format (costs in microseconds).
std::string callgrind_text(const RequestProfile& profile, std::string_view command);

// Emits the profile of request `tag`, taking it out of the profiler: writes
// "<directory>/callgrind.out.vozarerid-<profiler>-<tag>" and logs the table of its functions at
// level essential under the heading "<tag> - <client address> - <method> <path>". Nothing for a
// tag of 0 or less or one without a tree. Returns the file written.
std::optional<std::filesystem::path> emit_profile(std::int64_t tag, std::string_view heading,
                                                  std::string_view profiler = kCallProfilerName,
                                                  const std::filesystem::path& directory = "/tmp");

}  // namespace vozarerid::application
