#pragma once
// Bringing any database of the system, from an empty one to one made by much older releases, to
// the current schema. Every step tests the database before it changes it, or re-applies a
// definition that is already right, so the whole list may run again after a failure: schema
// statements take effect at once, whatever happens to the session afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::mysql {

struct MigrationContext {
  MySQLConnection& mysql;
  Session& session;
  std::string database;
  // The table map as it was before the first step; the steps decide on it and never refresh it.
  std::shared_ptr<const TableMap> tables;
  // The finished schema version found before the update.
  std::optional<int> version;

  const TableInfo* table(std::string_view name) const;
  const ColumnInfo* column(std::string_view table, std::string_view column) const;
};

struct MigrationStep {
  std::string_view label;
  std::function<void(MigrationContext&)> fn;
};

// The steps after the version check, in the order they run.
const std::vector<MigrationStep>& migration_steps();

// Creates missing tables and the hardware tables of `hardware_tables` (the database form of the
// hardware-audit configuration, see create_audit_hardware_tables), widens the USER columns, and
// runs the steps when the schema version is older than `MySQLConnection::schema_version` or
// `force` is given. Runs on a connection of its own; `mysql`'s table map is read again at the end.
// Raises the error of a failing step.
void update_database(MySQLConnection& mysql, const kelm::types::Map& hardware_tables, bool force = false);

}  // namespace vozarerid::backend::mysql
