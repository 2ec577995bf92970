#pragma once
// Message, process and file ids: random UUIDs of version 4 in their canonical lower-case text.

#include <string>
#include <string_view>

namespace kelm::utils {

// A new id from the cryptographic random source (ids of session channels are access tokens).
// Throws std::runtime_error when the source fails.
std::string new_uuid4();

// True only for the canonical form: 8-4-4-4-12 lower-case hex digits, version digit 4, variant
// digit 8, 9, a or b.
bool is_uuid4(std::string_view text);

}  // namespace kelm::utils
