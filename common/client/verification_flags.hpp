#pragma once
// How a service client verifies the server's certificate.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::client {

enum class ServiceVerificationFlag { strict_check, jov_kelm_ca, accept_all, kelm_ca, replace_expired_ca };

std::string_view to_string(ServiceVerificationFlag flag);
// ValueError "Invalid verification mode <value>" for a text that names no flag.
ServiceVerificationFlag verification_flag_from_string(std::string_view text);

// The flags in force for the given texts: strict_check alone when it is among them; kelm_ca
// appended when jov_kelm_ca was given; strict_check for an empty list.
std::vector<ServiceVerificationFlag> normalize_verification_flags(const std::vector<std::string>& values);

}  // namespace kelm::client
