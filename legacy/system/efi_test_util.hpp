#pragma once
// For tests of the UEFI signature-list reader: certificates made by `openssl req -x509` and the
// signature lists that efitools' `cert-to-efi-sig-list` makes of them, plus hand-made lists.

#include <stdlib.h>

#include <cstdint>
#include <string>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::legacy::system::testing {

using kelm::testing::TempDir;
using kelm::testing::read_file;

// True when efitools' list maker is installed.
inline bool have_efitools() {
  return kelm::system::find_program("cert-to-efi-sig-list", ::getenv("PATH") ? ::getenv("PATH") : "").has_value();
}

struct EfiCertificate {
  std::string pem;
  // One EFI_SIGNATURE_LIST holding the certificate.
  std::string signature_list;
};

// A self-signed certificate with the subject (openssl's "/CN=.../O=..." form) and its list.
inline EfiCertificate make_efi_certificate(const TempDir& dir, const std::string& name, const std::string& subject) {
  const std::string base = dir / name;
  kelm::system::execute({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", base + ".key", "-out", base + ".pem", "-days", "30", "-subj", subject});
  kelm::system::execute({"cert-to-efi-sig-list", "-g", "11111111-2222-3333-4444-555555555555", base + ".pem", base + ".esl"});
  return {read_file(base + ".pem"), read_file(base + ".esl")};
}

// A signature list of the type (16 bytes in UEFI order) with a header of `header_size` zero
// bytes and the entries, each of `signature_size` bytes.
inline std::string make_signature_list(const std::string& type, std::uint32_t header_size, std::uint32_t signature_size,
                                       const std::string& entries) {
  auto le32 = [](std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
  };
  const auto size = static_cast<std::uint32_t>(28 + header_size + entries.size());
  return type + le32(size) + le32(header_size) + le32(signature_size) + std::string(header_size, '\0') + entries;
}

// EFI_CERT_X509_GUID and EFI_CERT_SHA256_GUID in UEFI byte order.
inline const std::string kX509Type("\xa1\x59\xc0\xa5\xe4\x94\xa7\x4a\x87\xb5\xab\x15\x5c\x2b\xf0\x72", 16);
inline const std::string kSha256Type("\x26\x16\xc4\xc1\x4c\x50\x92\x40\xac\xa9\x41\xf9\x36\x93\x43\x28", 16);

}  // namespace kelm::legacy::system::testing
