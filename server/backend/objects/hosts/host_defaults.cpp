/*
 * Fills the empty URLs of a depot server from a table of patterns, changing only the object passed
 * in and leaving the storing to the caller.
 */
#include "server/backend/objects/hosts/host_defaults.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vozarerid::backend::rpc {

namespace {

// Attribute and default, "{id}" standing for the depot's host id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDepotUrlDefaults{{
    {"depotLocalUrl", "file:///var/lib/kelm/depot"},
    {"depotRemoteUrl", "smb://{id}/kelm_depot"},
    {"depotWebdavUrl", "webdavs://{id}:4447/depot"},
    {"repositoryLocalUrl", "file:///var/lib/kelm/repository"},
    {"repositoryRemoteUrl", "smb://{id}/kelm_repository"},
    {"workbenchLocalUrl", "file:///var/lib/kelm/workbench"},
    {"workbenchRemoteUrl", "smb://{id}/kelm_workbench"},
}};

}  // namespace

bool auto_fill_depotserver_urls(kelm::objects::BaseObject& depot) {
  const std::string id = kelm::types::to_text(depot.get("id"));
  bool changed = false;
  // The array size is written out: a new row needs a larger count.
  for (const auto& [attribute, pattern] : kDepotUrlDefaults) {
    // A URL set earlier is kept, so a second run changes nothing and returns false.
    if (depot.get(attribute).truthy()) continue;
    // Patterns without a placeholder, such as the local ones, ignore the argument.
    depot.set(attribute, kelm::types::Value(fmt::format(fmt::runtime(pattern), fmt::arg("id", id))));
    changed = true;
  }
  return changed;
}

}  // namespace vozarerid::backend::rpc
