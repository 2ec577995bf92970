/*
 * Times marked blocks within a request, adds them to a call tree and turns the finished tree into
 * a Callgrind file and a log table. A `ProfileScope` finds its parent through the frame in the
 * task's context, or the tree's root through the request id, then counts a call on opening and
 * adds time on closing. `emit_profile` takes the tree out of the profiler, and `collect` sums it
 * per function for both outputs. The profiler's mutex guards the map of trees, while each tree's
 * own mutex guards its nodes.
 */
#include "server/application/call_profiler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/logging/logger.hpp"

namespace vozarerid::application {
namespace {

kelm::logging::KELMLogger& profile_log() { return kelm::logging::get_logger("vozarerid.profiler"); }

// The steady clock never runs backwards, so a change of the system time can't distort a duration.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::size_t kMaxTableLines = 501;
const std::string kRule(129, '-');

using FunctionKey = std::pair<std::string, std::string>;

struct Arc {
  std::uint64_t calls = 0;
  std::int64_t nanoseconds = 0;
};

// A function below itself adds its inner time to `total_ns` again: 100 ns with 60 ns of itself
// inside gives a total of 160, while `own_ns` gets 40 + 60 = 100.
struct FunctionEntry {
  std::uint64_t calls = 0;
  std::int64_t total_ns = 0;
  std::int64_t own_ns = 0;
  std::map<FunctionKey, Arc> callees;
};

// Every node of the tree below `node` summed per function, with the arcs to its callees.
void collect(const CallNode& node, std::map<FunctionKey, FunctionEntry>& functions) {
  for (const auto& callee : node.callees) {
    FunctionEntry& entry = functions[{callee->module, callee->function}];
    entry.calls += callee->calls;
    entry.total_ns += callee->nanoseconds;
    std::int64_t below = 0;
    for (const auto& next : callee->callees) {
      Arc& arc = entry.callees[{next->module, next->function}];
      arc.calls += next->calls;
      arc.nanoseconds += next->nanoseconds;
      below += next->nanoseconds;
    }
    // Callees in child tasks can overlap, so their sum may exceed the caller's time: 80 + 80 ns
    // below a caller of 100 would give -60, which becomes 0.
    entry.own_ns += std::max<std::int64_t>(callee->nanoseconds - below, 0);
    collect(*callee, functions);
  }
}

// Rounds to the nearest: 1499 ns gives 1, 1500 ns gives 2.
std::int64_t microseconds(std::int64_t nanoseconds) { return (nanoseconds + 500) / 1000; }

// Names and paths go into the file one line each.
std::string one_line(std::string_view text) {
  std::string line(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

// Writes `text` to a new file of the process's user only: the directory may be shared by every
// user, so an existing entry (a link planted there among them) is replaced, never followed.
void write_private_file(const std::filesystem::path& path, std::string_view text) {
  // A failed removal needs no handling here, because O_EXCL makes `open` fail when an entry is
  // still there.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open " + path.string());
  std::size_t written = 0;
  // `write` may take fewer bytes than asked for, so the rest goes out in further rounds; EINTR
  // means nothing was written and the round is repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Failed to write " + path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

CallProfiler& CallProfiler::instance() {
  static CallProfiler profiler;
  return profiler;
}

void CallProfiler::stop() {
  running_.store(false, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // Scopes still open own their tree through their frame, so clearing the map doesn't destroy a
  // node they will write to.
  profiles_.clear();
}

std::shared_ptr<RequestProfile> CallProfiler::profile_of(std::int64_t tag) {
  std::lock_guard lock(mutex_);
  auto& profile = profiles_[tag];
  if (!profile) profile = std::make_shared<RequestProfile>();
  return profile;
}

std::shared_ptr<RequestProfile> CallProfiler::take(std::int64_t tag) {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(tag);
  if (it == profiles_.end()) return nullptr;
  auto profile = std::move(it->second);
  profiles_.erase(it);
  return profile;
}

ProfileScope::ProfileScope(std::string_view function, std::source_location where) {
  CallProfiler& profiler = CallProfiler::instance();
  // Each early return leaves `frame_` null, which tells the destructor that nothing was begun.
  if (!profiler.running()) return;
  const ProfileFramePtr parent = contextvar_profile_frame.get();
  std::shared_ptr<RequestProfile> profile;
  CallNode* parent_node = nullptr;
  if (parent) {
    profile = parent->profile;
    parent_node = parent->node;
  } else {
    const auto tag = contextvar_request_id.get();
    if (!tag || *tag <= 0) return;
    profile = profiler.profile_of(*tag);
    parent_node = &profile->root;
  }
  const std::string module = profile_module(where.file_name());
  CallNode* node = nullptr;
  {
    std::lock_guard lock(profile->mutex);
    // Repeated calls from one parent share a node: a block run three times there gives one node
    // with 3 calls. The same function under another parent gets its own.
    for (const auto& callee : parent_node->callees) {
      if (callee->function == function && callee->module == module) node = callee.get();
    }
    if (node == nullptr) {
      // Nodes are held by pointer, so a growing vector doesn't move them and the raw pointers kept
      // in frames stay valid.
      parent_node->callees.push_back(std::make_unique<CallNode>(CallNode{module, std::string(function), 0, 0, {}}));
      node = parent_node->callees.back().get();
    }
    ++node->calls;
  }
  frame_ = std::make_shared<const ProfileFrame>(ProfileFrame{std::move(profile), node});
  previous_ = contextvar_profile_frame.set(frame_);
  // Taken last, so the lookup and the wait for the lock aren't charged to this node.
  start_ns_ = now_ns();
}

ProfileScope::~ProfileScope() {
  if (!frame_) return;
  const std::int64_t elapsed = now_ns() - start_ns_;
  {
    std::lock_guard lock(frame_->profile->mutex);
    frame_->node->nanoseconds += elapsed;
  }
  // Puts the parent back, so the next block opened in this task becomes a sibling and not a
  // callee.
  contextvar_profile_frame.set(std::move(previous_));
}

std::string profile_module(std::string_view file) {
  // This file's own path as the compiler saw it tells where the source tree begins.
  constexpr std::string_view self = __FILE__;
  // Must match this file's place in the tree. Compiled as
  // "/src/server/application/call_profiler.cpp", it yields the root "/src/", and
  // "/src/server/jsonrpc/jsonrpc.cpp" becomes "server/jsonrpc/jsonrpc.cpp". If the root comes out
  // empty, names stay as they are.
  constexpr std::string_view below_root = "server/application/call_profiler.cpp";
  const std::string_view root =
      self.ends_with(below_root) ? self.substr(0, self.size() - below_root.size()) : std::string_view();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return std::string(file);
}

std::vector<FunctionCost> function_costs(const RequestProfile& profile) {
  std::map<FunctionKey, FunctionEntry> functions;
  collect(profile.root, functions);
  std::vector<FunctionCost> costs;
  costs.reserve(functions.size());
  for (const auto& [key, entry] : functions) {
    costs.push_back({key.first, key.second, entry.calls, static_cast<double>(entry.total_ns) / 1e9,
                     static_cast<double>(entry.own_ns) / 1e9});
  }
  std::stable_sort(costs.begin(), costs.end(),
                   [](const FunctionCost& a, const FunctionCost& b) { return a.total_seconds < b.total_seconds; });
  return costs;
}

std::string callgrind_text(const RequestProfile& profile, std::string_view command) {
  std::map<FunctionKey, FunctionEntry> functions;
  collect(profile.root, functions);
  std::int64_t total = 0;
  for (const auto& callee : profile.root.callees) total += callee->nanoseconds;
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "# callgrind format\nversion: 1\ncreator: vozarerid call profiler\ncmd: {}\n", one_line(command));
  fmt::format_to(out, "positions: line\nevents: Microseconds\nsummary: {}\n", microseconds(total));
  for (const auto& [key, entry] : functions) {
    fmt::format_to(out, "\nfl={}\nfn={}\n0 {}\n", one_line(key.first), one_line(key.second), microseconds(entry.own_ns));
    for (const auto& [callee, arc] : entry.callees) {
      fmt::format_to(out, "cfi={}\ncfn={}\ncalls={} 0\n0 {}\n", one_line(callee.first), one_line(callee.second), arc.calls,
                     microseconds(arc.nanoseconds));
    }
  }
  fmt::format_to(out, "\ntotals: {}\n", microseconds(total));
  return text;
}

std::optional<std::filesystem::path> emit_profile(std::int64_t tag, std::string_view heading, std::string_view profiler,
                                                  const std::filesystem::path& directory) {
  if (tag <= 0) return std::nullopt;
  // Taking the tree first means that a repeated call for the tag finds nothing, even if writing
  // the file threw.
  const auto profile = CallProfiler::instance().take(tag);
  if (!profile) return std::nullopt;
  // Work that outlasts the answer may still close scopes in this tree. Declared after `profile`,
  // the lock is released before the tree can be destroyed.
  std::lock_guard lock(profile->mutex);
  const std::filesystem::path file = directory / fmt::format("callgrind.out.vozarerid-{}-{}", profiler, tag);
  write_private_file(file, callgrind_text(*profile, heading));

  auto& log = profile_log();
  log.essential("{}", kRule);
  log.essential("{}", heading);
  log.essential("{:<55} | {:<45} | {:>5} | {:>10} | {:>10}", "module", "function", "calls", "total time", "nosub time");
  log.essential("{}", kRule);
  const auto costs = function_costs(*profile);
  for (std::size_t i = 0; i < costs.size() && i < kMaxTableLines; ++i) {
    const FunctionCost& cost = costs[i];
    log.essential("{:<55} | {:<45} | {:>5} |   {:.6f} |   {:.6f}", cost.module, cost.function, cost.calls,
                  cost.total_seconds, cost.own_seconds);
  }
  log.essential("{}", kRule);
  return file;
}

}  // namespace vozarerid::application
