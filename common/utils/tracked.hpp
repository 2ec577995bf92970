#pragma once
// Live-instance counters for chosen classes of the program, for the memory diagnostics: a class
// that derives from `Tracked<T>` (and names itself in `kTrackedModule` and `kTrackedClass`)
// counts its instances as they are made and destroyed. Every instance gets a number of its own,
// unique in the process (the object id the diagnostics show), and each class keeps the numbers
// of its live instances, so the diagnostics can list the instances made since some moment and
// tell whether an id still names a live one. Counting costs a lock and a set entry per instance
// and eight bytes in it, so it suits classes of which a process makes a few instances at a time.
// A class tracker may start tracking a class at some moment: from then on the instances made
// later are told apart from the older ones.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace kelm::utils {

// The number the next tracked instance of any class gets; numbers start at 1.
inline std::atomic<std::uint64_t>& next_tracked_number() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

// The counters of one tracked class; one per class for the whole process.
struct TrackedClass {
  TrackedClass(std::string_view module_name, std::string_view class_name, std::size_t instance_size)
      : module(module_name), name(class_name), size(instance_size) {}
  TrackedClass(const TrackedClass&) = delete;
  TrackedClass& operator=(const TrackedClass&) = delete;

  std::string_view module;
  std::string_view name;
  std::size_t size = 0;
  std::atomic<std::int64_t> live{0};
  // The first instance number that counts as tracked; none while untracked.
  std::atomic<std::uint64_t> tracked_from{std::numeric_limits<std::uint64_t>::max()};

  // Starts tracking from the next instance made (again from now when it was tracked before).
  void start_tracking() { tracked_from.store(next_tracked_number().load()); }
  void stop_tracking() { tracked_from.store(std::numeric_limits<std::uint64_t>::max()); }
  bool tracking() const { return tracked_from.load() != std::numeric_limits<std::uint64_t>::max(); }
  // Tracked instances alive now.
  std::int64_t tracked_live() const {
    const std::uint64_t from = tracked_from.load();
    if (from == std::numeric_limits<std::uint64_t>::max()) return 0;
    return static_cast<std::int64_t>(live_since(from).size());
  }

  // The numbers of the live instances made at or after `from`, oldest first.
  std::vector<std::uint64_t> live_since(std::uint64_t from) const {
    const std::lock_guard lock(mutex_);
    return std::vector<std::uint64_t>(numbers_.lower_bound(from), numbers_.end());
  }
  bool is_live(std::uint64_t number) const {
    const std::lock_guard lock(mutex_);
    return numbers_.contains(number);
  }

  void add(std::uint64_t number) {
    const std::lock_guard lock(mutex_);
    numbers_.insert(number);
    live.fetch_add(1);
  }
  void remove(std::uint64_t number) {
    const std::lock_guard lock(mutex_);
    numbers_.erase(number);
    live.fetch_sub(1);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> numbers_;
};

template <class T>
class Tracked {
 public:
  // Never destroyed: instances may end after the static objects of the process.
  static TrackedClass& tracked_class() {
    static TrackedClass* counters = new TrackedClass(T::kTrackedModule, T::kTrackedClass, sizeof(T));
    return *counters;
  }

  // The instance's object id.
  std::uint64_t tracked_number() const noexcept { return number_; }

 protected:
  Tracked() : number_(next_tracked_number().fetch_add(1)) { tracked_class().add(number_); }
  Tracked(const Tracked&) : Tracked() {}
  Tracked& operator=(const Tracked&) noexcept { return *this; }
  ~Tracked() { tracked_class().remove(number_); }

 private:
  std::uint64_t number_;
};

}  // namespace kelm::utils
