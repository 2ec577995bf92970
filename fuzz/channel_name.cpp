// Channel names written by bus peers: any text is either a channel of one of the known kinds,
// given back normalised, or refused with a value error. A normalised name checks to itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/messagebus/identities.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view channel(reinterpret_cast<const char*>(data), size);
  try {
    const std::string normalised = vozarerid::messagebus::check_channel_name(channel);
    if (vozarerid::messagebus::check_channel_name(normalised) != normalised) std::abort();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
