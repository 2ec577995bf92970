#pragma once
// The reader of UEFI signature lists (EFI_SIGNATURE_LIST), as the signature-database variable
// "db" holds them back to back, shared by the Linux and Windows layers.

#include <string_view>
#include <vector>

#include "common/ssl/certificates.hpp"

namespace kelm::legacy::system {

// The GUID of lists whose entries carry DER-encoded X.509 certificates.
inline constexpr std::string_view EFI_CERT_X509_GUID = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072";

// The X.509 certificates of the signature lists in `data` (a variable's data without its
// attribute word), in the order of the data. Lists of other types are skipped, a list whose size
// is impossible ends the reading, and entries that are no certificate are logged and skipped:
// the reader never fails on its input.
std::vector<ssl::Certificate> get_secure_boot_certificates_from_efivar_payload(std::string_view data);

}  // namespace kelm::legacy::system
