#include "server/main/check_groups.hpp"

#include <array>

#include "server/check/config/config_checks.hpp"
#include "server/check/dependencies/dependency_checks.hpp"
#include "server/check/products/product_checks.hpp"
#include "server/check/service/service_checks.hpp"
#include "server/check/ssl/ssl_checks.hpp"
#include "server/check/system/system_checks.hpp"

namespace vozarerid::main {
namespace {

// In this order, each group as it is built: system, add-on, backend (depot paths), backup,
// clients, configuration, Grafana, JSON-RPC, LDAP, MySQL, products, Redis, TLS, users, worker.
constinit const std::array kCheckGroups{
    check::system_checks::kSystemChecks,
    check::service_checks::kAddonChecks,
    check::dependency_checks::kBackendChecks,
    check::dependency_checks::kBackupChecks,
    check::service_checks::kClientChecks,
    check::config_checks::kConfigurationChecks,
    check::dependency_checks::kGrafanaChecks,
    check::service_checks::kJsonRpcChecks,
    check::dependency_checks::kLdapChecks,
    check::dependency_checks::kMysqlChecks,
    check::product_checks::kProductChecks,
    check::dependency_checks::kRedisChecks,
    check::kSslCheckGroup,
    check::config_checks::kUserChecks,
    check::service_checks::kWorkerChecks,
};

}  // namespace

std::span<const check::CheckGroup> check_groups() { return kCheckGroups; }

}  // namespace vozarerid::main
