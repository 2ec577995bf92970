#pragma once
// The composition of the backend: its method groups in order. A new group is one line here and its
// own library; the empty slots are the places of the groups still to come.

#include <span>

#include "server/backend/framework/method_group.hpp"

namespace vozarerid::main {

std::span<const backend::rpc::MethodGroup> method_groups();

}  // namespace vozarerid::main
