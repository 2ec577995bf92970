#pragma once
// One method group of a backend: a name and the slots its library fills (null: nothing to do).
// Each group library exports its group values; the composition root lists them in order and hands
// the list to the backend, which registers the groups in that order and runs their hooks.

#include <cstddef>
#include <span>
#include <string_view>

namespace vozarerid::backend::rpc {

class BackendProtocol;
class MethodRegistry;

struct MethodGroup {
  std::string_view name;
  // Adds the group's methods to the registry (during construction, before any initialiser); the
  // methods reach the backend only through the contract of backend_protocol.hpp.
  void (*register_methods)(BackendProtocol& backend, MethodRegistry& registry) = nullptr;
  void (*init)(BackendProtocol& backend) = nullptr;
  void (*reload)(BackendProtocol& backend) = nullptr;
  void (*shutdown)(BackendProtocol& backend) = nullptr;
};

// Index of the group named `name` in `groups`; std::out_of_range for an unknown name.
std::size_t method_group_index(std::span<const MethodGroup> groups, std::string_view name);

}  // namespace vozarerid::backend::rpc
