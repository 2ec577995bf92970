/*
 * Deletes or repairs MySQL rows whose references have gone or whose values are of no use. The work
 * is described by a table of SQL statements, each with a step name and a log message.
 * cleanup_database runs the whole table in order in one session, while the single-step functions
 * pick their rows by name through run_step. Both routes end in run_statement, which executes the
 * SQL, repeats it per hardware class where needed and logs when rows were affected. Deleting the
 * dependents of given hosts is separate and uses bound ids instead of the table.
 */
#include "server/backend/mysql/cleanup.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

namespace {

kelm::logging::KELMLogger& cleanup_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

// The depot id of a "clientconfig.depot.id" state: the text between its first two double quotes.
#define DEPOT_OF_STATE(values)                                                                          \
  "NULLIF(IF(" values " LIKE '%\"%\"%', SUBSTRING_INDEX(SUBSTRING_INDEX(" values ", '\"', 2), '\"', -1), NULL), '')"

// The order matters, because cleanup_database runs the rows from top to bottom. Configuration rows
// go before the hardware devices and software they refer to, so that an entry left without
// references is removed in the same pass. A step name may occur twice, and both rows then belong
// to that step. Rows ending in true are templates for each hardware class: they use {device} and
// {config}, and their message has a second placeholder for the table name.
constexpr std::array kStatements{
    CleanupStatement{"cleanup_groups",
                     "UPDATE `GROUP` AS g LEFT JOIN `GROUP` AS p ON p.`groupId` = g.`parentGroupId` "
                     "SET g.`parentGroupId` = NULL WHERE g.`parentGroupId` IS NOT NULL AND p.`groupId` IS NULL",
                     "Cleaned up {} entries in GROUP"},
    CleanupStatement{"cleanup_users",
                     "DELETE FROM `USER` WHERE `lastLogin` IS NULL AND IFNULL(`encryptedPassword`, '') = '' "
                     "AND IFNULL(`passwordHash`, '') = '' AND IFNULL(`tokenHash`, '') = ''",
                     "Deleted {} entries from USER"},
    CleanupStatement{"remove_orphans_config_value",
                     "DELETE FROM `CONFIG_VALUE` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `CONFIG` AS c WHERE c.`configId` = `CONFIG_VALUE`.`configId`)",
                     "Removed {} orphaned entries from CONFIG_VALUE"},
    CleanupStatement{"remove_config_value_none_values", "DELETE FROM `CONFIG_VALUE` WHERE `value` = 'None'",
                     "Removed {} entries from CONFIG_VALUE with values \"None\""},
    CleanupStatement{"remove_orphans_config_state",
                     "DELETE FROM `CONFIG_STATE` WHERE "
                     "NOT EXISTS (SELECT 1 FROM `CONFIG` AS c WHERE c.`configId` = `CONFIG_STATE`.`configId`) OR "
                     "NOT EXISTS (SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `CONFIG_STATE`.`objectId`)",
                     "Removed {} orphaned entries from CONFIG_STATE"},
    CleanupStatement{"remove_orphans_product_property_value",
                     "DELETE FROM `PRODUCT_PROPERTY_VALUE` WHERE NOT EXISTS (SELECT 1 FROM `PRODUCT_PROPERTY` AS pp "
                     "WHERE pp.`productId` = `PRODUCT_PROPERTY_VALUE`.`productId` "
                     "AND pp.`productVersion` = `PRODUCT_PROPERTY_VALUE`.`productVersion` "
                     "AND pp.`packageVersion` = `PRODUCT_PROPERTY_VALUE`.`packageVersion` "
                     "AND pp.`propertyId` = `PRODUCT_PROPERTY_VALUE`.`propertyId`)",
                     "Removed {} orphaned entries from PRODUCT_PROPERTY_VALUE"},
    CleanupStatement{"remove_orphans_product_property_state",
                     "DELETE FROM `PRODUCT_PROPERTY_STATE` WHERE "
                     "NOT EXISTS (SELECT 1 FROM `PRODUCT` AS p WHERE p.`productId` = `PRODUCT_PROPERTY_STATE`.`productId`) OR "
                     "NOT EXISTS (SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `PRODUCT_PROPERTY_STATE`.`objectId`)",
                     "Removed {} orphaned entries from PRODUCT_PROPERTY_STATE"},
    CleanupStatement{"remove_orphans_object_to_group_host",
                     "DELETE FROM `OBJECT_TO_GROUP` WHERE `groupType` = 'HostGroup' AND NOT EXISTS "
                     "(SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `OBJECT_TO_GROUP`.`objectId`)",
                     "Removed {} orphaned HostGroup entries from OBJECT_TO_GROUP"},
    CleanupStatement{"remove_orphans_object_to_group_product",
                     "DELETE FROM `OBJECT_TO_GROUP` WHERE `groupType` = 'ProductGroup' AND NOT EXISTS "
                     "(SELECT 1 FROM `PRODUCT` AS p WHERE p.`productId` = `OBJECT_TO_GROUP`.`objectId`)",
                     "Removed {} orphaned ProductGroup entries from OBJECT_TO_GROUP"},
    CleanupStatement{"remove_orphans_product_on_client",
                     "DELETE FROM `PRODUCT_ON_CLIENT` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `PRODUCT` AS p WHERE p.`productId` = `PRODUCT_ON_CLIENT`.`productId`)",
                     "Removed {} orphaned entries from PRODUCT_ON_CLIENT"},
    CleanupStatement{"remove_orphans_product_on_depot",
                     "DELETE FROM `PRODUCT_ON_DEPOT` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `PRODUCT` AS p WHERE p.`productId` = `PRODUCT_ON_DEPOT`.`productId`)",
                     "Removed {} orphaned entries from PRODUCT_ON_DEPOT (product)"},
    CleanupStatement{"remove_orphans_product_on_depot",
                     "DELETE FROM `PRODUCT_ON_DEPOT` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `PRODUCT_ON_DEPOT`.`depotId`)",
                     "Removed {} orphaned entries from PRODUCT_ON_DEPOT (host)"},
    CleanupStatement{"remove_orphans_windows_software_id_to_product",
                     "DELETE FROM `WINDOWS_SOFTWARE_ID_TO_PRODUCT` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `PRODUCT` AS p WHERE p.`productId` = `WINDOWS_SOFTWARE_ID_TO_PRODUCT`.`productId`)",
                     "Removed {} orphaned entries from WINDOWS_SOFTWARE_ID_TO_PRODUCT"},
    CleanupStatement{"remove_orphans_license_on_client_to_host",
                     "DELETE FROM `LICENSE_ON_CLIENT` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `LICENSE_ON_CLIENT`.`clientId`)",
                     "Removed {} orphaned entries from LICENSE_ON_CLIENT"},
    CleanupStatement{"remove_orphans_product_id_to_license_pool",
                     "DELETE FROM `PRODUCT_ID_TO_LICENSE_POOL` WHERE NOT EXISTS (SELECT 1 FROM `LICENSE_POOL` AS lp "
                     "WHERE lp.`licensePoolId` = `PRODUCT_ID_TO_LICENSE_POOL`.`licensePoolId`)",
                     "Removed {} orphaned entries from PRODUCT_ID_TO_LICENSE_POOL"},
    CleanupStatement{"remove_orphans_hardware_config",
                     "DELETE FROM {config} WHERE "
                     "NOT EXISTS (SELECT 1 FROM {device} AS d WHERE d.`hardware_id` = {config}.`hardware_id`) OR "
                     "NOT EXISTS (SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = {config}.`hostId`)",
                     "Removed {} orphaned entries from {}", true},
    CleanupStatement{"remove_orphans_hardware_device",
                     "DELETE FROM {device} WHERE NOT EXISTS "
                     "(SELECT 1 FROM {config} AS c WHERE c.`hardware_id` = {device}.`hardware_id`)",
                     "Removed {} orphaned entries from {}", true},
    CleanupStatement{"remove_orphans_software_config",
                     "DELETE FROM `SOFTWARE_CONFIG` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `SOFTWARE_CONFIG`.`clientId`)",
                     "Removed {} orphaned entries from SOFTWARE_CONFIG"},
    CleanupStatement{"remove_orphans_software",
                     "DELETE FROM `SOFTWARE` WHERE NOT EXISTS "
                     "(SELECT 1 FROM `SOFTWARE_CONFIG` AS sc WHERE sc.`software_id` = `SOFTWARE`.`software_id`)",
                     "Removed {} orphaned entries from SOFTWARE"},
    CleanupStatement{"remove_config_state_null_values", "DELETE FROM `CONFIG_STATE` WHERE `values` = '[null]'",
                     "Removed {} entries from CONFIG_STATE with values [null]"},
    CleanupStatement{"convert_config_objects",
                     "UPDATE `CONFIG` SET `type` = 'BoolConfig' WHERE `type` = 'Config' AND NOT `editable` "
                     "AND NOT `multiValue` AND EXISTS (SELECT 1 FROM `CONFIG_VALUE` AS v "
                     "WHERE v.`configId` = `CONFIG`.`configId` AND v.`value` IN ('0', '1'))",
                     "Updated {} Configs to BoolConfigs."},
    CleanupStatement{"convert_config_objects", "UPDATE `CONFIG` SET `type` = 'UnicodeConfig' WHERE `type` = 'Config'",
                     "Updated {} Configs to UnicodeConfigs."},
    CleanupStatement{"remove_product_property_state_null_values",
                     "DELETE FROM `PRODUCT_PROPERTY_STATE` WHERE `values` = '[null]'",
                     "Removed {} entries from PRODUCT_PROPERTY_STATE with values [null]"},
    CleanupStatement{"convert_product_property_objects",
                     "UPDATE `PRODUCT_PROPERTY` SET `type` = 'BoolProductProperty' WHERE `type` = 'ProductProperty' "
                     "AND NOT `editable` AND NOT `multiValue` AND EXISTS (SELECT 1 FROM `PRODUCT_PROPERTY_VALUE` AS v "
                     "WHERE v.`productId` = `PRODUCT_PROPERTY`.`productId` "
                     "AND v.`productVersion` = `PRODUCT_PROPERTY`.`productVersion` "
                     "AND v.`packageVersion` = `PRODUCT_PROPERTY`.`packageVersion` "
                     "AND v.`propertyId` = `PRODUCT_PROPERTY`.`propertyId` AND v.`value` IN ('0', '1'))",
                     "Updated {} ProductProperties to BoolProductProperties."},
    CleanupStatement{"convert_product_property_objects",
                     "UPDATE `PRODUCT_PROPERTY` SET `type` = 'UnicodeProductProperty' WHERE `type` = 'ProductProperty'",
                     "Updated {} ProductProperties to UnicodeProductProperties."},
    // A client without a depot assignment gets the versions of the configuration server.
    CleanupStatement{"add_missing_version_info_to_product_on_client",
                     "UPDATE `PRODUCT_ON_CLIENT` AS poc "
                     "LEFT JOIN `CONFIG_STATE` AS cs ON cs.`configId` = 'clientconfig.depot.id' "
                     "AND cs.`objectId` = poc.`clientId` "
                     "JOIN `PRODUCT_ON_DEPOT` AS pod ON pod.`productId` = poc.`productId` AND pod.`depotId` = "
                     "COALESCE(" DEPOT_OF_STATE("cs.`values`") ", "
                     "(SELECT h.`hostId` FROM `HOST` AS h WHERE h.`type` = 'KelmConfigserver' LIMIT 1)) "
                     "SET poc.`productVersion` = pod.`productVersion`, poc.`packageVersion` = pod.`packageVersion`, "
                     "poc.`modificationTime` = CURRENT_TIMESTAMP "
                     "WHERE poc.`installationStatus` = 'installed' AND (IFNULL(poc.`productVersion`, '') = '' "
                     "OR IFNULL(poc.`packageVersion`, '') = '')",
                     "Added {} versions to ProductOnClients."},
    CleanupStatement{"remove_orphans_clientconfig_depot_id",
                     "DELETE FROM `CONFIG_STATE` WHERE `configId` = 'clientconfig.depot.id' AND `values` IS NOT NULL "
                     "AND NOT EXISTS (SELECT 1 FROM `HOST` AS h WHERE h.`type` IN ('KelmConfigserver', 'KelmDepotserver') "
                     "AND CONCAT('[\"', h.`hostId`, '\"]') = `CONFIG_STATE`.`values`)",
                     "Removed {} orphaned entries from CONFIG_STATE (clientconfig.depot.id)"},
};

#undef DEPOT_OF_STATE

// Kept outside kStatements, so neither cleanup_database nor cleanup_statements includes it; it
// runs only through its own function. License and pool must match in the same row: a license
// assigned to pool A does not keep a client entry that names pool B.
constexpr CleanupStatement kLicenseOnClientToPool{
    "remove_orphans_license_on_client_to_software_license_to_license_pool",
    "DELETE FROM `LICENSE_ON_CLIENT` WHERE NOT EXISTS (SELECT 1 FROM `SOFTWARE_LICENSE_TO_LICENSE_POOL` AS sl "
    "WHERE sl.`softwareLicenseId` = `LICENSE_ON_CLIENT`.`softwareLicenseId` "
    "AND sl.`licensePoolId` = `LICENSE_ON_CLIENT`.`licensePoolId`)",
    "Removed {} orphaned entries from LICENSE_ON_CLIENT"};


// Executes one statement, or one per hardware class. For a per-class statement tables must not be
// null, since it is dereferenced without a check; for the others it is ignored and may be null.
void run_statement(Session& session, const CleanupStatement& statement, const TableMap* tables) {
  if (!statement.per_hardware_class) {
    const auto affected = session.execute(statement.statement).affected_rows;
    // The message is formatted first and then passed as an argument, so the logger does not parse
    // its text as a format string again. A statement that affects nothing stays silent.
    if (affected > 0) cleanup_log().notice("{}", fmt::format(fmt::runtime(statement.notice), affected));
    return;
  }
  // The map is sorted, so the classes run in name order.
  for (const auto& [name, info] : *tables) {
    // Iterating over the device tables alone gives one run per class; the matching config table is
    // derived from the name and not looked up in the map.
    if (!name.starts_with(kHardwareDevicePrefix)) continue;
    const std::string device = name;
    const std::string config = std::string(kHardwareConfigPrefix) + name.substr(kHardwareDevicePrefix.size());
    // Named arguments let a template repeat a table name in any order. Table names cannot be bound
    // as SQL parameters, so they are quoted as identifiers and put into the text.
    const std::string sql = fmt::format(fmt::runtime(statement.statement), fmt::arg("device", quote_identifier(device)),
                                        fmt::arg("config", quote_identifier(config)));
    const auto affected = session.execute(sql).affected_rows;
    // The message must name the table that lost rows: the config table for this step, the device
    // table for the other per-class step.
    const bool on_config = statement.step == "remove_orphans_hardware_config";
    if (affected > 0) {
      cleanup_log().notice("{}", fmt::format(fmt::runtime(statement.notice), affected, on_config ? config : device));
    }
  }
}

// Runs every row with this step name, in table order. An unknown name matches nothing and is
// silently ignored, so the strings in the functions below must stay equal to those in kStatements.
// Per-class steps have to pass tables, as the default is null.
void run_step(Session& session, std::string_view step, const TableMap* tables = nullptr) {
  for (const auto& statement : kStatements) {
    if (statement.step == step) run_statement(session, statement, tables);
  }
}

}  // namespace

// The span points to a constant array with static storage, so it stays valid for the whole run of
// the program.
std::span<const CleanupStatement> cleanup_statements() { return kStatements; }

// The group itself is kept and only its dangling parent reference is cleared, which turns it into
// a top-level group.
void cleanup_groups(Session& session) { run_step(session, "cleanup_groups"); }
// A user goes only if there was no login and all three credentials are null or empty; a single
// stored hash is enough to keep the row.
void cleanup_users(Session& session) { run_step(session, "cleanup_users"); }
void remove_orphans_config_value(Session& session) { run_step(session, "remove_orphans_config_value"); }
// Matches the text None, not SQL NULL, so rows with a NULL value stay.
void remove_config_value_none_values(Session& session) { run_step(session, "remove_config_value_none_values"); }
// Either missing side is enough: a state goes when its config or its host no longer exists.
void remove_orphans_config_state(Session& session) { run_step(session, "remove_orphans_config_state"); }
// All four key columns must match. If only version 1.0-1 of a property exists, a value stored for
// 1.0-2 is removed although product and property id agree.
void remove_orphans_product_property_value(Session& session) {
  run_step(session, "remove_orphans_product_property_value");
}
// Unlike the property values, a state is checked against the product id alone, so any remaining
// version of the product keeps it.
void remove_orphans_product_property_state(Session& session) {
  run_step(session, "remove_orphans_product_property_state");
}
// Host and product memberships share one table, so the filter on groupType is needed; without it
// this check would remove products, whose ids are not in HOST.
void remove_orphans_object_to_group_host(Session& session) { run_step(session, "remove_orphans_object_to_group_host"); }
void remove_orphans_object_to_group_product(Session& session) {
  run_step(session, "remove_orphans_object_to_group_product");
}
void remove_orphans_product_on_client(Session& session) { run_step(session, "remove_orphans_product_on_client"); }
// Two rows carry this step name, one checking the product and one the depot's host, so this call
// may log two messages.
void remove_orphans_product_on_depot(Session& session) { run_step(session, "remove_orphans_product_on_depot"); }
void remove_orphans_windows_software_id_to_product(Session& session) {
  run_step(session, "remove_orphans_windows_software_id_to_product");
}
void remove_orphans_license_on_client_to_host(Session& session) {
  run_step(session, "remove_orphans_license_on_client_to_host");
}
void remove_orphans_product_id_to_license_pool(Session& session) {
  run_step(session, "remove_orphans_product_id_to_license_pool");
}
void remove_orphans_hardware_config(MySQLConnection& mysql, Session& session) {
  // The result of tables() is a temporary that lives until the end of this statement, which keeps
  // the map valid during the whole call.
  remove_orphans_hardware_config(*mysql.tables(), session);
}
void remove_orphans_hardware_config(const TableMap& tables, Session& session) {
  run_step(session, "remove_orphans_hardware_config", &tables);
}
void remove_orphans_hardware_device(MySQLConnection& mysql, Session& session) {
  remove_orphans_hardware_device(*mysql.tables(), session);
}
// A device goes when no config row of its class refers to it. Run the config step first, or
// devices held only by orphaned config rows survive.
void remove_orphans_hardware_device(const TableMap& tables, Session& session) {
  run_step(session, "remove_orphans_hardware_device", &tables);
}
void remove_orphans_software_config(Session& session) { run_step(session, "remove_orphans_software_config"); }
// Depends on remove_orphans_software_config in the same way: software still referenced by the row
// of a vanished client is kept.
void remove_orphans_software(Session& session) { run_step(session, "remove_orphans_software"); }
// Compares the stored text exactly, so a NULL column or a list such as [null, null] is not
// removed.
void remove_config_state_null_values(Session& session) { run_step(session, "remove_config_state_null_values"); }
// Two rows run in a fixed order. A plain Config that is neither editable nor multi-valued and has
// a value 0 or 1 becomes a BoolConfig, then whatever is still a Config becomes a UnicodeConfig. In
// the reverse order the first update would leave nothing for the boolean rule.
void convert_config_objects(Session& session) { run_step(session, "convert_config_objects"); }
void remove_product_property_state_null_values(Session& session) {
  run_step(session, "remove_product_property_state_null_values");
}
// Same two-stage conversion as for configs, but the values are looked up by product, both versions
// and property id, so another version's 0 or 1 does not count.
void convert_product_property_objects(Session& session) { run_step(session, "convert_product_property_objects"); }
// The depot is cut out of the state's text: ["depot1.test.local"] is shortened to everything
// before the second quote, then to what follows the first, giving depot1.test.local. An empty list
// or [""] yields NULL and falls back to the configuration server. Only installed entries lacking a
// version are touched, and both version columns are overwritten even if one was set. If the chosen
// depot does not have the product, the inner join leaves the entry unchanged.
void add_missing_version_info_to_product_on_client(Session& session) {
  run_step(session, "add_missing_version_info_to_product_on_client");
}
// The whole text must equal one server's id in the form ["id"]. An empty list or a list of two
// depots never does and is removed too, while a NULL value is kept.
void remove_orphans_clientconfig_depot_id(Session& session) {
  run_step(session, "remove_orphans_clientconfig_depot_id");
}

void remove_orphans_license_on_client_to_software_license_to_license_pool(Session& session) {
  run_statement(session, kLicenseOnClientToPool, nullptr);
}

// Removes what refers to the given hosts, but not the HOST rows themselves. The ids are bound as
// one list parameter shared by all statements.
void delete_host_dependents(Session& session, const TableMap& tables, const std::vector<std::string>& host_ids) {
  // MySQL does not accept an empty IN list, and without ids there is nothing to delete.
  if (host_ids.empty()) return;
  const kelm::types::Map params{{"ids", kelm::types::List(host_ids.begin(), host_ids.end())}};
  session.execute("DELETE FROM `OBJECT_TO_GROUP` WHERE `groupType` = 'HostGroup' AND `objectId` IN :ids", params);
  session.execute("DELETE FROM `PRODUCT_PROPERTY_STATE` WHERE `objectId` IN :ids", params);
  session.execute("DELETE FROM `CONFIG_STATE` WHERE `objectId` IN :ids", params);
  for (const auto& [name, info] : tables) {
    // Only config tables carry a host id. Devices that lose their last config row here stay until
    // remove_orphans_hardware_device runs.
    if (!name.starts_with(kHardwareConfigPrefix)) continue;
    session.execute(fmt::format("DELETE FROM {} WHERE `hostId` IN :ids", quote_identifier(name)), params);
  }
}

void cleanup_database(MySQLConnection& mysql) {
  // Held in a local variable so that the table map outlives the loop, and read once so that both
  // hardware steps work on the same set of classes.
  const auto tables = mysql.tables();
  auto scope = mysql.session();
  // An exception from one statement ends the loop, and the steps after it do not run.
  for (const auto& statement : kStatements) run_statement(scope.session(), statement, tables.get());
  scope.close();
}

}  // namespace vozarerid::backend::mysql
