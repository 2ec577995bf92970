// The ACME authority's answers (directory, order, authorisation with its challenges, problem
// documents, account keys as JSON Web Keys): any text is read or refused with an exception.

#include <cstdint>
#include <exception>
#include <string>

#include "common/types/json.hpp"
#include "server/letsencrypt/acme.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace le = vozarerid::letsencrypt;
  try {
    (void)le::parse_directory(text);
  } catch (const std::exception&) {
  }
  try {
    (void)le::parse_order(text);
  } catch (const std::exception&) {
  }
  try {
    (void)le::parse_authorization(text);
  } catch (const std::exception&) {
  }
  (void)le::problem_text(text);
  try {
    const auto value = kelm::types::json_decode(text);
    if (value.is_map()) (void)le::rsa_from_jwk(value.as_map());
  } catch (const std::exception&) {
  }
  try {
    (void)le::base64url_decode(text);
  } catch (const std::exception&) {
  }
  return 0;
}
