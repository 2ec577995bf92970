// The INF reader on arbitrary bytes: every input is either refused with an error of the reader's
// own kinds (runtime, value and not-implemented errors) or parsed into devices that device
// selection and the registry export can walk. Anything else (a crash, a sanitizer report, another
// exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "inffile/inf_file.hpp"
#include "inffile/registry_export.hpp"

using kelm::inffile::INFFile;
using kelm::inffile::INFTargetOSVersion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // An existing path that reads as empty: the bytes come from the fuzzer, the hash from the path.
  INFFile file("/dev/null", "fuzz.inf");
  try {
    file.parse_bytes(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (!file.parsed() || !file.version()) __builtin_trap();
  for (const auto& device : file.devices()) {
    if (file.section(device.configuration) == nullptr) __builtin_trap();
  }
  for (const char* text : {"NTamd64.10.0...22000", "NTx86.6.1", "NTarm64.10.0.1"}) {
    const auto target = INFTargetOSVersion::from_string(text);
    std::set<std::string> keys;
    for (const auto& device : file.get_devices(target)) {
      // One device per hardware id.
      if (!keys.insert(device.hardware_id ? device.hardware_id->to_string() : std::string()).second) __builtin_trap();
    }
    try {
      kelm::inffile::get_services_reg(file, target);
      kelm::inffile::get_driver_database_reg(file, target);
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
