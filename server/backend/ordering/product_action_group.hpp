#pragma once
// One result group of the ordering engine: the client records of actions that are ordered
// relative to each other, in execution order, with the group's priority, the action priorities,
// the dependencies that applied and the log of how the order came about.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"

namespace vozarerid::backend::ordering {

struct ProductActionGroup {
  std::int64_t priority = 0;
  kelm::objects::ObjectList product_on_clients = {};
  // Product id to the priority of its action, in group order.
  kelm::types::Map priorities = {};
  // Product id to the dependencies that applied to it.
  std::vector<std::pair<std::string, kelm::objects::ObjectList>> dependencies = {};
  std::vector<std::string> sort_log = {};

  // {"priority", "product_on_clients", "priorities", "dependencies", "sort_log"}, records and
  // dependencies in their transport form.
  kelm::types::Map serialize() const;
  // "=> Product action group (prio <n>)" and one line per record, when the level is enabled.
  void log(int level = kelm::logging::TRACE) const;
};

}  // namespace vozarerid::backend::ordering
