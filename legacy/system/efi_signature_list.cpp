/*
 * Walks a buffer of back-to-back EFI signature lists and collects the certificates of the X.509
 * ones. Each step reads a 28-byte list header and checks the list size against the bytes left
 * before it reads entries or moves to the next list. An impossible list size ends the walk with
 * the certificates found so far, while an unreadable entry costs only that entry.
 */
#include "legacy/system/efi_signature_list.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

// Type GUID, list size, header size and signature size.
constexpr std::size_t kListHeaderSize = 28;
constexpr std::size_t kOwnerGuidSize = 16;

// Builds the value from the highest byte down, so the bytes 10 02 00 00 give 0x210 whatever the
// host's byte order. The caller must ensure that four bytes exist at the offset.
std::uint32_t read_le32(std::string_view data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  return value;
}

// A GUID in the UEFI byte order (first three fields little-endian) as lower-case text.
std::string guid_text(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     byte(3), byte(2), byte(1), byte(0), byte(5), byte(4), byte(7), byte(6), byte(8), byte(9),
                     byte(10), byte(11), byte(12), byte(13), byte(14), byte(15));
}

}  // namespace

std::vector<ssl::Certificate> get_secure_boot_certificates_from_efivar_payload(std::string_view data) {
  auto& log = util::general_logger();
  log.debug("Parsing EFI variable payload of size {} bytes", data.size());
  std::vector<ssl::Certificate> certificates;
  std::size_t position = 0;
  while (position < data.size()) {
    if (data.size() - position < kListHeaderSize) {
      log.debug("Reached end of data while looking for EFI_SIGNATURE_LIST header");
      break;
    }
    const std::string type = guid_text(data.substr(position, 16));
    const std::size_t list_size = read_le32(data, position + 16);
    const std::size_t header_size = read_le32(data, position + 20);
    const std::size_t signature_size = read_le32(data, position + 24);
    // Comparing with the bytes left avoids a sum that could overflow. A size below 28 would make
    // the walk stall or land inside this same header.
    if (list_size < kListHeaderSize || list_size > data.size() - position) {
      log.warning("Invalid EFI_SIGNATURE_LIST size {} at offset {}", list_size, position);
      break;
    }
    const std::size_t list_end = position + list_size;
    // A zero size would keep the entry loop from advancing, so the list is passed over.
    if (signature_size == 0) {
      log.warning("Invalid EFI_SIGNATURE_LIST signature size {} at offset {}", signature_size, position);
    } else if (type != EFI_CERT_X509_GUID) {
      log.debug("Skipping unsupported EFI signature type {} at offset {}", type, position);
    } else if (header_size <= list_size - kListHeaderSize) {
      // Entries too short for their owner GUID hold no certificate; they are read as empty ones.
      for (std::size_t entry = position + kListHeaderSize + header_size; signature_size <= list_end - entry;
           entry += signature_size) {
        log.debug("Parsing secure boot certificate at offset {}", entry);
        try {
          // A signature size of 10 skips 10 bytes and leaves length 0, where a fixed skip of 16
          // would wrap.
          const std::size_t skip = std::min(kOwnerGuidSize, signature_size);
          certificates.push_back(ssl::certificate_from_der(data.substr(entry + skip, signature_size - skip)));
        } catch (const std::exception& failure) {
          log.warning("Failed to parse secure boot certificate: {}", failure.what());
        }
      }
    }
    // Also steps over trailing bytes too short for another entry.
    position = list_end;
  }
  log.debug("Parsed {} secure boot certificates", certificates.size());
  return certificates;
}

}  // namespace kelm::legacy::system
