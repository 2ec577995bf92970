#include "server/main/check_groups.hpp"

#include <array>

#include "server/check/ssl/ssl_checks.hpp"

namespace vozarerid::main {
namespace {

// In this order, each group as it is built: system, add-on, backend (depot paths), backup,
// clients, configuration, Grafana, JSON-RPC, LDAP, MySQL, products, Redis, TLS, users, worker.
constinit const std::array<check::CheckGroup, 1> kCheckGroups{
    check::kSslCheckGroup,
};

}  // namespace

std::span<const check::CheckGroup> check_groups() { return kCheckGroups; }

}  // namespace vozarerid::main
