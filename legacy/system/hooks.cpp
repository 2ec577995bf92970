/*
 * Implements the hook list over a plain vector that each method locks for its whole body; hooks
 * are compared by object address, never by content.
 */
#include "legacy/system/hooks.hpp"

#include <algorithm>

namespace kelm::legacy::system {

void HookList::add(HookPointer hook) {
  std::lock_guard lock(mutex_);
  if (std::find(hooks_.begin(), hooks_.end(), hook) == hooks_.end()) hooks_.push_back(std::move(hook));
}

void HookList::remove(const SystemSpecificHook* hook) {
  std::lock_guard lock(mutex_);
  std::erase_if(hooks_, [hook](const HookPointer& registered) { return registered.get() == hook; });
}

std::vector<HookPointer> HookList::snapshot() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

}  // namespace kelm::legacy::system
