// The credentials of a request: an Authorization header value (the input's first line) and a
// Cookie header (the rest). Either yields credentials and a session id or is refused with the
// errors the session middleware answers: 401 for a missing or unknown scheme, an authentication
// error (a counted failed login) for Basic credentials that cannot be read. Basic credentials
// split back into the decoded text, and their user name either gives a host lookup or is refused
// as a failed login, never with another error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/utils/base64.hpp"
#include "server/auth/authenticator.hpp"
#include "server/auth/session_middleware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string authorization(input.substr(0, newline));
  const std::string cookie(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  vozarerid::application::Headers headers{{"Authorization", authorization}, {"Cookie", cookie}};
  try {
    const auto credentials = vozarerid::auth::get_header_auth(headers);
    if (const auto* basic = std::get_if<vozarerid::auth::BasicAuth>(&credentials)) {
      const auto decoded = kelm::utils::base64_decode(std::string_view(authorization).substr(6));
      if (!decoded || *decoded != basic->username + ":" + basic->password) std::abort();
      try {
        const auto lookup = vozarerid::auth::host_lookup(basic->username, basic->password, false);
        if (lookup.attribute != "id" && lookup.attribute != "hardwareAddress" && lookup.attribute != "systemUUID") {
          std::abort();
        }
      } catch (const kelm::exceptions::KelmServiceAuthenticationError&) {
      }
    }
  } catch (const kelm::exceptions::KelmServiceAuthenticationError&) {
  } catch (const kelm::exceptions::HttpError& error) {
    if (error.status_code() != 401) std::abort();
  }
  if (const auto id = vozarerid::auth::get_session_id_from_headers(headers)) {
    if (id->find(';') != std::string::npos) std::abort();
  }
  return 0;
}
