/*
 * Moves Redis keys to a new node name by comparing whole labels with a fixed table of layouts. A
 * key is cut at its colons, checked against the layouts in turn and joined again with one label
 * replaced. That part is plain text work; only rename_node_keys talks to Redis, scanning below the
 * configured prefix.
 */
#include "server/backend/objects/hosts/node_key_rename.hpp"

#include <array>
#include <vector>

#include "common/logging/logger.hpp"
#include "server/redis/client.hpp"
#include "server/redis/operations.hpp"

namespace vozarerid::backend::rpc {

namespace {

// "*" stands for any one label.
struct NodeKeyLayout {
  std::array<std::string_view, 3> lead;
  // Slots of `lead` from this index on are left empty and not compared.
  std::size_t lead_size;
  // Labels of the whole key at least (the node label's position is `lead_size`).
  std::size_t min_labels;
  // Exactly `min_labels` labels.
  bool exact;
};

// `min_labels` must exceed `lead_size` in each row, because the match reads the label at
// `lead_size`. No two leads fit the same key, so the order of the rows does not matter.
constexpr NodeKeyLayout kNodeKeyLayouts[] = {
    {{"log"}, 1, 2, true},
    {{"state", "workers"}, 2, 4, false},
    {{"stats", "memory", "summary"}, 3, 4, true},
    {{"stats", "node", "*"}, 3, 4, false},
    {{"stats", "worker", "*"}, 3, 5, false},
    {{"messagebus", "channels", "service_node"}, 3, 4, false},
    {{"messagebus", "channels", "service_worker"}, 3, 5, false},
};

// The views point into `key`, which must outlive them. Empty labels are kept: "a::b" gives "a", ""
// and "b".
std::vector<std::string_view> labels_of(std::string_view key) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = key.find(':', start);
    labels.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return labels;
}

bool layout_matches(const NodeKeyLayout& layout, const std::vector<std::string_view>& labels,
                    std::string_view old_node) {
  // Has to come first, as it keeps the indexing below in range.
  if (labels.size() < layout.min_labels || (layout.exact && labels.size() != layout.min_labels)) return false;
  for (std::size_t i = 0; i < layout.lead_size; ++i) {
    if (layout.lead[i] != "*" && layout.lead[i] != labels[i]) return false;
  }
  return labels[layout.lead_size] == old_node;
}

}  // namespace

std::optional<std::string> renamed_node_key(std::string_view key, std::string_view old_node,
                                            std::string_view new_node) {
  const std::vector<std::string_view> labels = labels_of(key);
  for (const NodeKeyLayout& layout : kNodeKeyLayouts) {
    if (!layout_matches(layout, labels, old_node)) continue;
    std::string renamed;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) renamed += ':';
      // Chosen by position, not by text: renaming "n1" to "n2" turns "stats:node:n1:n1" into
      // "stats:node:n1:n2".
      renamed += i == layout.lead_size ? new_node : labels[i];
    }
    return renamed;
  }
  return std::nullopt;
}

void rename_node_keys(const redis::RedisAccess& redis, std::string_view old_node, std::string_view new_node) {
  const std::string prefix = redis.settings()->prefix + ":";
  redis::RedisClient client = redis.client();
  // Escaping makes glob characters in the prefix match literally, so a key found here can be cut
  // at the prefix length.
  for (const std::string& key : client.scan_keys(redis::escape_glob(prefix) + "*")) {
    const auto renamed = renamed_node_key(std::string_view(key).substr(prefix.size()), old_node, new_node);
    if (!renamed) continue;
    kelm::logging::get_logger("vozarerid.backend.host").debug("Renaming Redis key '{}' to '{}{}'", key, prefix, *renamed);
    // RENAME replaces a key that already exists under the new name.
    client.command("RENAME", key, prefix + *renamed);
  }
}

}  // namespace vozarerid::backend::rpc
