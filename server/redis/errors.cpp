/*
 * Picks the exception class from the prefix of an error reply; unmatched texts become a plain
 * ResponseError, and the message stays complete.
 */
#include "server/redis/errors.hpp"

#include <string_view>

namespace vozarerid::redis {

void throw_response_error(const std::string& text) {
  const std::string_view t(text);
  if (t.starts_with("LOADING")) throw BusyLoadingError(text);
  if (t.starts_with("NOSCRIPT")) throw NoScriptError(text);
  if (t.starts_with("NOAUTH") || t.starts_with("WRONGPASS")) throw AuthenticationError(text);
  throw ResponseError(text);
}

}  // namespace vozarerid::redis
