/*
 * Keeps one table of atomic counters in shared memory, a row per worker and a column per address
 * bucket, so the total for an address is the sum of one column. `create` and `attach` differ in
 * where the descriptor comes from; both end in an object that owns the descriptor and its mapping.
 * A row must go through `clear_row` before its counts are seen, since that raises the bound up to
 * which `count` sums. `try_add` checks that sum and then increments a single row; `remove` takes
 * one increment back.
 */
#include "server/http/shared_address_counts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vozarerid::http {

// The layout both sides map. The rows in use are the first `highest_row`, so that a sum reads only
// those (the pages of the others stay untouched and unallocated).
struct SharedAddressCounts::Table {
  // Zero in a new table and from then on only raised, by `clear_row`.
  std::atomic<std::uint32_t> highest_row;
  std::atomic<std::uint32_t> counts[kRows][kBuckets];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the counts are shared between processes");

namespace {

SharedAddressCounts::Table* map_table(int fd);

}  // namespace

std::shared_ptr<SharedAddressCounts> SharedAddressCounts::create() {
  const int fd = ::memfd_create("vozarerid-address-counts", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("Failed to create shared memory: {}", std::strerror(errno)));
  // The added bytes read as zeros, which is the empty table; nothing else initialises it.
  if (::ftruncate(fd, sizeof(Table)) != 0) {
    // Saved first, because `close` may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("Failed to size shared memory: {}", std::strerror(error)));
  }
  Table* table = nullptr;
  try {
    table = map_table(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::shared_ptr<SharedAddressCounts>(new SharedAddressCounts(fd, table));
}

std::shared_ptr<SharedAddressCounts> SharedAddressCounts::attach(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != sizeof(Table)) {
    ::close(fd);
    throw std::runtime_error("The descriptor of the address counts is no such table");
  }
  // Inherited from the manager without close-on-exec; the programs this process runs get no copy.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("Failed to keep the shared memory from child programs: {}", std::strerror(errno)));
  }
  Table* table = nullptr;
  try {
    table = map_table(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::shared_ptr<SharedAddressCounts>(new SharedAddressCounts(fd, table));
}

SharedAddressCounts::~SharedAddressCounts() {
  ::munmap(table_, sizeof(Table));
  ::close(fd_);
}

void SharedAddressCounts::clear_row(std::size_t row) {
  if (!has_row(row)) return;
  // The zeros are stored before the bound is raised, so a `count` that sees the new bound through
  // its acquire load sees them too.
  for (auto& count : table_->counts[row - 1]) count.store(0, std::memory_order_relaxed);
  std::uint32_t highest = table_->highest_row.load(std::memory_order_relaxed);
  // A failed exchange reloads `highest`, so the loop ends once another process has raised it far
  // enough. Clearing row 2 while the bound is 5 leaves it at 5.
  while (highest < row && !table_->highest_row.compare_exchange_weak(highest, static_cast<std::uint32_t>(row))) {
  }
}

std::uint64_t SharedAddressCounts::count(std::string_view address) const {
  const std::size_t bucket = bucket_of(address);
  const std::size_t rows = std::min<std::size_t>(table_->highest_row.load(std::memory_order_acquire), kRows);
  std::uint64_t total = 0;
  for (std::size_t row = 0; row < rows; ++row) total += table_->counts[row][bucket].load(std::memory_order_relaxed);
  return total;
}

bool SharedAddressCounts::try_add(std::size_t row, std::string_view address, std::size_t cap) {
  if (!has_row(row)) return true;
  // The sum over the rows decides, not this row alone: with a cap of 3, one connection in row 1
  // and two in row 2 refuse the next in either.
  if (cap != 0 && count(address) >= cap) return false;
  table_->counts[row - 1][bucket_of(address)].fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SharedAddressCounts::remove(std::size_t row, std::string_view address) {
  if (!has_row(row)) return;
  auto& count = table_->counts[row - 1][bucket_of(address)];
  std::uint32_t current = count.load(std::memory_order_relaxed);
  // Not a plain subtraction: at 0, as after a `clear_row`, that would wrap to 4294967295 and fill
  // the bucket's cap.
  while (current > 0 && !count.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

// FNV-1a: the same bucket in every process, whatever the standard library's hash does.
std::size_t SharedAddressCounts::bucket_of(std::string_view address) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : address) {
    // The cast keeps bytes above 127 from being sign-extended into the hash's upper bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(hash % kBuckets);
}

namespace {

SharedAddressCounts::Table* map_table(int fd) {
  void* memory = ::mmap(nullptr, sizeof(SharedAddressCounts::Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) throw std::runtime_error(fmt::format("Failed to map shared memory: {}", std::strerror(errno)));
  return static_cast<SharedAddressCounts::Table*>(memory);
}

}  // namespace

}  // namespace vozarerid::http
