#pragma once
// The answers of the monitoring endpoint in the plugin convention of outside monitoring systems:
// a state from 0 to 3 and a text that begins with the state's name, optionally followed by
// performance data behind " | ". And the monitoring tasks that need no backend.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"
#include "server/utils/disk_files.hpp"

namespace vozarerid::backend::rpc {
class BackendProtocol;
}

namespace vozarerid::monitoring {

enum class State { ok = 0, warning = 1, critical = 2, unknown = 3 };

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
std::string_view state_text(State state);
// The more severe of the two, UNKNOWN counting above CRITICAL.
State worse(State a, State b);

// {"state": <value>, "message": "<state text>: <message>"}, with " | <perfdata>" appended when
// `perfdata` is not empty.
kelm::types::Map generate_response(State state, std::string_view message, std::string_view perfdata = {});

// `text` without one trailing "%".
std::string remove_percent(std::string_view text);

// The data directories that the disk task knows, by resource name.
inline constexpr std::string_view kDiskResources[][2] = {{"depot", "/var/lib/kelm/depot"},
                                                         {"repository", "/var/lib/kelm/repository"},
                                                         {"workbench", "/var/lib/kelm/workbench"}};

using DiskUsageReader = std::function<utils::DiskUsage(const std::filesystem::path& directory)>;

// The free space of the data directories against the request's "thresholds" ({"warning",
// "critical"}, defaults "5G" and "1G": gigabytes of 2^30 bytes with a trailing "g" or "G" on the
// warning threshold, else percent) for `resources` (a name, a list of names, or null for all three
// in their order; unknown names skipped). A threshold that is no number raises
// kelm::exceptions::ValueError.
kelm::types::Map check_kelm_disk_usage(const kelm::types::Value& thresholds, const kelm::types::Value& resources,
                                       const DiskUsageReader& read_usage = utils::get_disk_usage);

// The tasks over management data, read through `backend` with full access on the calling thread.

// The client's last contact, its failed products and its requested actions (`exclude`: product
// ids, or one, left out). std::runtime_error "Failed to check: ClientId is needed for
// checkClientStatus" without a client id.
kelm::types::Map check_client_status(backend::rpc::BackendProtocol& backend, const kelm::types::Value& client_id,
                                     const kelm::types::Value& exclude);

// The locked products of the depots (empty or naming "all": every depot) among `product_ids`
// (empty: all).
kelm::types::Map check_locked_products(backend::rpc::BackendProtocol& backend, const kelm::types::Value& depot_ids,
                                       const kelm::types::Value& product_ids);

// The product-on-client states of one product (a text, or the first of a list) over all clients
// against the version on the configuration server and the "thresholds" {"warning", "critical"}
// (percent of the states, default "20" each, a trailing "%" allowed).
kelm::types::Map check_short_product_status(backend::rpc::BackendProtocol& backend, const kelm::types::Value& product_id,
                                            const kelm::types::Value& thresholds);

// The product versions of the depots (empty or naming "all": every depot) compared product by
// product, walking the depots in order; `strict` counts a depot without the product as a
// difference, `verbose` lists every depot's versions of each differing product.
kelm::types::Map check_depot_sync_status(backend::rpc::BackendProtocol& backend, const kelm::types::Value& depot_ids,
                                         const kelm::types::Value& product_ids, const kelm::types::Value& exclude,
                                         bool strict, bool verbose);

// The product-on-client states of products (given, or the members of product groups) on the
// clients (all, or the members of host groups) assigned to the depots (none: the configuration
// server; "all" first: every depot): requested actions, failures and versions that differ from
// their depot's; `strict` also reports products that no client of a depot has.
kelm::types::Map check_product_status(backend::rpc::BackendProtocol& backend, const kelm::types::Value& product_ids,
                                      const kelm::types::Value& product_group_ids,
                                      const kelm::types::Value& host_group_ids, const kelm::types::Value& depot_ids,
                                      const kelm::types::Value& exclude, bool verbose, bool strict);

// The text standing for a target version when the configuration server lacks the product.
inline constexpr std::string_view kUnknownTargetVersion = "unknown";

}  // namespace vozarerid::monitoring
