#pragma once
// Patch instructions: where each byte range of a file being rebuilt comes from (a local file or
// the remote copy), and the plain-data operations on lists of them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelm::rangepatch {

// The source number of instructions whose bytes come from the remote copy; local sources are
// indexes into the list of local files.
inline constexpr int SOURCE_REMOTE = -1;

struct PatchInstruction {
  int source = SOURCE_REMOTE;
  std::uint64_t source_offset = 0;
  std::uint64_t target_offset = 0;
  std::uint64_t size = 0;

  PatchInstruction copy() const { return *this; }
  bool operator==(const PatchInstruction&) const = default;
};

// "PatchInstruction(source=-1, source_offset=0, target_offset=0, size=100)"; a list as "[a, b]".
std::string repr(const PatchInstruction& instruction);
std::string repr(const std::vector<PatchInstruction>& instructions);

// Byte positions counted from 0, both inclusive.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t size() const { return end - start + 1; }
  auto operator<=>(const Range&) const = default;
};

inline constexpr std::uint64_t kDefaultMinRemoteGap = 16384;

// Merges remote instructions closer than `min_remote_gap` bytes (fetching the bytes between them
// as well) and drops the local instructions that a merged remote one now covers. Sorts
// `instructions` by target offset; the result is sorted too, remote first at equal offsets.
std::vector<PatchInstruction> optimize_instructions(std::vector<PatchInstruction>& instructions,
                                                    std::uint64_t min_remote_gap = kDefaultMinRemoteGap);

// The instructions grouped by their source range [source_offset, source_offset + size - 1], in
// order of first appearance; instructions of size 0 are left out.
std::vector<std::pair<Range, std::vector<PatchInstruction>>> instructions_by_source_range(
    const std::vector<PatchInstruction>& instructions);

}  // namespace kelm::rangepatch
