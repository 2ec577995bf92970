#pragma once
// The groups of health checks in their order. A new group is one line here and its own directory
// of server/check (in vozarerid-check, or a library of its own named in vozarerid-main's links).

#include <span>

#include "server/check/check_manager.hpp"

namespace vozarerid::main {

std::span<const check::CheckGroup> check_groups();

}  // namespace vozarerid::main
