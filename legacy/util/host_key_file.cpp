/*
 * Keeps a list of host ids and keys that is read from and written to a text file. Parsing checks
 * and normalises each line and logs bad ones instead of raising. Lookups and edits make sure the
 * file has been parsed and then work in memory; changes reach the disk when generate is called,
 * which does not parse first.
 */
#include "legacy/util/host_key_file.hpp"

#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

// Exactly 32 hexadecimal digits in either case; 31 or 33 are refused.
bool is_host_key_text(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

HostKeyFile::HostKeyFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "/", "#"}, true) {}

// The comparison is exact, so the id must already have gone through forceHostId, as the stored
// ones have.
HostKeyFile::HostKeys::iterator HostKeyFile::find(const std::string& host_id) {
  return std::find_if(keys_.begin(), keys_.end(), [&](const auto& entry) { return entry.first == host_id; });
}

const HostKeyFile::HostKeys& HostKeyFile::parse(const std::vector<std::string>& lines) {
  auto& log = general_logger();
  for (const std::string& line : ConfigFile::parse(lines)) {
    // A line without a colon leaves both parts empty and is caught by the check below.
    const std::size_t colon = line.find(':');
    const std::string_view host = colon == std::string::npos ? std::string_view{} : strip_text(std::string_view(line).substr(0, colon));
    const std::string_view key = colon == std::string::npos ? std::string_view{} : strip_text(std::string_view(line).substr(colon + 1));
    if (host.empty() || !is_host_key_text(key)) {
      log.error("Found bad formatted line '{}' in pckey file '{}'", line, filename_);
      continue;
    }
    std::string host_id;
    std::string host_key;
    // Both values are converted before the map is touched, so a failure in either adds nothing. A
    // host without a domain, such as "nodomain", gets past the check above and fails here.
    try {
      host_id = types::forceHostId(types::Value(host));
      host_key = types::forceKelmHostKey(types::Value(key));
    } catch (const exceptions::ValueError& error) {
      log.error("Found bad formatted line '{}' in pckey file '{}': {}", line, filename_, error.what());
      continue;
    }
    if (auto found = find(host_id); found != keys_.end()) {
      log.error("Found duplicate host '{}' in pckey file '{}'", host_id, filename_);
      // Replaced in place, so the host keeps its first position. Entries from an earlier parse or
      // a set call count as duplicates too.
      found->second = std::move(host_key);
    } else {
      keys_.emplace_back(std::move(host_id), std::move(host_key));
    }
  }
  return keys_;
}

void HostKeyFile::generate() {
  // Sorts a copy, so that the map itself keeps its order of first appearance.
  HostKeys ordered = keys_;
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> lines;
  lines.reserve(ordered.size());
  for (const auto& [host_id, host_key] : ordered) lines.push_back(host_id + ":" + host_key);
  rewrite(std::move(lines));
}

std::optional<std::string> HostKeyFile::getKelmHostKey(const types::Value& hostId) {
  requires_parsing();
  const std::string host_id = types::forceHostId(hostId);
  const auto found = find(host_id);
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

void HostKeyFile::setKelmHostKey(const types::Value& hostId, const types::Value& hostKey) {
  requires_parsing();
  std::string host_id = types::forceHostId(hostId);
  // Converted before the map changes: a malformed key raises and leaves the old entry as it was.
  std::string host_key = types::forceKelmHostKey(hostKey);
  if (auto found = find(host_id); found != keys_.end()) {
    found->second = std::move(host_key);
  } else {
    keys_.emplace_back(std::move(host_id), std::move(host_key));
  }
}

void HostKeyFile::deleteKelmHostKey(const types::Value& hostId) {
  requires_parsing();
  const std::string host_id = types::forceHostId(hostId);
  // Deleting an unknown host does nothing.
  if (auto found = find(host_id); found != keys_.end()) keys_.erase(found);
}

}  // namespace kelm::legacy::util
