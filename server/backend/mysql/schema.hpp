#pragma once
// The tables of the management database and the operations that create, drop, version and print
// it. Every operation blocks until done, raises the database error when it fails and may be run
// again; schema statements take effect at once (the server commits each of them).

#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::mysql {

// The 25 base tables, each "CREATE TABLE IF NOT EXISTS ... ENGINE=InnoDB DEFAULT CHARSET=utf8;".
extern const std::string_view CREATE_TABLES_SQL;

// Runs CREATE_TABLES_SQL statement by statement in `session`.
void create_tables(Session& session);

// "CREATE DATABASE IF NOT EXISTS" for the configured database, in a session of `mysql` (which may
// be connected without a database).
void create_database(MySQLConnection& mysql);

// Ends every other server connection whose current database is the configured one, then drops
// the database. Connections that vanish meanwhile are passed over; the own one is never killed.
void drop_database(MySQLConnection& mysql);

// The version of the last finished schema update; rows of updates that never finished are deleted
// first. Never raises: a failure is logged as a warning and gives nothing.
std::optional<int> read_schema_version(Session& session);

// Name prefixes of the two tables of each hardware class.
inline constexpr std::string_view kHardwareDevicePrefix = "HARDWARE_DEVICE_";
inline constexpr std::string_view kHardwareConfigPrefix = "HARDWARE_CONFIG_";

// Creates the missing HARDWARE_DEVICE_<CLASS> and HARDWARE_CONFIG_<CLASS> tables of the hardware
// classes in `hardware_tables` and redefines the configured columns of existing ones; `tables` is
// the table map the decisions are made on. `hardware_tables` is the database form of the
// hardware-audit configuration (class name -> value name -> {"Type", "Scope"}), which the caller
// reads (server/backend/hwaudit/hwaudit.hpp); names and types in it must have been checked there.
// Commits the session at the end.
void create_audit_hardware_tables(Session& session, const TableMap& tables, const kelm::types::Map& hardware_tables);

// Widens USER.otpSecret and USER.encryptedPassword to varchar(255) where they are narrower: the
// encrypted forms stored there exceed the widths of the creation text.
void widen_user_columns(Session& session);

// The schema of the live database in the form of the creation text: tables sorted, with
// LICENSE_ON_CLIENT and AUDIT_SOFTWARE_TO_LICENSE_POOL last, hardware tables only when asked.
std::string read_database_schema(MySQLConnection& mysql, bool with_audit_hardware = false);

}  // namespace vozarerid::backend::mysql
