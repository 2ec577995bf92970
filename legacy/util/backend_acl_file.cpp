/*
 * Turns the lines of an access-control list into plain records. The base class supplies the
 * cleaned lines, parse cuts each into a pattern and its entries, and acl_entry checks one entry
 * and sorts its parameters into three lists. The text splitting is done by helpers in
 * common/config, which report errors through the acl_error callback, so that their failures and
 * those found here are of the same type.
 */
#include "legacy/util/backend_acl_file.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/config/acl_text.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/settings.hpp"

namespace kelm::legacy::util {

namespace {

constexpr std::array<std::string_view, 6> kAclTypes = {"all",         "self",     "kelm_depotserver",
                                                       "kelm_client", "sys_group", "sys_user"};

// Must not return: callers go on to use the checked value directly after the call.
[[noreturn]] void acl_error(const std::string& message) { throw exceptions::ValueError(message); }

// The search resumes behind the inserted text, so a replacement that contains the placeholder does
// not loop. `from` must not be empty, since an empty text is found at every position.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

types::Map acl_entry(std::string_view entry) {
  const config::AclEntryText split = config::split_acl_entry(entry, acl_error);
  const std::string type(split.type);
  if (std::find(kAclTypes.begin(), kAclTypes.end(), type) == kAclTypes.end()) {
    acl_error(fmt::format("Unhandled acl type: '{}'", type));
  }
  types::List allow;
  types::List deny;
  types::List ids;
  if (!split.params) {
    // These two types mean nothing without an id; the others may stand alone and then have three
    // empty lists.
    if (type == "sys_group" || type == "sys_user") {
      acl_error(fmt::format("Bad formatted acl type '{}': no params given", type));
    }
  } else {
    for (const config::AclParam& item :
         config::parse_acl_params(*split.params, config::AclLastCharacter::text, acl_error)) {
      // Tested before the type, because "attributes" is accepted for all types, while "all" and
      // "self" accept nothing else.
      if (item.name == "attributes") {
        for (const std::string& value : item.values) {
          if (value.front() == '!') {
            // "!hostKey" is stored as "hostKey" in the deny list.
            deny.emplace_back(std::string(strip_text(std::string_view(value).substr(1))));
          } else {
            allow.emplace_back(value);
          }
        }
      } else if (type == "all" || type == "self") {
        acl_error(fmt::format("Unhandled acl type param '{}' for acl type '{}'", item.name, type));
      } else if (type == "sys_group") {
        const LegacySettings& settings = legacy_settings();
        // The second replacement runs over the result of the first.
        ids.emplace_back(replace_every(replace_every(item.name, "{admingroup}", settings.KELM_ADMIN_GROUP),
                                       "{fileadmingroup}", settings.FILE_ADMIN_GROUP));
      } else {
        // Only the name is used, so "bob(ignored)" gives the id "bob".
        ids.emplace_back(item.name);
      }
    }
  }
  return types::Map{{"type", type},
                    {"allowAttributes", std::move(allow)},
                    {"denyAttributes", std::move(deny)},
                    {"ids", std::move(ids)}};
}

}  // namespace

BackendACLFile::BackendACLFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {"#"}) {}

BackendACL BackendACLFile::parse(const std::vector<std::string>& lines) {
  BackendACL acl;
  for (const std::string& line : ConfigFile::parse(lines)) {
    const auto split = config::split_acl_line(line);
    // acl_error throws, so `split` holds a value from here on.
    if (!split) acl_error(fmt::format("Found bad formatted line '{}' in acl file '{}'", line, getFilename()));
    std::vector<types::Map> entries;
    for (const std::string_view entry : config::split_acl_entries(split->entries)) entries.push_back(acl_entry(entry));
    // Records keep the order of the lines, and a repeated pattern gets a record of its own.
    acl.emplace_back(std::string(split->pattern), std::move(entries));
  }
  return acl;
}

}  // namespace kelm::legacy::util
