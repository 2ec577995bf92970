/*
 * Finds a group's position by a linear scan with exact name comparison; of two groups with equal
 * names, the first is returned.
 */
#include "server/backend/framework/method_group.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vozarerid::backend::rpc {

std::size_t method_group_index(std::span<const MethodGroup> groups, std::string_view name) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name == name) return i;
  }
  throw std::out_of_range(fmt::format("No method group '{}'", name));
}

}  // namespace vozarerid::backend::rpc
