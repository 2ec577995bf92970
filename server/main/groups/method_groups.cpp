/*
 * Puts the backend's method groups, which are defined elsewhere, into one fixed table and hands it
 * out as a read-only view. The table is filled once from the group constants that the included
 * headers declare. Table and count have internal linkage, so other code reaches them through
 * method_groups() alone. The view presents the groups in the order in which they are listed here,
 * so moving an entry changes the order that callers see.
 */
#include "server/main/groups/method_groups.hpp"

#include <array>
#include <cstddef>

#include "server/backend/objects/action_requests/action_requests.hpp"
#include "server/backend/objects/audit/audit_hardware.hpp"
#include "server/backend/objects/audit/audit_software.hpp"
#include "server/backend/objects/boot/boot_config.hpp"
#include "server/backend/objects/bulk_actions/bulk_actions.hpp"
#include "server/backend/objects/client_lists/client_lists.hpp"
#include "server/backend/objects/configs/config_roles.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/depot/depot_group.hpp"
#include "server/backend/objects/deprecated_aliases/deprecated_aliases.hpp"
#include "server/backend/objects/depot_selection/depot_selection.hpp"
#include "server/backend/objects/dhcpd/host_control.hpp"
#include "server/backend/objects/drivers/driver_database.hpp"
#include "server/backend/objects/extensions/extensions.hpp"
#include "server/backend/objects/general/general_methods.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/kiosk/kiosk.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/licenses/licenses.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/objects/pxe/pxeconfd_control.hpp"
#include "server/backend/objects/reporting/reporting.hpp"
#include "server/backend/objects/server_commands/server_commands.hpp"
#include "server/backend/objects/users/users.hpp"
#include "server/backend/objects/wim/wim_config.hpp"
#include "server/backend/ordering/ordering_methods.hpp"

namespace vozarerid::main {
namespace {

// Has to equal the number of entries in the table below, and changes together with that list. A
// 43rd entry under a count of 42 stops the build. The opposite slip may pass: with 41 entries
// under 42, aggregate initialisation fills the last slot with a value-initialised MethodGroup if
// the type permits it, and the span still reports 42 elements.
constexpr std::size_t kMethodGroupCount = 42;

// The slots of the extended API, depots, drivers, boot, host control, DHCP and PXE control are
// filled by the groups' own libraries as they join the backend.
const std::array<backend::rpc::MethodGroup, kMethodGroupCount> kMethodGroups{{
    backend::rpc::kGeneralGroup,
    backend::rpc::kUserGroup,
    backend::rpc::kHostGroup,
    backend::rpc::kConfigGroup,
    backend::rpc::kConfigStateGroup,
    backend::rpc::kGroupGroup,
    backend::rpc::kObjectToGroupGroup,
    backend::rpc::kProductGroup,
    backend::ordering::kProductDependencyGroup,
    backend::rpc::kProductPropertyGroup,
    backend::rpc::kProductPropertyStateGroup,
    backend::rpc::kProductOnDepotGroup,
    backend::ordering::kProductOnClientGroup,
    backend::rpc::kLicenseContractGroup,
    backend::rpc::kLicenseOnClientGroup,
    backend::rpc::kLicensePoolGroup,
    backend::rpc::kSoftwareLicenseToLicensePoolGroup,
    backend::rpc::kSoftwareLicenseGroup,
    backend::rpc::kAuditSoftwareToLicensePoolGroup,
    backend::rpc::kAuditSoftwareGroup,
    backend::rpc::kAuditSoftwareOnClientGroup,
    backend::rpc::kAuditHardwareGroup,
    backend::rpc::kAuditHardwareOnHostGroup,
    backend::legacy_methods::kLegacyGroup,
    backend::bulk_actions::kAdminTasksGroup,
    backend::deprecated_aliases::kDeprecatedGroup,
    backend::depot_selection::kDynamicDepotGroup,
    backend::client_lists::kGroupActionsGroup,
    backend::client_lists::kEasyGroup,
    backend::kiosk::kKioskGroup,
    backend::server_commands::kSshCommandsGroup,
    backend::wim::kWimGroup,
    backend::depot_selection::kWanGroup,
    backend::action_requests::kKelmGroup,
    backend::depot::kDepotserverGroup,
    backend::drivers::kDriverGroup,
    backend::boot::kBootGroup,
    backend::hostcontrol::kHostControlGroup,
    backend::rpc::kDhcpdControlGroup,
    backend::pxe::kPxeConfdControlGroup,
    backend::rpc::kExtenderGroup,
    backend::reporting::kReportingGroup,
}};

}  // namespace

// The span points into the table and copies no group, so it stays valid until static destruction
// at process exit. Its length comes from the array's type. Call this once main has begun: if a
// group constant needs run-time initialisation, a static initialiser in another translation unit
// could read the table before it is filled.
std::span<const backend::rpc::MethodGroup> method_groups() { return kMethodGroups; }

}  // namespace vozarerid::main
