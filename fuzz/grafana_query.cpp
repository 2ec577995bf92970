// The JSON data source's query bodies on arbitrary bytes: decoded with the body codec and checked
// as a query request, which fails with a validation error or gives whole-second times.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/utils/body_codec.hpp"
#include "server/grafana/data_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto query = vozarerid::grafana::parse_grafana_query(kelm::utils::decode_body(text, "json"));
    if (query.from % 1000 != 0 || query.to % 1000 != 0 || query.interval_ms <= 0) __builtin_trap();
  } catch (const kelm::exceptions::ValueError&) {
  }
  try {
    (void)vozarerid::grafana::grafana_time_ms(text);
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
