#pragma once
// Live-instance counters for chosen classes of the program, for the memory diagnostics: a class
// that derives from `Tracked<T>` (and names itself in `kTrackedModule` and `kTrackedClass`)
// counts its instances as they are made and destroyed. Counting costs two atomic operations per
// instance and eight bytes in it. A class tracker may start tracking a class at some moment: from
// then on the instances made later are told apart from the older ones.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace kelm::utils {

// The counters of one tracked class; one per class for the whole process.
struct TrackedClass {
  std::string_view module;
  std::string_view name;
  std::size_t size = 0;
  // Instances made so far; the number of the next one.
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::int64_t> live{0};
  // The number of the first instance that counts as tracked; none while untracked.
  std::atomic<std::uint64_t> tracked_from{std::numeric_limits<std::uint64_t>::max()};
  // Tracked instances destroyed since the tracking started.
  std::atomic<std::int64_t> tracked_destroyed{0};

  // Starts tracking from the next instance made (again from now when it was tracked before).
  void start_tracking() {
    tracked_destroyed.store(0);
    tracked_from.store(created.load());
  }
  void stop_tracking() { tracked_from.store(std::numeric_limits<std::uint64_t>::max()); }
  bool tracking() const { return tracked_from.load() != std::numeric_limits<std::uint64_t>::max(); }
  // Tracked instances alive now.
  std::int64_t tracked_live() const {
    const std::uint64_t from = tracked_from.load();
    if (from == std::numeric_limits<std::uint64_t>::max()) return 0;
    return static_cast<std::int64_t>(created.load() - from) - tracked_destroyed.load();
  }
};

template <class T>
class Tracked {
 public:
  static TrackedClass& tracked_class() {
    static TrackedClass counters{T::kTrackedModule, T::kTrackedClass, sizeof(T)};
    return counters;
  }

 protected:
  Tracked() noexcept : number_(tracked_class().created.fetch_add(1)) { tracked_class().live.fetch_add(1); }
  Tracked(const Tracked&) noexcept : Tracked() {}
  Tracked& operator=(const Tracked&) noexcept { return *this; }
  ~Tracked() {
    TrackedClass& counters = tracked_class();
    counters.live.fetch_sub(1);
    if (number_ >= counters.tracked_from.load()) counters.tracked_destroyed.fetch_add(1);
  }

 private:
  std::uint64_t number_;
};

}  // namespace kelm::utils
