#pragma once
// The database a restore fills beside the live one before it moves the filled tables in place of
// the live ones: the configured name with "_restore" appended. Setup grants the daemon's account
// its rights on both names.

#include <string>
#include <string_view>

namespace vozarerid::backend::mysql {

inline std::string restore_database_name(std::string_view database) { return std::string(database) + "_restore"; }

}  // namespace vozarerid::backend::mysql
