/*
 * Writes option values as indented JSON with sorted keys and logs the result. write_indented walks
 * lists and maps recursively and appends to one shared string, leaving scalar values to
 * json_encode. log_config passes the configuration's items through config_json, so the log shows
 * exactly that text.
 */
#include "server/utils/log_config.hpp"

#include <algorithm>
#include <vector>

#include "common/types/json.hpp"
#include "common/logging/logger.hpp"

namespace vozarerid::utils {
namespace {

using kelm::types::Kind;
using kelm::types::Value;

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the line on which the value starts: its elements go one level deeper,
// and the closing bracket returns to `depth`. For {"a": [1]} the key is indented by 2 spaces, the
// 1 by 4 and the "]" by 2.
void write_indented(const Value& value, std::string& out, int depth) {
  if (value.kind() == Kind::List) {
    const auto& list = value.as_list();
    // Without this case an empty list would be spread over two lines; the same holds for maps
    // below.
    if (list.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      newline(out, depth + 1);
      write_indented(list[i], out, depth + 1);
    }
    newline(out, depth);
    out += ']';
  } else if (value.kind() == Kind::Map) {
    const auto& map = value.as_map();
    if (map.empty()) {
      out += "{}";
      return;
    }
    // Sorting pointers leaves the map untouched and copies no values. They stay valid because the
    // map is not changed during the walk.
    std::vector<const kelm::types::Map::Entry*> entries;
    for (const auto& entry : map) entries.push_back(&entry);
    // Byte order of UTF-8 texts is code point order.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      newline(out, depth + 1);
      kelm::types::write_json_string(entries[i]->first, out);
      out += ": ";
      write_indented(entries[i]->second, out, depth + 1);
    }
    newline(out, depth);
    out += '}';
  } else {
    kelm::types::json_encode(value, out);
  }
}

}  // namespace

std::string config_json(const kelm::types::Map& items) {
  std::string out;
  write_indented(Value(items), out, 0);
  return out;
}

void log_config(const config::Config& config, int level) {
  kelm::logging::get_logger("vozarerid").log(level, "Config: {}", config_json(config.items()));
}

}  // namespace vozarerid::utils
