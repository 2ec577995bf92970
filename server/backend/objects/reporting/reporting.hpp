#pragma once
// The client report (`RPCReportingMixin`): reporting_getClients answers one flat record per
// managed client, its host data joined with its main hardware facts (vendor, model, serial number,
// memory, processor) and its operating system from the inventory tables, optionally for the
// clients of given depots only.

#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::reporting {

extern const rpc::MethodGroup kReportingGroup;

}  // namespace vozarerid::backend::reporting
