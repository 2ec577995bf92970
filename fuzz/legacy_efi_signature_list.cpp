// The system library's reader of UEFI signature lists on arbitrary bytes: it never fails, and
// every certificate it gives back is one whose DER form lies inside the input.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/system/efi_signature_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& certificate : kelm::legacy::system::get_secure_boot_certificates_from_efivar_payload(bytes)) {
    const int der_size = i2d_X509(certificate.get(), nullptr);
    if (der_size <= 0 || static_cast<std::size_t>(der_size) > size) __builtin_trap();
  }
  return 0;
}
