#pragma once
// Removing rows that outlived what they belong to, and converting rows of legacy plain types.
// Each step runs its statement(s) in the caller's session and logs its notice line when rows
// changed; `cleanup_database` runs them all in one transaction. The object methods run single
// steps after deletions, the schema migration before it creates a foreign key.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::mysql {

// One statement of a clean-up step. `notice` takes the affected row count; the statements of
// hardware steps run once per hardware class with `{device}` and `{config}` naming that class's
// tables, and their notice also takes the table the rows left.
struct CleanupStatement {
  std::string_view step;
  std::string_view statement;
  std::string_view notice;
  bool per_hardware_class = false;
};

// Every statement of `cleanup_database`, in the order it runs them.
std::span<const CleanupStatement> cleanup_statements();

void cleanup_groups(Session& session);
void cleanup_users(Session& session);
void remove_orphans_config_value(Session& session);
void remove_config_value_none_values(Session& session);
void remove_orphans_config_state(Session& session);
void remove_orphans_product_property_value(Session& session);
void remove_orphans_product_property_state(Session& session);
void remove_orphans_object_to_group_host(Session& session);
void remove_orphans_object_to_group_product(Session& session);
void remove_orphans_product_on_client(Session& session);
void remove_orphans_product_on_depot(Session& session);
void remove_orphans_windows_software_id_to_product(Session& session);
void remove_orphans_license_on_client_to_host(Session& session);
void remove_orphans_product_id_to_license_pool(Session& session);
// Over the hardware classes of `mysql`'s table map, or of the map given.
void remove_orphans_hardware_config(MySQLConnection& mysql, Session& session);
void remove_orphans_hardware_config(const TableMap& tables, Session& session);
void remove_orphans_hardware_device(MySQLConnection& mysql, Session& session);
void remove_orphans_hardware_device(const TableMap& tables, Session& session);
void remove_orphans_software_config(Session& session);
void remove_orphans_software(Session& session);
void remove_config_state_null_values(Session& session);
void convert_config_objects(Session& session);
void remove_product_property_state_null_values(Session& session);
void convert_product_property_objects(Session& session);
void add_missing_version_info_to_product_on_client(Session& session);
void remove_orphans_clientconfig_depot_id(Session& session);

// The rows that name deleted hosts and have no foreign key to them: host-group memberships,
// product property states, config states and the hardware-inventory rows of every
// HARDWARE_CONFIG_ table of `tables`. Run in the session that deletes the hosts.
void delete_host_dependents(Session& session, const TableMap& tables, const std::vector<std::string>& host_ids);

// Not part of `cleanup_database`: run before the key from LICENSE_ON_CLIENT to
// SOFTWARE_LICENSE_TO_LICENSE_POOL is created.
void remove_orphans_license_on_client_to_software_license_to_license_pool(Session& session);

// All steps above but the last, in one session of `mysql`, committed together; an error rolls the
// whole run back and is raised.
void cleanup_database(MySQLConnection& mysql);

}  // namespace vozarerid::backend::mysql
