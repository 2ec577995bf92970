#pragma once
// Open connections per client address, counted by all workers of a daemon in one table of shared
// memory, so that a cap on them holds for the daemon and not for each worker alone.
//
// The manager makes the table and hands its descriptor to every worker it starts. Each worker
// counts into a row of its own (its worker number), which the manager clears before it starts a
// worker under that number: the counts of a worker that died go with it. Addresses are counted by
// a hash into a fixed number of buckets; two addresses of one bucket share the cap.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vozarerid::http {

class SharedAddressCounts {
 public:
  // Worker numbers 1 … kRows have rows; a worker numbered above counts only by itself.
  static constexpr std::size_t kRows = 128;
  static constexpr std::size_t kBuckets = 65536;

  // A new, empty table (the manager's). std::runtime_error when no shared memory can be made.
  static std::shared_ptr<SharedAddressCounts> create();
  // The table behind descriptor `fd` (a worker's), which it then owns and marks close-on-exec.
  // std::runtime_error when it is no such table.
  static std::shared_ptr<SharedAddressCounts> attach(int fd);

  ~SharedAddressCounts();
  SharedAddressCounts(const SharedAddressCounts&) = delete;
  SharedAddressCounts& operator=(const SharedAddressCounts&) = delete;

  int fd() const { return fd_; }
  static bool has_row(std::size_t row) { return row >= 1 && row <= kRows; }

  // Empties `row` before a new worker takes it.
  void clear_row(std::size_t row);
  // Counts a connection of `address` in `row`, unless the rows together hold `cap` connections
  // of its bucket already (0: no cap). Workers admitting at the same moment may pass the cap by
  // one each.
  bool try_add(std::size_t row, std::string_view address, std::size_t cap);
  // Takes back a connection that `try_add` counted in `row`.
  void remove(std::size_t row, std::string_view address);
  // The connections of `address`'s bucket over all rows.
  std::uint64_t count(std::string_view address) const;

  // The layout in shared memory.
  struct Table;

 private:
  SharedAddressCounts(int fd, Table* table) : fd_(fd), table_(table) {}
  static std::size_t bucket_of(std::string_view address);

  int fd_;
  Table* table_;
};

}  // namespace vozarerid::http
