// A session rebuilt from an arbitrary MessagePack map (the serialized session that travels with
// bus messages): it is either refused with a ValueError or TypeError or rebuilt, and its own serialized form
// then rebuilds to the same form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/utils/msgpack.hpp"
#include "server/session/kelm_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vozarerid::session::KELMSession;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelm::types::Map stored;
  try {
    const kelm::types::Value value = kelm::utils::msgpack_decode(bytes);
    if (!value.is_map()) return 0;
    const auto session = KELMSession::from_serialized(value.as_map());
    stored = KELMSession::from_serialized(session->serialize())->serialize();
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  } catch (const kelm::exceptions::TypeError&) {
    return 0;
  }
  if (KELMSession::from_serialized(stored)->serialize() != stored) __builtin_trap();
  return 0;
}
