#include "common/utils/allocation_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

namespace kelm::utils::allocation_trace {
namespace {

// The tracer's own memory comes from malloc, so that its bookkeeping never enters the hooks.
template <class T>
struct TraceAllocator {
  using value_type = T;
  TraceAllocator() = default;
  template <class U>
  TraceAllocator(const TraceAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* memory = std::malloc(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }
  template <class U>
  bool operator==(const TraceAllocator<U>&) const noexcept {
    return true;
  }
};

struct TracedBlock {
  std::size_t size = 0;
  const void* caller = nullptr;
};

struct TraceShard {
  std::mutex mutex;
  std::unordered_map<void*, TracedBlock, std::hash<void*>, std::equal_to<>, TraceAllocator<std::pair<void* const, TracedBlock>>>
      blocks;
};

constexpr std::size_t kTraceShards = 64;

std::atomic<bool> tracing_on{false};
// Set once tracing started: from then on every freed block is looked up.
std::atomic<bool> traced_once{false};
// Set while this thread is inside the tracer, whose own allocations are not traced.
thread_local bool inside_tracer = false;

// The shards, made at the first start and never destroyed: blocks are freed until the very end
// of the process.
TraceShard* trace_shards() {
  static TraceShard* table = [] {
    void* memory = std::malloc(sizeof(TraceShard) * kTraceShards);
    if (memory == nullptr) throw std::bad_alloc();
    TraceShard* shards = static_cast<TraceShard*>(memory);
    for (std::size_t i = 0; i < kTraceShards; ++i) new (&shards[i]) TraceShard();
    return shards;
  }();
  return table;
}

TraceShard& trace_shard_of(const void* block) {
  return trace_shards()[(reinterpret_cast<std::uintptr_t>(block) >> 4) % kTraceShards];
}

class InsideTracer {
 public:
  InsideTracer() { inside_tracer = true; }
  ~InsideTracer() { inside_tracer = false; }
  InsideTracer(const InsideTracer&) = delete;
  InsideTracer& operator=(const InsideTracer&) = delete;
};

// The function holding the code address, demangled; the object file and offset without a symbol.
std::string traced_source_of(const void* caller) {
  Dl_info info{};
  if (::dladdr(caller, &info) == 0) return fmt::format("{}", caller);
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
  }
  const auto offset = reinterpret_cast<std::uintptr_t>(caller) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return fmt::format("{}+{:#x}", info.dli_fname != nullptr ? info.dli_fname : "?", offset);
}

}  // namespace

void start() {
  {
    const InsideTracer guard;
    (void)trace_shards();
  }
  traced_once.store(true);
  tracing_on.store(true);
}

bool running() { return tracing_on.load(std::memory_order_relaxed); }

void allocated(void* block, std::size_t size, const void* caller) noexcept {
  if (!tracing_on.load(std::memory_order_relaxed) || inside_tracer || block == nullptr) return;
  const InsideTracer guard;
  TraceShard& shard = trace_shard_of(block);
  try {
    const std::lock_guard lock(shard.mutex);
    shard.blocks.insert_or_assign(block, TracedBlock{size, caller});
  } catch (...) {
    // Without memory for the bookkeeping the block goes untraced.
  }
}

void freed(void* block) noexcept {
  if (!traced_once.load(std::memory_order_relaxed) || inside_tracer || block == nullptr) return;
  const InsideTracer guard;
  TraceShard& shard = trace_shard_of(block);
  const std::lock_guard lock(shard.mutex);
  shard.blocks.erase(block);
}

std::vector<SourceStatistic> snapshot() {
  if (!traced_once.load()) return {};
  // Per calling address first (the shard locks are held only for counting), then per source.
  std::unordered_map<const void*, std::pair<std::int64_t, std::int64_t>> per_caller;
  {
    const InsideTracer guard;
    for (std::size_t i = 0; i < kTraceShards; ++i) {
      TraceShard& shard = trace_shards()[i];
      const std::lock_guard lock(shard.mutex);
      for (const auto& [block, facts] : shard.blocks) {
        auto& [count, size] = per_caller[facts.caller];
        ++count;
        size += static_cast<std::int64_t>(facts.size);
      }
    }
  }
  std::map<std::string, SourceStatistic> per_source;
  for (const auto& [caller, figures] : per_caller) {
    std::string source = traced_source_of(caller);
    SourceStatistic& statistic = per_source[source];
    statistic.source = std::move(source);
    statistic.count += figures.first;
    statistic.size += figures.second;
  }
  std::vector<SourceStatistic> statistics;
  statistics.reserve(per_source.size());
  for (auto& [source, statistic] : per_source) statistics.push_back(std::move(statistic));
  std::stable_sort(statistics.begin(), statistics.end(),
                   [](const SourceStatistic& a, const SourceStatistic& b) { return a.size > b.size; });
  return statistics;
}

}  // namespace kelm::utils::allocation_trace
