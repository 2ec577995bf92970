// The daemon configuration file's text from outside: reading any text gives its option values,
// which the option parser either takes or refuses with its usage error. Rewriting the text with
// those values, or with one more key, reads back to exactly the values written, and a second
// rewrite changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/config/arg_parser.hpp"
#include "server/config/config_file.hpp"
#include "server/config/options.hpp"

using kelm::types::Map;
using kelm::types::Value;
using namespace vozarerid::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const OptionTable table = build_option_table();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Map values = config_file_values(text);
  const std::string rewritten = rewrite_config_text(text, values);
  if (config_file_values(rewritten) != values) std::abort();
  if (rewrite_config_text(rewritten, values) != rewritten) std::abort();

  Map more = values;
  more.insert_or_assign("log-level", Value("7"));
  if (config_file_values(rewrite_config_text(text, more)) != more) std::abort();

  ParseInput input;
  input.file_entries = config_file_entries(text);
  input.reject_unknown_file_keys = false;
  try {
    (void)parse_options(table, input);
  } catch (const UsageError&) {
  }
  return 0;
}
