#pragma once
// Allocation tracing of the process, for the memory diagnostics. While tracing runs, the
// program's allocation hooks (the daemon's operator new and delete,
// server/main/allocation_hooks_main.cpp) report every block with the code address that asked for
// it, one frame per block; a snapshot groups the traced blocks still alive by the function that
// holds that address. Tracing starts on request and runs until the process ends; while it is
// off, a hook costs one atomic load.
// A program without the hooks traces nothing and its snapshots are empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm::utils::allocation_trace {

void start();
bool running();

// The hooks' side; safe in any thread, never allocating through the hooks themselves.
void allocated(void* block, std::size_t size, const void* caller) noexcept;
void freed(void* block) noexcept;

// The traced blocks alive now, per source (the demangled function of the calling code, or the
// object file and offset when it has no symbol): their number and total size.
struct SourceStatistic {
  std::string source;
  std::int64_t count = 0;
  std::int64_t size = 0;
  bool operator==(const SourceStatistic&) const = default;
};

// Largest total size first.
std::vector<SourceStatistic> snapshot();

}  // namespace kelm::utils::allocation_trace
