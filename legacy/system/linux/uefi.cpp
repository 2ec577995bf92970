/*
 * Answers questions about the firmware from the files under which Linux exposes EFI variables. The
 * mode check only looks for a directory. The two Secure Boot queries find a variable by the prefix
 * of its file name, read the file, step over the attribute word and then judge or parse the rest.
 * Nothing is cached between calls.
 */
#include "legacy/system/linux/uefi.hpp"

#include <algorithm>
#include <filesystem>

#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "legacy/system/efi_signature_list.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::linux_layer {
namespace {

using util::general_logger;

// Each variable's file begins with its 4-byte attribute word.
constexpr std::size_t kAttributeSize = 4;

// The paths of the variables whose file names begin with `prefix`, in name order.
std::vector<std::string> efi_variables(std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty range instead of an
  // exception, so machines without EFI variables get an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(utils::fixed_path("/sys/firmware/efi/efivars"), error)) {
    // The callers' prefixes end in a dash, which keeps "dbx-..." out of a search for "db-".
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes the callers' front() repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

bool inUEFIMode(const System&) {
  general_logger().debug("Checking if system is running in UEFI mode");
  std::error_code error;
  return std::filesystem::exists(utils::fixed_path("/sys/firmware/efi"), error);
}

bool getUEFISecureBootEnabled(const System&) {
  general_logger().debug("Checking if UEFI Secure Boot is enabled");
  const auto variables = efi_variables("SecureBoot-");
  if (variables.empty()) {
    general_logger().debug("SecureBoot variable not found, assuming UEFI Secure Boot is not enabled");
    return false;
  }
  general_logger().debug("SecureBoot variable found, reading value");
  const std::string data = kelm::system::read_text_file(variables.front());
  // Four bytes would be attributes alone; the value read below is the fifth byte.
  if (data.size() <= kAttributeSize) {
    throw kelm::system::SystemError("SecureBoot variable '" + variables.front() + "' holds no value");
  }
  const auto value = static_cast<unsigned char>(data[kAttributeSize]);
  general_logger().debug("SecureBoot variable value: {}", static_cast<unsigned>(value));
  return value == 1;
}

std::vector<ssl::Certificate> getUEFISecureBootCertificates(const System&) {
  general_logger().debug("Retrieving UEFI Secure Boot certificates");
  const auto variables = efi_variables("db-");
  general_logger().debug("Found {} db variables", variables.size());
  if (variables.empty()) return {};
  general_logger().debug("Reading db variable to extract certificates");
  const std::string data = kelm::system::read_text_file(variables.front());
  // substr throws when its start lies past the end, so the offset is capped: a 2-byte file yields
  // an empty payload.
  return get_secure_boot_certificates_from_efivar_payload(
      std::string_view(data).substr(std::min(kAttributeSize, data.size())));
}

}  // namespace kelm::legacy::system::linux_layer
