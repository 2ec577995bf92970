// Object filters as they arrive in JSON-RPC calls, turned into the SELECT of a host query under a
// "self" entry and an attribute-restricted entry: the filter is refused with its value or
// permission error, or gives a statement in which no value stands as text (every value is bound).
// The reads' cached statements, kept across inputs, give the same statement and parameters as
// the ones built anew, or the same error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"
#include "server/backend/mysql/queries.hpp"

namespace {

using namespace vozarerid::backend;

const std::shared_ptr<const mysql::TableMap>& tables() {
  static const auto map = std::make_shared<const mysql::TableMap>([] {
    mysql::TableInfo host;
    host.name = "HOST";
    for (const char* name : {"hostId", "type", "description", "hardwareAddress", "ipAddress", "kelmHostKey", "created"}) {
      mysql::ColumnInfo column;
      column.field = name;
      host.columns.push_back(column);
    }
    mysql::TableMap m;
    m.emplace("HOST", std::move(host));
    return m;
  }());
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kelm::types::Value filter;
  try {
    filter = kelm::types::json_decode(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!filter.is_map()) return 0;
  const auto pattern = std::make_shared<const kelm::types::Pattern>(".*");
  mysql::query::SelectOptions options;
  options.ace = {acl::RPCACE{pattern, acl::AceType::self, "client.test.local"},
                 acl::RPCACE{pattern, acl::AceType::kelm_client, std::nullopt, {"id", "type", "description"}}};
  options.filter = &filter.as_map();
  const auto& host = kelm::objects::get_object_type("Host");
  std::string error;
  try {
    const auto query = mysql::query::select_query(*tables(), "HOST", host, mysql::query::ReturnType::object, options);
    if (query.sql.find('\'') != std::string::npos || query.sql.find('"') != std::string::npos) __builtin_trap();
    for (int round = 0; round < 2; ++round) {
      const auto cached = mysql::query::cached_select(tables(), "HOST", host, mysql::query::ReturnType::object, options);
      if (cached.sql != query.sql || cached.params != query.params) __builtin_trap();
    }
    return 0;
  } catch (const kelm::exceptions::ValueError& failure) {
    error = failure.what();
  } catch (const kelm::exceptions::KelmServicePermissionError& failure) {
    error = failure.what();
  }
  try {
    (void)mysql::query::cached_select(tables(), "HOST", host, mysql::query::ReturnType::object, options);
  } catch (const std::exception& failure) {
    if (failure.what() == error) return 0;
  }
  __builtin_trap();
}
