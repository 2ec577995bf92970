#include "rangepatch/instructions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace kelm::rangepatch {

std::string repr(const PatchInstruction& instruction) {
  return fmt::format("PatchInstruction(source={}, source_offset={}, target_offset={}, size={})", instruction.source,
                     instruction.source_offset, instruction.target_offset, instruction.size);
}

std::string repr(const std::vector<PatchInstruction>& instructions) {
  std::string text = "[";
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    if (i > 0) text += ", ";
    text += repr(instructions[i]);
  }
  return text + "]";
}

std::vector<PatchInstruction> optimize_instructions(std::vector<PatchInstruction>& instructions,
                                                    std::uint64_t min_remote_gap) {
  std::stable_sort(instructions.begin(), instructions.end(),
                   [](const PatchInstruction& a, const PatchInstruction& b) { return a.target_offset < b.target_offset; });
  std::vector<PatchInstruction> result;
  std::vector<std::size_t> remote_indexes;
  const PatchInstruction* previous_remote = nullptr;
  for (const PatchInstruction& instruction : instructions) {
    if (instruction.source != SOURCE_REMOTE) continue;
    if (previous_remote != nullptr) {
      // Signed: overlapping remote instructions give a negative gap and merge as well.
      const auto gap = static_cast<std::int64_t>(instruction.source_offset) -
                       static_cast<std::int64_t>(previous_remote->source_offset + previous_remote->size);
      if (gap < static_cast<std::int64_t>(min_remote_gap)) {
        result.back().size = static_cast<std::uint64_t>(static_cast<std::int64_t>(result.back().size) + gap +
                                                        static_cast<std::int64_t>(instruction.size));
        previous_remote = &instruction;
        continue;
      }
    }
    result.push_back(instruction.copy());
    previous_remote = &instruction;
  }
  // The merged remote instructions are in target order and do not overlap: the one that starts
  // last at or before a local instruction is the only one that can cover it.
  const std::vector<PatchInstruction> remotes = result;
  for (const PatchInstruction& instruction : instructions) {
    if (instruction.source == SOURCE_REMOTE) continue;
    auto after = std::upper_bound(remotes.begin(), remotes.end(), instruction.target_offset,
                                  [](std::uint64_t offset, const PatchInstruction& remote) {
                                    return offset < remote.target_offset;
                                  });
    const bool covered = after != remotes.begin() &&
                         instruction.target_offset + instruction.size <=
                             std::prev(after)->target_offset + std::prev(after)->size;
    if (!covered) result.push_back(instruction.copy());
  }
  std::stable_sort(result.begin(), result.end(), [](const PatchInstruction& a, const PatchInstruction& b) {
    if (a.target_offset != b.target_offset) return a.target_offset < b.target_offset;
    return a.source == SOURCE_REMOTE && b.source != SOURCE_REMOTE;
  });
  return result;
}

std::vector<std::pair<Range, std::vector<PatchInstruction>>> instructions_by_source_range(
    const std::vector<PatchInstruction>& instructions) {
  std::vector<std::pair<Range, std::vector<PatchInstruction>>> groups;
  std::map<Range, std::size_t> index;
  for (const PatchInstruction& instruction : instructions) {
    if (instruction.size == 0) continue;
    const Range range{instruction.source_offset, instruction.source_offset + instruction.size - 1};
    auto [it, fresh] = index.emplace(range, groups.size());
    if (fresh) groups.emplace_back(range, std::vector<PatchInstruction>{});
    groups[it->second].second.push_back(instruction);
  }
  return groups;
}

}  // namespace kelm::rangepatch
