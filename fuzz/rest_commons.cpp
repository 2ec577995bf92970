// The paging parameters of a REST request: the input's first line as the query string, the rest
// as the JSON body. Each yields parameters or RequestValidationError; a sort column outside the
// allowed ones never reaches the query, and the query never grows more than the quoted columns.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/rest/paging.hpp"
#include "server/rest/rest.hpp"

namespace {

void check(const vozarerid::rest::Commons& commons) {
  try {
    const std::string sql = vozarerid::rest::order_by("SELECT 1", commons, {"name", "id"});
    if (sql != "SELECT 1" && !sql.starts_with("SELECT 1 ORDER BY `")) std::abort();
    if (sql.find(';') != std::string::npos) std::abort();
    vozarerid::rest::pagination(sql, commons);
  } catch (const vozarerid::rest::RequestValidationError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  try {
    check(vozarerid::rest::common_query_parameters(input.substr(0, newline)));
  } catch (const vozarerid::rest::RequestValidationError&) {
  }
  if (newline != std::string_view::npos) {
    try {
      check(vozarerid::rest::common_parameters(input.substr(newline + 1)));
    } catch (const vozarerid::rest::RequestValidationError&) {
    }
  }
  return 0;
}
