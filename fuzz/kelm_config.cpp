// The global configuration file from outside, read as the first access of a process reads it:
// upgraded first (an older file normalised into TOML, a missing identity or service address
// filled from the older files), then merged into the defaults. Every outcome is values or the
// reader's value error, and the values written back read again to the same values.
//
// Input: the text of "/etc/kelm/kelm.conf"; after a NUL byte, that of the older "global.conf".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/config/kelm_config.hpp"
#include "common/config/paths.hpp"
#include "common/exceptions/errors.hpp"
#include "common/utils/fixed_paths.hpp"

namespace fs = std::filesystem;
using kelm::config::KelmConfig;
using kelm::types::Map;

namespace {

// A private system root for the whole run, so that the machine's own files are never read.
const fs::path& root() {
  static const fs::path path = [] {
    // In memory when the machine has it: every write of the file is flushed to its disk.
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string dir = (base / "fuzz-kelm-config-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::path(kelm::utils::fixed_path_root()), ignored);
    });
    kelm::utils::set_fixed_path_root(dir);
    // The identity the upgrade falls back to without "global.conf": no name lookup of this host.
    ::setenv("KELM_HOST_ID", "fuzz.kelm.local", 1);
    fs::create_directories(kelm::utils::fixed_path("/etc/kelm"));
    return fs::path(dir);
  }();
  return path;
}

void write(std::string_view fixed, std::string_view text) {
  std::ofstream(kelm::utils::fixed_path(fixed), std::ios::binary | std::ios::trunc) << text;
}

Map all_values(KelmConfig& config) {
  Map out;
  for (const auto& [category, keys] : kelm::config::default_kelm_config()) {
    out.insert_or_assign(category, config.get(category));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)root();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  write(kelm::config::paths::kKelmConfFile, input.substr(0, nul));
  if (nul == std::string_view::npos) {
    fs::remove(kelm::utils::fixed_path(kelm::config::paths::kGlobalConfFile));
  } else {
    write(kelm::config::paths::kGlobalConfFile, input.substr(nul + 1));
  }

  Map values;
  try {
    KelmConfig config;
    config.read_config_file();
    values = all_values(config);
    config.write_config_file();
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  KelmConfig again(/*upgrade_config=*/false);
  if (all_values(again) != values) std::abort();
  return 0;
}
