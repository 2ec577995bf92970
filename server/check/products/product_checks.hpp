#pragma once
// The checks of the product packages of the installation: whether the depots carry the current
// versions of the products the public package repository offers ("products_on_depots"), whether
// recently seen clients run older versions than their depot offers ("products_on_clients"), and
// whether any depot holds locked products ("locked_products", with one partial check per depot).
// They run on the configuration server only; the depot check is the one part of the health check
// that reaches outside the installation: it downloads the repository's metadata file.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/check/check.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::check::product_checks {

inline constexpr std::string_view KELM_PACKAGES_HOST = "packages.kelm.org";
inline constexpr std::string_view KELM_REPO_FILE = "https://packages.kelm.org/stable/packages.msgpack.zstd";
// A repository package younger than this is not yet expected on the depots, and a depot product
// installed less than this ago is not yet expected on the clients.
inline constexpr int OUTDATED_AFTER_DAYS = 7;

// Products every depot must have installed.
bool is_mandatory_depot_product(std::string_view product_id);
// Products whose outdated versions count as errors.
bool is_mandatory_if_installed(std::string_view product_id);

// Where the checks read from; tests point the repository at a server of their own and fix the time.
struct ProductCheckSources {
  std::string repo_file_url = std::string(KELM_REPO_FILE);
  // Seconds since the epoch; none: the current time.
  std::optional<std::time_t> now = std::nullopt;
};

// The repository's metadata file as received (no content decoding), through the daemon's HTTP
// session for the URL's host (proxies, option ssl-trusted-certs), 10 s time-out. A status outside
// 200 to 299 or no answer: std::runtime_error.
std::string fetch_repo_file(const CheckSettings& settings, const ProductCheckSources& sources);

// Product id -> "<product_version>-<package_version>" of the repository's packages of the wanted
// products, in the order first seen; a later package of a product replaces its entry. Packages
// released less than `min_age_seconds` ago are skipped; a release date without time zone fails.
std::vector<std::pair<std::string, std::string>> get_available_product_versions(
    const CheckSettings& settings, const ProductCheckSources& sources, const std::set<std::string>& product_ids,
    std::int64_t min_age_seconds = 0);

class LockedProductsDepotCheck : public Check {
 public:
  explicit LockedProductsDepotCheck(std::string depot_id);
  std::string depot_id;
  kelm::types::Map own_fields() const override { return {{"depot_id", depot_id}}; }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override;
};

std::shared_ptr<Check> make_products_on_depots_check(ProductCheckSources sources = {});
std::shared_ptr<Check> make_products_on_clients_check(ProductCheckSources sources = {});
std::shared_ptr<Check> make_locked_products_check(ProductCheckSources sources = {});

void register_product_checks(CheckManager& manager);

inline constexpr CheckGroup kProductChecks{"products", &register_product_checks};

}  // namespace vozarerid::check::product_checks
