#pragma once
// Host keys of clients and depot servers.

#include <string>

namespace kelm::utils {

// 32 lower-case hexadecimal digits made from 16 bytes of the cryptographic random source.
// Throws std::runtime_error when the source fails.
std::string generate_kelm_host_key();

}  // namespace kelm::utils
