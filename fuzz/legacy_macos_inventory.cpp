// The macOS layer's readers of system_profiler, sysctl and ioreg output on arbitrary text, and the
// mapping of their trees onto a fixed configuration. The readers never fail; the mapping fails
// only with a value error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/macos/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace macos = kelm::legacy::system::macos;
  static const kelm::types::List kConfig = kelm::config::parse_literal_at(R"j([
      {"Class": {"Kelm": "A", "OSX": "[profiler]Hardware//Hardware Overview|Memory:Type.startswith('D')"},
       "Values": [{"Kelm": "a", "OSX": "Model Name.lower()||Serial Number (system)"}]},
      {"Class": {"Kelm": "B", "OSX": "[sysctl]hw"}, "Values": [{"Kelm": "b", "OSX": "ncpu.int()"}]},
      {"Class": {"Kelm": "C", "OSX": "[ioreg]Root//AppleACPIPlatformExpert"}, "Values": [{"Kelm": "c", "OSX": "name"}]}])j",
                                                                          0, "fuzz")
                                               .as_list();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (const auto line : kelm::utils::split_lines(text)) lines.emplace_back(line);
  const auto profiler = macos::parse_profiler_output(lines);
  const auto sysctl = macos::parse_sysctl_output(lines);
  const auto ioreg = macos::parse_ioreg_output(lines);
  try {
    macos::inventory_from_trees(kConfig, profiler, sysctl, ioreg);
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
