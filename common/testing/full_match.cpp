/*
 * Compiles the pattern anew on each call and matches it once, with unique_ptr freeing the PCRE2
 * objects on return and on throw.
 */
#include "common/testing/full_match.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelm::testing {

bool full_match(std::string_view text, std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Both anchors are needed: a+ matches "aa", but neither "aab" nor "baa", which a plain search
  // would accept.
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_ANCHORED | PCRE2_ENDANCHORED,
                    &error_code, &error_offset, nullptr),
      &pcre2_code_free);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw std::invalid_argument("Pattern " + std::string(pattern) + " does not compile at offset " +
                                std::to_string(error_offset) + ": " + reinterpret_cast<const char*>(message));
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  // Negative results cover both no match and match errors such as an exceeded limit, so each gives
  // false.
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr) >= 0;
}

}  // namespace kelm::testing
