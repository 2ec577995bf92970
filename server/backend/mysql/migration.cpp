/*
 * Brings a database to the current schema by running a fixed list of steps in order on a
 * connection of its own. update_database creates the base and hardware tables, takes a snapshot of
 * tables and columns, reads the schema version and then hands both to every step through one
 * MigrationContext. The snapshot is not renewed between steps, so a step sees the columns as they
 * were before the first one ran. Steps either test the snapshot, use the ensure functions that
 * compare with the server, or repeat statements that change nothing the second time. Their order
 * matters, because later steps use columns and keys that earlier ones prepare.
 */
#include "server/backend/mysql/migration.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging/logger.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/indexes.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& migration_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }


using Columns = std::vector<std::string>;

// A database without a recorded version counts as older, so it gets the full update.
bool older_than_current(const std::optional<int>& version) {
  return !version || *version < MySQLConnection::schema_version;
}

// Passes no clean-up, so a unique index can be added only when the rows already satisfy it.
void ensure_index(MigrationContext& ctx, std::string_view table, std::string_view index, const Columns& columns,
                  bool unique = false) {
  create_index(ctx.session, ctx.database, table, index, columns, unique);
}

void ensure_primary_key(MigrationContext& ctx, std::string_view table, const Columns& columns) {
  create_index(ctx.session, ctx.database, table, "PRIMARY", columns);
}

// Empty ref_columns mean the same names as in columns. Both rules default to CASCADE, so a deleted
// or renamed parent row carries its child rows along unless the step asks for something else.
void ensure_foreign_key(MigrationContext& ctx, std::string table, std::string ref_table, Columns columns,
                        Columns ref_columns = {}, const CleanupFunction& cleanup = {}, std::string update_rule = "CASCADE",
                        std::string delete_rule = "CASCADE") {
  create_foreign_key(ctx.session, ctx.database,
                     KelmForeignKey(std::move(table), std::move(ref_table), std::move(columns), std::move(ref_columns),
                                    std::move(update_rule), std::move(delete_rule)),
                     cleanup);
}

// A missing table or column gives empty text, which differs from each type the steps compare with.
std::string column_type(const MigrationContext& ctx, std::string_view table, std::string_view column) {
  const ColumnInfo* info = ctx.column(table, column);
  return info == nullptr ? std::string() : info->type;
}

// Hardware tables of the snapshot with the given prefix, in name order.
std::vector<std::string> hardware_tables(const MigrationContext& ctx, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& [name, info] : *ctx.tables) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Older layouts keyed these tables by an auto-increment id; the current one by their ident columns.
struct SurrogateKey {
  std::string_view table;
  std::string_view id_column;
  std::vector<std::string> ident_columns;
  // The ident column that may hold nulls and is redefined as not null first, and its type.
  std::string_view not_null_column;
  std::string_view not_null_type;
};

// The ident columns are those the matching step then uses for the primary key. Two tables name a
// column that may hold nulls, which a primary key does not allow.
const std::array<SurrogateKey, 5> kSurrogateKeys{{
    {"CONFIG_STATE", "config_state_id", {"configId", "objectId"}, "", ""},
    {"LICENSE_ON_CLIENT", "license_on_client_id", {"softwareLicenseId", "licensePoolId", "clientId"}, "clientId",
     "varchar(255)"},
    {"OBJECT_TO_GROUP", "object_to_group_id", {"groupType", "groupId", "objectId"}, "", ""},
    {"PRODUCT_PROPERTY_STATE", "product_property_state_id", {"productId", "propertyId", "objectId"}, "productId",
     "varchar(255)"},
    {"SOFTWARE_CONFIG", "config_id", {"clientId", "name", "version", "subVersion", "language", "architecture"}, "", ""},
}};

// Turns a table keyed by an auto-increment id into one that can be keyed by its ident columns:
// remove null idents, remove duplicate idents, drop the id. The caller adds the new primary key
// afterwards. An unknown table, or one whose id column is not in the snapshot, is left untouched,
// which makes a repeated run harmless.
void remove_surrogate_key(MigrationContext& ctx, std::string_view table_name) {
  const SurrogateKey* key = nullptr;
  for (const auto& candidate : kSurrogateKeys) {
    if (candidate.table == table_name) key = &candidate;
  }
  if (key == nullptr || ctx.column(key->table, key->id_column) == nullptr) return;
  const std::string table = quote_identifier(key->table);
  const std::string id = quote_identifier(key->id_column);
  if (!key->not_null_column.empty()) {
    const std::string column = quote_identifier(key->not_null_column);
    // Rows with a null go first, because the NOT NULL change after it cannot keep them.
    ctx.session.execute(fmt::format("DELETE FROM {} WHERE {} IS NULL", table, column));
    ctx.session.execute(fmt::format("ALTER TABLE {} MODIFY COLUMN {} {} NOT NULL", table, column, key->not_null_type));
  }
  migration_log().info("Removing duplicates from table {}", key->table);
  std::string idents;
  for (const auto& column : key->ident_columns) {
    if (!idents.empty()) idents += ", ";
    idents += quote_identifier(column);
  }
  // HAVING keeps only idents that occur more than once, so each row of the result holds at least
  // two ids.
  std::vector<std::int64_t> duplicates;
  const auto rows = ctx.session.query(
      fmt::format("SELECT GROUP_CONCAT({}) AS `ids` FROM {} GROUP BY {} HAVING COUNT(*) > 1", id, table, idents));
  for (const Map& row : rows) {
    const std::string ids = kelm::types::to_text(row.at("ids"));
    // Starting behind the first comma keeps the first id of each group and collects the rest. For
    // "4,9,12" the first comma is at 1 and the next at 3, so one character from 2 gives 9; then no
    // further comma is found and the remainder from 4 gives 12. Row 4 stays.
    std::size_t start = ids.find(',');
    while (start != std::string::npos) {
      const std::size_t end = ids.find(',', start + 1);
      duplicates.push_back(std::stoll(ids.substr(start + 1, end == std::string::npos ? end : end - start - 1)));
      start = end;
    }
  }
  // Without duplicates there would be an empty IN list, which the server refuses as a syntax
  // error.
  if (!duplicates.empty()) {
    migration_log().info("Deleting duplicate {}s: [{}]", key->id_column, fmt::join(duplicates, ", "));
    Map params;
    std::string placeholders;
    // Each id gets its own parameter: two duplicates give ":id0, :id1" with id0 and id1 in the
    // map.
    for (std::size_t i = 0; i < duplicates.size(); ++i) {
      const std::string name = fmt::format("id{}", i);
      placeholders += (i == 0 ? ":" : ", :") + name;
      params[name] = Value(duplicates[i]);
    }
    ctx.session.execute(fmt::format("DELETE FROM {} WHERE {} IN ({})", table, id, placeholders), params);
  }
  migration_log().info("Dropping column '{}' from table {}", key->id_column, key->table);
  // The server removes a dropped column from its indexes, so a primary key on the id alone
  // disappears with it and makes room for the new one.
  ctx.session.execute(fmt::format("ALTER TABLE {} DROP COLUMN {}", table, id));
}

// Rows of the software on clients whose software or client is gone.
void cleanup_software_config(Session& session) {
  // The text starts at FROM so that the same condition serves the count and the DELETE; what is
  // counted is what is removed.
  const char* const orphans =
      " FROM `SOFTWARE_CONFIG` WHERE NOT EXISTS (SELECT 1 FROM `SOFTWARE` AS s WHERE s.`name` = `SOFTWARE_CONFIG`.`name` "
      "AND s.`version` = `SOFTWARE_CONFIG`.`version` AND s.`subVersion` = `SOFTWARE_CONFIG`.`subVersion` "
      "AND s.`language` = `SOFTWARE_CONFIG`.`language` AND s.`architecture` = `SOFTWARE_CONFIG`.`architecture`) "
      "OR NOT EXISTS (SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `SOFTWARE_CONFIG`.`clientId`)";
  // Leaves early so that the log line appears only when rows are really removed.
  if (session.query_value(std::string("SELECT COUNT(*)") + orphans).as_int() == 0) return;
  migration_log().info("Removing orphan entries from SOFTWARE_CONFIG");
  session.execute(std::string("DELETE") + orphans);
}

// Keeps the licence and clears only its binding, the same outcome as the SET NULL rule of the key
// this prepares. Rows not bound to a host are not touched.
void software_license_set_missing_hosts_to_null(Session& session) {
  session.execute(
      "UPDATE `SOFTWARE_LICENSE` SET `boundToHost` = NULL WHERE `boundToHost` IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM `HOST` AS h WHERE h.`hostId` = `SOFTWARE_LICENSE`.`boundToHost`)");
}

// The referenced table read from the server has been upper-cased, so ref_table has to be given in
// upper case.
void remove_foreign_keys_to(MigrationContext& ctx, std::string_view table, std::string_view ref_table) {
  for (const auto& key : get_foreign_keys(ctx.session, ctx.database, table)) {
    if (key.ref_table == ref_table) remove_foreign_key(ctx.session, key);
  }
}

// The order of these lists becomes the column order of the keys built from them, and create_index
// treats another order as wrong.
const Columns kProductIdent{"productId", "productVersion", "packageVersion"};
const Columns kSoftwareIdent{"name", "version", "subVersion", "language", "architecture"};

// Builds the list without touching the database. The order of the add calls is the order of
// execution, so a new step belongs behind the steps whose columns or keys it needs.
std::vector<MigrationStep> make_steps() {
  std::vector<MigrationStep> steps;
  auto add = [&steps](std::string_view label, std::function<void(MigrationContext&)> fn) {
    steps.push_back(MigrationStep{label, std::move(fn)});
  };
  // Steps like this one only write a heading to the log.
  add("4.1 updates", [](MigrationContext&) { migration_log().info("Running KELM 4.1 updates"); });
  add("drop BOOT_CONFIGURATION", [](MigrationContext& ctx) {
    // Tests of the snapshot like this one make a step do nothing, and log nothing, once its change
    // is in place.
    if (ctx.table("BOOT_CONFIGURATION") == nullptr) return;
    migration_log().info("Dropping table BOOT_CONFIGURATION");
    ctx.session.execute("DROP TABLE IF EXISTS `BOOT_CONFIGURATION`");
  });
  add("HOST.workbenchLocalUrl", [](MigrationContext& ctx) {
    if (ctx.column("HOST", "workbenchLocalUrl") != nullptr) return;
    migration_log().info("Adding column 'workbenchLocalUrl' on table HOST.");
    ctx.session.execute("ALTER TABLE `HOST` ADD `workbenchLocalUrl` varchar(128)");
  });
  add("HOST.workbenchRemoteUrl", [](MigrationContext& ctx) {
    if (ctx.column("HOST", "workbenchRemoteUrl") != nullptr) return;
    migration_log().info("Adding column 'workbenchRemoteUrl' on table HOST.");
    ctx.session.execute("ALTER TABLE `HOST` ADD `workbenchRemoteUrl` varchar(255)");
  });
  add("OBJECT_TO_GROUP.groupId size", [](MigrationContext& ctx) {
    // The size is compared as the full type text, so any other type or length leads to the ALTER.
    if (column_type(ctx, "OBJECT_TO_GROUP", "groupId") == "varchar(255)") return;
    migration_log().info("Changing size of column 'groupId' on table OBJECT_TO_GROUP");
    ctx.session.execute("ALTER TABLE `OBJECT_TO_GROUP` MODIFY COLUMN `groupId` varchar(255) NOT NULL");
  });
  add("HOST.inventoryNumber size", [](MigrationContext& ctx) {
    if (column_type(ctx, "HOST", "inventoryNumber") == "varchar(64)") return;
    migration_log().info("Changing size of column 'inventoryNumber' on table HOST");
    ctx.session.execute("ALTER TABLE `HOST` MODIFY COLUMN `inventoryNumber` varchar(64) NOT NULL DEFAULT ''");
  });
  add("index_productId", [](MigrationContext& ctx) {
    ensure_index(ctx, "WINDOWS_SOFTWARE_ID_TO_PRODUCT", "index_productId", {"productId"});
  });

  add("4.2 updates", [](MigrationContext&) { migration_log().info("Running KELM 4.2 updates"); });
  add("HOST.ipAddress size", [](MigrationContext& ctx) {
    if (column_type(ctx, "HOST", "ipAddress") == "varchar(255)") return;
    migration_log().info("Changing size of column 'ipAddress' on table HOST");
    ctx.session.execute("ALTER TABLE `HOST` MODIFY COLUMN `ipAddress` varchar(255) NULL");
  });

  add("4.3 updates", [](MigrationContext&) { migration_log().info("Running KELM 4.3 updates"); });
  // Runs before the steps that add foreign keys, since both tables of such a key have to use an
  // engine that supports it, as InnoDB does.
  add("engine and collation", [](MigrationContext& ctx) {
    // Asks the server directly, because engine and collation are needed for all base tables. Views
    // have no engine and are left out by TABLE_TYPE.
    const auto rows = ctx.session.query(
        "SELECT `TABLE_NAME` AS `name`, `ENGINE` AS `engine`, `TABLE_COLLATION` AS `collation` "
        "FROM `information_schema`.`TABLES` WHERE `TABLE_SCHEMA` = :database AND `TABLE_TYPE` = 'BASE TABLE'",
        {{"database", ctx.database}});
    for (const Map& row : rows) {
      const std::string name = kelm::types::to_text(row.at("name"));
      if (kelm::types::to_text(row.at("engine")) != "InnoDB") {
        migration_log().info("Changing table {} to InnoDB engine", name);
        ctx.session.execute(fmt::format("ALTER TABLE {} ENGINE = InnoDB", quote_identifier(name)));
      }
      const std::string collation = kelm::types::to_text(row.at("collation"));
      // utf8_general_ci and utf8mb3_general_ci are two names of the same collation, reported
      // differently by different servers; without both, a table could be altered on every run.
      // utf8mb4_general_ci is accepted as it is.
      if (collation != "utf8_general_ci" && collation != "utf8mb3_general_ci" && collation != "utf8mb4_general_ci") {
        migration_log().info("Changing table {} to utf8_general_ci collation", name);
        // Changes the default for columns added later; existing columns keep their collation.
        ctx.session.execute(fmt::format("ALTER TABLE {} DEFAULT COLLATE utf8_general_ci", quote_identifier(name)));
      }
    }
  });
  // Has no test before it: defining a column again in the same form leaves it as it is, so
  // repeating the statement on a later run is harmless.
  add("HOST timestamps", [](MigrationContext& ctx) {
    ctx.session.execute(
        "ALTER TABLE `HOST` MODIFY COLUMN `created` timestamp NULL DEFAULT NULL, "
        "MODIFY COLUMN `lastSeen` timestamp NULL DEFAULT NULL");
  });
  add("HOST.systemUUID", [](MigrationContext& ctx) {
    if (ctx.column("HOST", "systemUUID") != nullptr) return;
    migration_log().info("Creating column 'systemUUID' on table HOST");
    ctx.session.execute("ALTER TABLE `HOST` ADD `systemUUID` varchar(36) NULL DEFAULT NULL AFTER `oneTimePassword`");
  });
  add("CONFIG flags", [](MigrationContext& ctx) {
    ctx.session.execute(
        "ALTER TABLE `CONFIG` MODIFY COLUMN `multiValue` tinyint(1) NOT NULL DEFAULT 0, "
        "MODIFY COLUMN `editable` tinyint(1) NOT NULL DEFAULT 1");
  });
  add("PRODUCT columns", [](MigrationContext& ctx) {
    ctx.session.execute(
        "ALTER TABLE `PRODUCT` MODIFY COLUMN `name` varchar(128) NOT NULL DEFAULT '', "
        "MODIFY COLUMN `licenseRequired` tinyint(1) NOT NULL DEFAULT 0, MODIFY COLUMN `priority` int(11) DEFAULT 0");
  });
  add("PRODUCT_PROPERTY flags", [](MigrationContext& ctx) {
    ctx.session.execute(
        "ALTER TABLE `PRODUCT_PROPERTY` MODIFY COLUMN `multiValue` tinyint(1) NOT NULL DEFAULT 0, "
        "MODIFY COLUMN `editable` tinyint(1) NOT NULL DEFAULT 1");
  });
  add("PRODUCT_ON_DEPOT.locked", [](MigrationContext& ctx) {
    // Nulls get the new default first, because the column is about to refuse them.
    ctx.session.execute("UPDATE `PRODUCT_ON_DEPOT` SET `locked` = 0 WHERE `locked` IS NULL");
    ctx.session.execute("ALTER TABLE `PRODUCT_ON_DEPOT` MODIFY COLUMN `locked` tinyint(1) NOT NULL DEFAULT 0");
  });
  add("PRODUCT_ON_CLIENT states", [](MigrationContext& ctx) {
    // Both columns are filled with the values that become their defaults before they are redefined
    // as not null.
    ctx.session.execute(
        "UPDATE `PRODUCT_ON_CLIENT` SET `installationStatus` = 'not_installed' WHERE `installationStatus` IS NULL");
    ctx.session.execute("UPDATE `PRODUCT_ON_CLIENT` SET `actionRequest` = 'none' WHERE `actionRequest` IS NULL");
    ctx.session.execute(
        "ALTER TABLE `PRODUCT_ON_CLIENT` MODIFY COLUMN `installationStatus` varchar(16) NOT NULL DEFAULT 'not_installed', "
        "MODIFY COLUMN `actionRequest` varchar(16) NOT NULL DEFAULT 'none'");
  });
  add("SOFTWARE_CONFIG.lastUsed", [](MigrationContext& ctx) {
    ctx.session.execute("ALTER TABLE `SOFTWARE_CONFIG` MODIFY COLUMN `lastUsed` timestamp NULL DEFAULT NULL");
  });
  add("SOFTWARE_LICENSE.maxInstallations", [](MigrationContext& ctx) {
    // As with the other not-null changes, the update has to come before the ALTER.
    ctx.session.execute("UPDATE `SOFTWARE_LICENSE` SET `maxInstallations` = 1 WHERE `maxInstallations` IS NULL");
    ctx.session.execute("ALTER TABLE `SOFTWARE_LICENSE` MODIFY COLUMN `maxInstallations` int(11) NOT NULL DEFAULT 1");
  });
  // The unique index is narrower than the primary key: a client can have a product only once,
  // whatever its productType. The primary key alone would allow the same productId and clientId
  // with two types.
  add("PRODUCT_ON_CLIENT keys", [](MigrationContext& ctx) {
    ensure_primary_key(ctx, "PRODUCT_ON_CLIENT", {"productId", "productType", "clientId"});
    ensure_index(ctx, "PRODUCT_ON_CLIENT", "index_product_on_client_pcid", {"productId", "clientId"}, true);
    ensure_foreign_key(ctx, "PRODUCT_ON_CLIENT", "HOST", {"clientId"}, {"hostId"});
  });
  // As for clients, the unique index allows a product only once per depot, although the primary
  // key also contains type and versions. Both foreign keys use the same clean-up, which runs only
  // for a key that has to be created.
  add("PRODUCT_ON_DEPOT keys", [](MigrationContext& ctx) {
    ensure_primary_key(ctx, "PRODUCT_ON_DEPOT", {"productId", "productType", "productVersion", "packageVersion", "depotId"});
    ensure_index(ctx, "PRODUCT_ON_DEPOT", "index_product_on_depot_pdid", {"productId", "depotId"}, true);
    ensure_foreign_key(ctx, "PRODUCT_ON_DEPOT", "PRODUCT", kProductIdent, {}, remove_orphans_product_on_depot);
    ensure_foreign_key(ctx, "PRODUCT_ON_DEPOT", "HOST", {"depotId"}, {"hostId"}, remove_orphans_product_on_depot);
  });
  add("PRODUCT_PROPERTY_VALUE keys", [](MigrationContext& ctx) {
    const Columns ident{"productId", "productVersion", "packageVersion", "propertyId"};
    // Not unique, because one property can have several values. It comes before the foreign key,
    // which needs an index on its columns and can use this one.
    ensure_index(ctx, "PRODUCT_PROPERTY_VALUE", "index_product_property_value", ident);
    ensure_foreign_key(ctx, "PRODUCT_PROPERTY_VALUE", "PRODUCT_PROPERTY", ident, {},
                       remove_orphans_product_property_value);
  });
  add("CONFIG_VALUE key", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "CONFIG_VALUE", "CONFIG", {"configId"}, {}, remove_orphans_config_value);
  });
  add("AUDIT_SOFTWARE_TO_LICENSE_POOL primary key", [](MigrationContext& ctx) {
    ensure_primary_key(ctx, "AUDIT_SOFTWARE_TO_LICENSE_POOL",
                       {"licensePoolId", "name", "version", "subVersion", "language", "architecture"});
  });
  add("CONFIG_STATE primary key", [](MigrationContext& ctx) {
    // Must come before the primary key: the auto-increment id needs a key as long as it exists,
    // and duplicate idents would make the new key fail.
    remove_surrogate_key(ctx, "CONFIG_STATE");
    ensure_primary_key(ctx, "CONFIG_STATE", {"configId", "objectId"});
  });
  add("LICENSE_ON_CLIENT primary key", [](MigrationContext& ctx) {
    // Also deletes the rows whose clientId is null, since clientId becomes part of the primary
    // key.
    remove_surrogate_key(ctx, "LICENSE_ON_CLIENT");
    ensure_primary_key(ctx, "LICENSE_ON_CLIENT", {"softwareLicenseId", "licensePoolId", "clientId"});
  });
  add("LICENSE_ON_CLIENT key to pools", [](MigrationContext& ctx) {
    // RESTRICT on both sides: a licence cannot leave a pool while a client still uses it from
    // there.
    ensure_foreign_key(ctx, "LICENSE_ON_CLIENT", "SOFTWARE_LICENSE_TO_LICENSE_POOL", {"softwareLicenseId", "licensePoolId"},
                       {}, remove_orphans_license_on_client_to_software_license_to_license_pool, "RESTRICT", "RESTRICT");
  });
  add("OBJECT_TO_GROUP primary key", [](MigrationContext& ctx) {
    remove_surrogate_key(ctx, "OBJECT_TO_GROUP");
    ensure_primary_key(ctx, "OBJECT_TO_GROUP", {"groupType", "groupId", "objectId"});
  });
  add("PRODUCT_PROPERTY_STATE primary key", [](MigrationContext& ctx) {
    // Rows without a productId are deleted on the way, because that column joins the primary key.
    remove_surrogate_key(ctx, "PRODUCT_PROPERTY_STATE");
    ensure_primary_key(ctx, "PRODUCT_PROPERTY_STATE", {"productId", "propertyId", "objectId"});
  });
  // An intermediate form for the layout that still has config_id and the ident columns. Its
  // clean-up removes rows without matching software, so that the later step filling software_id
  // finds a match for the rows that are left.
  add("SOFTWARE_CONFIG by ident", [](MigrationContext& ctx) {
    if (ctx.column("SOFTWARE_CONFIG", "config_id") == nullptr || ctx.column("SOFTWARE_CONFIG", "name") == nullptr) return;
    remove_surrogate_key(ctx, "SOFTWARE_CONFIG");
    // The result is clientId, name, version, subVersion, language, architecture. With clientId in
    // front, this primary key can also serve the foreign key to HOST.
    Columns primary{"clientId"};
    primary.insert(primary.end(), kSoftwareIdent.begin(), kSoftwareIdent.end());
    ensure_primary_key(ctx, "SOFTWARE_CONFIG", primary);
    ensure_foreign_key(ctx, "SOFTWARE_CONFIG", "SOFTWARE", kSoftwareIdent, {}, cleanup_software_config);
  });
  add("SOFTWARE_CONFIG key to HOST", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "SOFTWARE_CONFIG", "HOST", {"clientId"}, {"hostId"});
  });
  add("product keys", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "PRODUCT_PROPERTY", "PRODUCT", kProductIdent);
    ensure_foreign_key(ctx, "PRODUCT_DEPENDENCY", "PRODUCT", kProductIdent);
  });
  add("OBJECT_TO_GROUP key", [](MigrationContext& ctx) {
    // The column names differ here: groupType refers to type, so the referenced columns have to be
    // spelled out.
    ensure_foreign_key(ctx, "OBJECT_TO_GROUP", "GROUP", {"groupType", "groupId"}, {"type", "groupId"});
  });
  add("AUDIT_SOFTWARE_TO_LICENSE_POOL key", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "AUDIT_SOFTWARE_TO_LICENSE_POOL", "LICENSE_POOL", {"licensePoolId"});
  });
  add("LICENSE_ON_CLIENT key to HOST", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "LICENSE_ON_CLIENT", "HOST", {"clientId"}, {"hostId"}, remove_orphans_license_on_client_to_host);
  });
  add("PRODUCT_ID_TO_LICENSE_POOL key", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "PRODUCT_ID_TO_LICENSE_POOL", "LICENSE_POOL", {"licensePoolId"}, {},
                       remove_orphans_product_id_to_license_pool);
  });
  add("SOFTWARE_LICENSE keys", [](MigrationContext& ctx) {
    ensure_foreign_key(ctx, "SOFTWARE_LICENSE", "LICENSE_CONTRACT", {"licenseContractId"}, {},
                       software_license_set_missing_hosts_to_null, "RESTRICT", "RESTRICT");
    // SET NULL lets the licence outlive its host: deleting the host only clears boundToHost. The
    // clean-up gives licences bound to hosts that no longer exist the same treatment.
    ensure_foreign_key(ctx, "SOFTWARE_LICENSE", "HOST", {"boundToHost"}, {"hostId"},
                       software_license_set_missing_hosts_to_null, "SET NULL", "SET NULL");
  });
  add("drop log tables", [](MigrationContext& ctx) {
    for (const char* name : {"LOG_CONFIG_VALUE", "LOG_CONFIG", "CONFIG_STATE_LOG"}) {
      if (ctx.table(name) == nullptr) continue;
      migration_log().info("Dropping table {}", name);
      ctx.session.execute(fmt::format("DROP TABLE IF EXISTS {}", quote_identifier(name)));
    }
  });
  // Comes before the step that adds the keys from configuration to device tables, which passes no
  // clean-up of its own.
  add("hardware config orphans", [](MigrationContext& ctx) { remove_orphans_hardware_config(*ctx.tables, ctx.session); });
  add("hardware config state", [](MigrationContext& ctx) {
    for (const auto& config : hardware_tables(ctx, kHardwareConfigPrefix)) {
      // Configuration and device tables differ only in their prefix; the rest of the name is
      // carried over to find the partner.
      const std::string device = std::string(kHardwareDevicePrefix) + config.substr(kHardwareConfigPrefix.size());
      // The state is made not null first, so that the comparison in the DELETE is never undecided
      // because of a null.
      ctx.session.execute(
          fmt::format("ALTER TABLE {} MODIFY COLUMN `state` TINYINT NOT NULL DEFAULT 1", quote_identifier(config)));
      ctx.session.execute(fmt::format("DELETE FROM {} WHERE `state` <> 1", quote_identifier(config)));
      ensure_foreign_key(ctx, config, device, {"hardware_id"});
    }
  });
  // Written without a test of the snapshot, since setting the same size again changes nothing.
  add("notes size", [](MigrationContext& ctx) {
    for (const char* name : {"GROUP", "HOST", "LICENSE_CONTRACT", "LICENSE_ON_CLIENT"}) {
      ctx.session.execute(
          fmt::format("ALTER TABLE {} MODIFY COLUMN `notes` VARCHAR(8192) DEFAULT NULL", quote_identifier(name)));
    }
  });
  add("index_host_lastSeen", [](MigrationContext& ctx) { ensure_index(ctx, "HOST", "index_host_lastSeen", {"lastSeen"}); });
  // The uniqueness check of host writes looks hosts up by hardware address.
  add("index_host_hardwareAddress", [](MigrationContext& ctx) {
    ensure_index(ctx, "HOST", "index_host_hardwareAddress", {"hardwareAddress"});
  });
  add("HOST systemUUID index", [](MigrationContext& ctx) {
    // Selects by column set, so an index on systemUUID alone is removed whatever its name, while
    // one that merely contains the column stays.
    remove_index(ctx.session, ctx.database, "HOST", std::nullopt, Columns{"systemUUID"});
  });
  // Moves the primary key of SOFTWARE from the five ident columns to a number. The order is forced
  // by the server: the foreign key that refers to the ident columns goes first, then the index
  // behind it on SOFTWARE_CONFIG, then the old primary key. Only then can the new column become
  // the single primary key, which an auto-increment column needs in its own ALTER.
  add("SOFTWARE.software_id", [](MigrationContext& ctx) {
    if (ctx.column("SOFTWARE", "software_id") != nullptr) return;
    migration_log().info("Adding column 'software_id' on table SOFTWARE.");
    remove_foreign_keys_to(ctx, "SOFTWARE_CONFIG", "SOFTWARE");
    remove_index(ctx.session, ctx.database, "SOFTWARE_CONFIG", std::nullopt, kSoftwareIdent);
    remove_index(ctx.session, ctx.database, "SOFTWARE", std::string("PRIMARY"));
    ctx.session.execute("ALTER TABLE `SOFTWARE` ADD `software_id` INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST");
  });
  add("index_software_nvsla", [](MigrationContext& ctx) {
    // Takes over what the old primary key ensured: two rows with the same name, version,
    // subVersion, language and architecture remain impossible.
    ensure_index(ctx, "SOFTWARE", "index_software_nvsla", kSoftwareIdent, true);
  });
  // Needs software_id on SOFTWARE from the step above, and the ident columns on SOFTWARE_CONFIG,
  // which a later step drops.
  add("SOFTWARE_CONFIG.software_id", [](MigrationContext& ctx) {
    if (ctx.column("SOFTWARE_CONFIG", "software_id") != nullptr) return;
    migration_log().info("Adding column 'software_id' on table SOFTWARE_CONFIG.");
    ctx.session.execute("ALTER TABLE `SOFTWARE_CONFIG` ADD `software_id` INTEGER NOT NULL FIRST");
    migration_log().info("Setting software_id on SOFTWARE_CONFIG");
    // The new column starts as 0 in every row; the join over all five ident columns replaces that
    // with the number of the matching software. Matching fewer columns could pick another version
    // or language of the same program.
    ctx.session.execute(
        "UPDATE `SOFTWARE_CONFIG` AS sc JOIN `SOFTWARE` AS s ON s.`name` = sc.`name` AND s.`version` = sc.`version` "
        "AND s.`subVersion` = sc.`subVersion` AND s.`language` = sc.`language` AND s.`architecture` = sc.`architecture` "
        "SET sc.`software_id` = s.`software_id`");
    // The server refuses to drop an index that a foreign key still depends on. The key to HOST can
    // rest on the old primary key, which starts with clientId, so it goes first and is created
    // again in the next step.
    remove_foreign_keys_to(ctx, "SOFTWARE_CONFIG", "HOST");
    remove_index(ctx.session, ctx.database, "SOFTWARE_CONFIG", std::string("PRIMARY"));
  });
  add("SOFTWARE_CONFIG keys", [](MigrationContext& ctx) {
    // Once software_id is filled, the pair of software and client identifies a row, and both
    // foreign keys are put back on top of it.
    ensure_primary_key(ctx, "SOFTWARE_CONFIG", {"software_id", "clientId"});
    ensure_foreign_key(ctx, "SOFTWARE_CONFIG", "SOFTWARE", {"software_id"});
    ensure_foreign_key(ctx, "SOFTWARE_CONFIG", "HOST", {"clientId"}, {"hostId"});
  });
  // Runs last of the SOFTWARE_CONFIG steps, because the software_id values were derived from these
  // columns and cannot be found again without them.
  add("SOFTWARE_CONFIG ident columns", [](MigrationContext& ctx) {
    for (const auto& column : kSoftwareIdent) {
      if (ctx.column("SOFTWARE_CONFIG", column) == nullptr) continue;
      migration_log().info("Dropping column '{}' from table SOFTWARE_CONFIG", column);
      ctx.session.execute(fmt::format("ALTER TABLE `SOFTWARE_CONFIG` DROP COLUMN {}", quote_identifier(column)));
    }
  });
  add("SOFTWARE.type", [](MigrationContext& ctx) {
    if (ctx.column("SOFTWARE", "type") == nullptr) return;
    migration_log().info("Dropping column 'type' from table SOFTWARE");
    // The index goes before its column, so that no index on type is left when the column is
    // dropped.
    remove_index(ctx.session, ctx.database, "SOFTWARE", std::nullopt, Columns{"type"});
    ctx.session.execute("ALTER TABLE `SOFTWARE` DROP COLUMN `type`");
  });
  // Only indexes on exactly the one column are removed. The primary key (configId, objectId) stays
  // and still serves lookups by configId, as the one starting with licensePoolId does for the key
  // to LICENSE_POOL.
  add("single-column indexes", [](MigrationContext& ctx) {
    remove_index(ctx.session, ctx.database, "CONFIG_STATE", std::nullopt, Columns{"configId"});
    remove_index(ctx.session, ctx.database, "PRODUCT", std::nullopt, Columns{"productId"});
    remove_index(ctx.session, ctx.database, "AUDIT_SOFTWARE_TO_LICENSE_POOL", std::nullopt, Columns{"licensePoolId"});
  });
  add("hardware config keys to HOST", [](MigrationContext& ctx) {
    // A clean-up function receives only the session, so the snapshot is handed to it through the
    // capture.
    const auto tables = ctx.tables;
    for (const auto& config : hardware_tables(ctx, kHardwareConfigPrefix)) {
      ensure_foreign_key(ctx, config, "HOST", {"hostId"}, {},
                         [tables](Session& session) { remove_orphans_hardware_config(*tables, session); });
    }
  });
  add("SOFTWARE.isOperatingSystem", [](MigrationContext& ctx) {
    // Covers the index as well: it is created together with the column and not looked at again
    // once the column is there.
    if (ctx.column("SOFTWARE", "isOperatingSystem") != nullptr) return;
    migration_log().info("Adding column 'isOperatingSystem' on table SOFTWARE.");
    ctx.session.execute("ALTER TABLE `SOFTWARE` ADD `isOperatingSystem` tinyint(1) DEFAULT 0");
    ensure_index(ctx, "SOFTWARE", "index_software_isOperatingSystem", {"isOperatingSystem"});
  });
  add("architecture size", [](MigrationContext& ctx) {
    // The column has the same size in both tables, so an architecture that fits in one also fits
    // in the other.
    ctx.session.execute("ALTER TABLE `SOFTWARE` MODIFY COLUMN `architecture` VARCHAR(5) NOT NULL");
    ctx.session.execute("ALTER TABLE `AUDIT_SOFTWARE_TO_LICENSE_POOL` MODIFY COLUMN `architecture` VARCHAR(5) NOT NULL");
  });
  add("PRODUCT_ON_DEPOT.installationTime", [](MigrationContext& ctx) {
    if (ctx.column("PRODUCT_ON_DEPOT", "installationTime") != nullptr) return;
    migration_log().info("Adding column 'installationTime' on table PRODUCT_ON_DEPOT.");
    // The column is not null, so existing rows receive the time of the ALTER as their installation
    // time.
    ctx.session.execute(
        "ALTER TABLE `PRODUCT_ON_DEPOT` ADD `installationTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP");
  });
  add("all updates completed", [](MigrationContext&) { migration_log().info("All updates completed"); });
  // These run before the version row is closed: their ALTERs commit at once, and a row closed
  // before them would stop every later run short of them.
  add("PRODUCT.pxeConfigTemplate", [](MigrationContext& ctx) {
    ctx.session.execute("ALTER TABLE `PRODUCT` MODIFY COLUMN `pxeConfigTemplate` varchar(2048) DEFAULT NULL");
  });
  add("CONFIG.description", [](MigrationContext& ctx) {
    ctx.session.execute("ALTER TABLE `CONFIG` MODIFY COLUMN `description` varchar(1024) DEFAULT NULL");
  });
  add("USER credentials", [](MigrationContext& ctx) {
    // One column stands for all four, because a single ALTER adds them together.
    if (ctx.column("USER", "passwordHash") != nullptr) return;
    migration_log().info("Adding columns 'passwordHash', 'encryptedPassword', 'tokenHash' and 'groups' on table USER.");
    ctx.session.execute(
        "ALTER TABLE `USER` ADD `passwordHash` varchar(128) DEFAULT NULL, ADD `encryptedPassword` varchar(128) DEFAULT NULL, "
        "ADD `tokenHash` varchar(128) DEFAULT NULL, ADD `groups` varchar(1024) DEFAULT NULL");
  });
  add("close version row", [](MigrationContext& ctx) {
    // The version in the context was read before the update row was inserted. A forced run on a
    // current schema has no row of its own and leaves the recorded end time alone.
    if (!older_than_current(ctx.version)) return;
    migration_log().notice("Finished update to schema version {}", MySQLConnection::schema_version);
    ctx.session.execute("UPDATE `KELM_SCHEMA` SET `updateEnded` = UTC_TIMESTAMP() WHERE `version` = :version",
                        {{"version", MySQLConnection::schema_version}});
  });
  return steps;
}

}  // namespace

// The pointer leads into the snapshot, so it stays usable only as long as the snapshot does.
const TableInfo* MigrationContext::table(std::string_view name) const {
  const auto it = tables->find(name);
  return it == tables->end() ? nullptr : &it->second;
}

// Null means either a missing table or a missing column; a step that needs to tell them apart has
// to call table first.
const ColumnInfo* MigrationContext::column(std::string_view table_name, std::string_view column_name) const {
  const TableInfo* info = table(table_name);
  return info == nullptr ? nullptr : info->find(column_name);
}

// The list is built on the first call and shared by later ones; its initialisation is thread-safe
// by the rules of the language.
const std::vector<MigrationStep>& migration_steps() {
  static const std::vector<MigrationStep> steps = make_steps();
  return steps;
}

// Works on a separate connection and refreshes the caller's table information only at the end. An
// exception from a step leaves the function at once: later steps do not run, and the version row
// is not closed. Schema changes made before it remain, because the server commits each ALTER or
// DROP immediately, so a later run has to cope with a partly updated schema.
void update_database(MySQLConnection& mysql, const kelm::types::Map& hardware_tables, bool force) {
  const auto own = mysql.separate_connection();
  own->connect(false);
  {
    auto scope = own->session();
    Session& session = scope.session();
    create_tables(session);
    session.commit();
    // The hardware step compares the wanted tables with those that exist, so the snapshot has to
    // include what create_tables has just added.
    own->read_tables();
    create_audit_hardware_tables(session, *own->tables(), hardware_tables);
    // Read again, so that the steps also find the hardware tables created a moment ago.
    own->read_tables();
    widen_user_columns(session);

    MigrationContext ctx{*own, session, own->settings().database, own->tables(), read_schema_version(session)};
    migration_log().info("Current database schema version is {}",
                         ctx.version ? kelm::types::repr(Value(*ctx.version)) : kelm::types::repr(Value()));
    bool run = true;
    if (older_than_current(ctx.version)) {
      migration_log().notice("Starting update to schema version {}", MySQLConnection::schema_version);
      // Marks the start before any step runs. The step "close version row" later sets updateEnded
      // on the row with this version.
      session.execute("INSERT INTO `KELM_SCHEMA` (`version`, `updateStarted`) VALUES (:version, UTC_TIMESTAMP())",
                      {{"version", MySQLConnection::schema_version}});
    } else if (force) {
      migration_log().info("Database schema is up-to-date but update is forced");
    } else {
      migration_log().info("Database schema is up-to-date");
      // A current schema skips the steps, but the tables above have been created and the caller's
      // information is still refreshed below.
      run = false;
    }
    if (run) {
      for (const auto& step : migration_steps()) {
        migration_log().debug("Migration step: {}", step.label);
        step.fn(ctx);
      }
    }
    // The session is closed before its connection is disconnected.
    scope.close();
  }
  own->disconnect();
  // The caller's connection still holds the tables as they were before the update.
  mysql.read_tables();
}

}  // namespace vozarerid::backend::mysql
