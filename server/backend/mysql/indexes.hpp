#pragma once
// Making sure that one index, primary key, unique key or foreign key exists in exactly the wanted
// form, so that the schema migration can run again and again without changing what is right. The
// operations read the keys the server reports, drop what is in the way, optionally run a clean-up
// that removes rows the new key would refuse, and create the key. They work in the caller's
// session on the database the caller names; schema and table names are compared exactly.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/mysql/session.hpp"

namespace vozarerid::backend::mysql {

// Index name ("PRIMARY" for the primary key) to its columns in index order.
using IndexMap = std::map<std::string, std::vector<std::string>>;

// Removes the rows a new key would refuse; called with the caller's session.
using CleanupFunction = std::function<void(Session& session)>;

// One of "RESTRICT", "CASCADE", "NO ACTION", "SET NULL".
using UpdateRules = std::string;
bool is_update_rule(std::string_view rule);

struct KelmForeignKey {
  // Throws kelm::exceptions::ValueError "update_rule is not a valid update rule." or
  // "delete_rule is not a valid delete rule."; table names are upper-cased.
  KelmForeignKey(std::string table, std::string ref_table, std::vector<std::string> f_keys = {},
                 std::vector<std::string> ref_keys = {}, UpdateRules update_rule = "CASCADE",
                 UpdateRules delete_rule = "CASCADE", std::optional<std::string> name = std::nullopt);

  std::string table;
  std::string ref_table;
  std::optional<std::string> name;
  std::vector<std::string> f_keys;
  // Empty: the same names as f_keys.
  std::vector<std::string> ref_keys;
  UpdateRules update_rule;
  UpdateRules delete_rule;
};

IndexMap get_indexes(Session& session, std::string_view database, std::string_view table);

// The table gets the index `index` ("PRIMARY": the primary key; with `unique` a unique key) on
// exactly `columns` in this order. Any index with these columns in
// this order satisfies the wish, whatever its name (for the primary key only the primary key does);
// indexes with these columns in another order, and an index of this name on other columns, are
// dropped first.
void create_index(Session& session, std::string_view database, std::string_view table, std::string_view index,
                  const std::vector<std::string>& columns, bool unique = false,
                  const CleanupFunction& cleanup_function = {});

// Drops the index named `index` and every index whose column set equals `index_fields`.
void remove_index(Session& session, std::string_view database, std::string_view table,
                  std::optional<std::string> index = std::nullopt,
                  std::optional<std::vector<std::string>> index_fields = std::nullopt);

std::vector<KelmForeignKey> get_foreign_keys(Session& session, std::string_view database, std::string_view table);

// The table gets the foreign key: the current key to the same table is kept when its columns (as a
// set) and rules match, else dropped, and the wanted key is created after the clean-up.
void create_foreign_key(Session& session, std::string_view database, const KelmForeignKey& foreign_key,
                        const CleanupFunction& cleanup_function = {});

// Drops the key by its constraint name.
void remove_foreign_key(Session& session, const KelmForeignKey& foreign_key);

}  // namespace vozarerid::backend::mysql
