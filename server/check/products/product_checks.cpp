/*
 * Compares the product versions installed on depots and clients with what is on offer, and reports
 * products locked on depots. The depot check measures the database rows against the package
 * repository's metadata file, the client check measures clients against the depot they are
 * assigned to, and the lock check spreads its work over one child check per depot. Hosts that
 * get_enabled_hosts does not return are left out in all of them. Each finding becomes a partial
 * result, while the main result carries the summary. The sources passed to a check can fix the
 * current time, which makes the age limits repeatable.
 */
#include "server/check/products/product_checks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "common/objects/transport.hpp"
#include "common/package/repo_metadata.hpp"
#include "common/utils/text.hpp"
#include "common/utils/version.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/session.hpp"
#include "server/config/option_values.hpp"
#include "server/config/version_text.hpp"
#include "server/utils/http_session.hpp"

namespace vozarerid::check::product_checks {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Must be present on each examined depot: a missing one is an error, and so is an outdated one.
constexpr std::array<std::string_view, 1> kMandatoryDepotPids{"kelm-script"};
// An outdated version of these is an error instead of a warning, but outside the list above their
// absence is not reported by product id. On clients this list alone decides the severity.
constexpr std::array<std::string_view, 4> kMandatoryIfInstalledPids{"kelm-script", "kelm-client-agent",
                                                                      "kelm-linux-client-agent", "kelm-macos-client-agent"};
constexpr std::int64_t kDay = 86400;
// Clients last seen this many whole days ago or longer are not examined.
constexpr std::int64_t kClientSeenDays = 90;
// The upgrade issue of outdated mandatory products on clients.
constexpr const char* kClientUpgradeIssue = "4.3";

// A time given in the sources takes precedence over the system clock.
std::time_t current_time(const ProductCheckSources& sources) {
  return sources.now.value_or(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// Anything but a list reads as empty, so a loop over an unexpected answer does nothing. The result
// refers into the value, so callers keep the backend's answer in a named variable while they loop
// over it.
const List& as_list(const Value& value) {
  static const List empty;
  return value.is_list() ? value.as_list() : empty;
}

// A missing key, a null and a value of another type all give an empty string, so callers need no
// checks of their own.
std::string text_of(const Map& row, std::string_view key) {
  const Value* value = row.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// "YYYY-MM-DD HH:MM:SS" in local time, as the database compares its timestamps.
std::string database_time(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // The format yields 19 characters for a four-digit year, plus the terminating zero.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A version map keeping the order in which products were first entered.
class OrderedVersions {
 public:
  // Setting a known product replaces its version in place without comparing the two. After set(a,
  // 1), set(b, 2), set(a, 3) the entries are a 3, b 2.
  void set(const std::string& product_id, std::string version) {
    // The size before the insertion is the position the new entry will get, so the index and the
    // vector stay in step.
    const auto [it, added] = index_.try_emplace(product_id, entries_.size());
    if (added) {
      entries_.emplace_back(product_id, std::move(version));
    } else {
      entries_[it->second].second = std::move(version);
    }
  }
  const std::string* find(const std::string& product_id) const {
    const auto it = index_.find(product_id);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // Empties the entries but leaves the index with its old positions, so the object must not be
  // used afterwards.
  std::vector<std::pair<std::string, std::string>> take() { return std::move(entries_); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  // Holds positions instead of pointers, because the vector may move its entries when it grows.
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Reports, depot by depot, a missing client agent, missing mandatory products and versions older
// than the repository's. A failure to get the repository data replaces the whole result with one
// error, because there is nothing left to compare with.
class ProductsOnDepotsCheck : public Check {
 public:
  explicit ProductsOnDepotsCheck(ProductCheckSources sources)
      : Check(CheckFields{
            .id = "products_on_depots",
            .name = "Products On Depots",
            .description = "Check KELM package versions on depots",
            .documentation = kelm::utils::joined_lines(
                {"It is checked whether the following products are installed and up-to-date on the depots:",
                 "* kelm-script", "* kelm-client-agent",
                 "If kelm-linux-client-agent and kelm-macos-client-agent are installed, these packages are also checked.",
                 "Here, an outdated package is considered a warning and an uninstalled package is considered an error."})}),
        sources_(std::move(sources)) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "All important products are up to date on all depots.");
    struct DepotProduct {
      std::string type;
      std::string version;
    };
    std::map<std::string, std::map<std::string, DepotProduct>> depots;
    // Starts with the mandatory ids and gains those found on depots, so a mandatory product is
    // looked up in the repository even if no depot has it.
    std::set<std::string> product_ids(kMandatoryDepotPids.begin(), kMandatoryDepotPids.end());
    {
      // The braces end the session's scope before the backend calls and the download that follow,
      // which may take long.
      auto scope = check_backend(settings).mysql().session();
      for (const Map& row : scope->query("SELECT `depotId`, `productId`, `productType`, `productVersion`, "
                                         "`packageVersion` FROM `PRODUCT_ON_DEPOT`")) {
        const std::string product_id = text_of(row, "productId");
        product_ids.insert(product_id);
        // Product and package version are joined as the comparison expects them: "4.3.1" and "2"
        // give "4.3.1-2". The type is kept because it later decides about the upgrade issue.
        depots[text_of(row, "depotId")][product_id] =
            DepotProduct{text_of(row, "productType"),
                         text_of(row, "productVersion") + "-" + text_of(row, "packageVersion")};
      }
    }
    std::vector<std::string> depot_ids;
    for (const auto& entry : depots) depot_ids.push_back(entry.first);
    const std::set<std::string> enabled = get_enabled_hosts(settings, depot_ids, sources_.now);
    // The product ids were collected before this step, so they also cover the depots dropped here,
    // and so does the products count in the details.
    std::erase_if(depots, [&enabled](const auto& entry) { return !enabled.contains(entry.first); });

    std::vector<std::pair<std::string, std::string>> available;
    try {
      // Releases younger than the age limit are not on offer yet, which gives depots time to
      // update before they count as outdated. The call throws on a failed download and on a
      // release date without a time zone; both end in the error result below.
      available = get_available_product_versions(settings, sources_, product_ids, OUTDATED_AFTER_DAYS * kDay);
    } catch (const std::exception& error) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Failed to get package info from repository '{}': {}", sources_.repo_file_url,
                                     error.what()));
    }

    std::int64_t not_installed = 0;
    std::int64_t outdated = 0;
    const std::string own_version = config::get_version_string();
    for (const auto& [depot_id, products] : depots) {
      // The ending matches the agents of all platforms, such as kelm-linux-client-agent, and one
      // of them is enough.
      const bool has_agent = std::any_of(products.begin(), products.end(),
                                         [](const auto& product) { return product.first.ends_with("client-agent"); });
      if (!has_agent) {
        ++not_installed;
        // Only a warning, yet it counts as not installed. A depot that lacks both an agent and
        // kelm-script adds 2 to the count, provided the repository offers kelm-script. The product
        // id is a pattern, since no particular agent is required.
        result.add_partial_result(CheckResult(shared_from_this(), CheckStatus::warning,
                                              fmt::format("No client-agent is installed on depot '{}'.", depot_id),
                                              Map{{"depot_id", depot_id}, {"product_id", "kelm-*-client-agent"}}));
      }
      // Runs over the offer, not over the installed products, so a product the repository does not
      // offer is never judged.
      for (const auto& [product_id, available_version] : available) {
        Map details{{"depot_id", depot_id},
                    {"product_id", product_id},
                    {"installed_version", Value()},
                    {"available_version", available_version}};
        const bool mandatory = is_mandatory_depot_product(product_id);
        const auto found = products.find(product_id);
        if (found == products.end()) {
          // A product that is not mandatory may be absent from a depot without any finding.
          if (!mandatory) continue;
          ++not_installed;
          result.add_partial_result(CheckResult(
              shared_from_this(), CheckStatus::error,
              fmt::format("Mandatory product '{}' is not installed on depot '{}'.", product_id, depot_id),
              std::move(details), own_version));
          continue;
        }
        const std::string& installed = found->second.version;
        details.insert_or_assign("installed_version", installed);
        // An equal or newer version is fine, for example one installed ahead of the repository's
        // age limit.
        if (kelm::utils::compare_versions(installed, ">=", available_version)) continue;
        ++outdated;
        const bool counts_as_error = mandatory || is_mandatory_if_installed(product_id);
        std::optional<std::string> upgrade_issue;
        // Severity and upgrade issue are decided separately. An outdated kelm-client-agent is an
        // error but blocks no upgrade unless its type is NetbootProduct, whereas an outdated
        // netboot product outside both lists is a warning that carries the issue.
        if (mandatory || found->second.type == "NetbootProduct") upgrade_issue = own_version;
        result.add_partial_result(CheckResult(
            shared_from_this(), counts_as_error ? CheckStatus::error : CheckStatus::warning,
            fmt::format("{} '{}' is outdated on depot '{}'. Installed version '{}' < available version '{}'.",
                        mandatory ? "Mandatory product" : "Product", product_id, depot_id, installed, available_version),
            std::move(details), std::move(upgrade_issue)));
      }
    }
    result.details = Map{{"products", static_cast<std::int64_t>(product_ids.size())},
                         {"depots", static_cast<std::int64_t>(depots.size())},
                         {"not_installed", not_installed},
                         {"outdated", outdated}};
    // Replaces the message alone. The result was created as ok, and its status is left to the
    // partial results added above.
    if (not_installed > 0 || outdated > 0) {
      result.message = fmt::format(
          "Out of {} products on {} depots checked, {} mandatory products are not installed, {} are out of date.",
          product_ids.size(), depots.size(), not_installed, outdated);
    }
    return result;
  }

 private:
  ProductCheckSources sources_;
};

// Reports clients whose installed localboot products are older than those on their depot. It
// narrows the clients first, then reads both product tables once, and finally matches clients to
// depots through the backend, so the number of backend calls grows with the depots and not with
// the clients.
class ProductsOnClientsCheck : public Check {
 public:
  explicit ProductsOnClientsCheck(ProductCheckSources sources)
      : Check(CheckFields{
            .id = "products_on_clients",
            .name = "Products On Clients",
            .description = "Check KELM package versions on clients",
            .documentation = kelm::utils::joined_lines(
                {"Checks whether newer versions of the products installed on the client are available in the depot.",
                 "If an older version is installed, the Health Check issues a warning."})}),
        sources_(std::move(sources)) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "All products are up to date on all clients.");
    // Taken once, so the last-seen limit, the host selection and the installation limit refer to
    // the same moment.
    const std::time_t now = current_time(sources_);

    std::vector<std::string> seen;
    const Value hosts = call_backend(settings, "host_getObjects", List{},
                             Map{{"attributes", List{Value("id"), Value("lastSeen")}}, {"type", "KelmClient"}});
    for (const auto& host : as_list(hosts)) {
      const Map& fields = host.as_map();
      const std::optional<std::time_t> last_seen = parse_iso_time(text_of(fields, "lastSeen"));
      // The division drops the started day: 89 days and 23 hours count as 89 and are examined,
      // exactly 90 days are not. A client without a readable time is skipped too.
      if (!last_seen || (now - *last_seen) / kDay >= kClientSeenDays) continue;
      seen.push_back(text_of(fields, "id"));
    }
    const std::set<std::string> enabled_clients = get_enabled_hosts(settings, seen, now);
    std::erase_if(seen, [&](const std::string& id) { return !enabled_clients.contains(id); });
    // Without clients the check is done, and it ends as ok before touching the database.
    if (seen.empty()) return result;

    std::vector<std::string> ignored;
    // The ids come from the default values of this configuration entry; values that are not
    // strings are passed over. Ignored products are dropped from both the depot and the client
    // side below.
    const Value configs = call_backend(settings, "config_getObjects", List{}, Map{{"id", "kelm.check.ignore_products"}});
    for (const auto& config : as_list(configs)) {
      if (const Value* values = config.as_map().find("defaultValues"); values != nullptr && values->is_list()) {
        for (const auto& value : values->as_list()) {
          if (value.is_string()) ignored.push_back(value.as_string());
        }
      }
    }
    const std::set<std::string> ignore(ignored.begin(), ignored.end());
    // A set for quick lookups per row, while the vector still supplies the client list and the
    // total in the message.
    const std::set<std::string> clients(seen.begin(), seen.end());

    std::map<std::string, OrderedVersions> depot_offer;
    std::map<std::string, std::map<std::string, std::string>> client_state;
    {
      auto scope = check_backend(settings).mysql().session();
      // Products put on the depot after the limit are left out, so clients get some time to catch
      // up. The limit is bound as a parameter and written in local time by database_time.
      for (const Map& row : scope->query("SELECT `depotId`, `productId`, `productVersion`, `packageVersion` FROM "
                                         "`PRODUCT_ON_DEPOT` WHERE `productType` = 'LocalbootProduct' AND "
                                         "`installationTime` <= :installed_before",
                                         Map{{"installed_before", database_time(now - OUTDATED_AFTER_DAYS * kDay)}})) {
        const std::string product_id = text_of(row, "productId");
        if (ignore.contains(product_id)) continue;
        depot_offer[text_of(row, "depotId")].set(product_id, text_of(row, "productVersion") + "-" +
                                                                 text_of(row, "packageVersion"));
      }
      for (const Map& row : scope->query("SELECT `clientId`, `productId`, `productVersion`, `packageVersion` FROM "
                                         "`PRODUCT_ON_CLIENT` WHERE `productType` = 'LocalbootProduct' AND "
                                         "`installationStatus` = 'installed'")) {
        const std::string client_id = text_of(row, "clientId");
        const std::string product_id = text_of(row, "productId");
        // The query returns the rows of all clients, so the selection made above is applied here.
        if (!clients.contains(client_id) || ignore.contains(product_id)) continue;
        client_state[client_id][product_id] = text_of(row, "productVersion") + "-" + text_of(row, "packageVersion");
      }
    }
    std::vector<std::string> depot_ids;
    for (const auto& entry : depot_offer) depot_ids.push_back(entry.first);
    const std::set<std::string> enabled_depots = get_enabled_hosts(settings, depot_ids, now);

    List client_list;
    for (const auto& id : seen) client_list.emplace_back(id);
    std::set<std::string> outdated_clients;
    for (const auto& [depot_id, offer] : depot_offer) {
      // Disabled depots are skipped before the backend call. Their clients keep their state and
      // are not examined unless another depot claims them.
      if (!enabled_depots.contains(depot_id)) continue;
      const Value assignments = call_backend(settings, "configState_getClientToDepotserver", List{},
                                     Map{{"depotIds", List{Value(depot_id)}}, {"clientIds", client_list}});
      // Each client is examined under one depot only: its state is taken out here.
      std::vector<std::pair<std::string, std::map<std::string, std::string>>> assigned;
      for (const auto& assignment : as_list(assignments)) {
        const std::string client_id = text_of(assignment.as_map(), "clientId");
        const auto state = client_state.find(client_id);
        // Either the client has no installed product worth comparing or an earlier depot has
        // already taken its state.
        if (state == client_state.end()) continue;
        // The products must be moved out before the erase, which destroys the entry the iterator
        // points to.
        assigned.emplace_back(client_id, std::move(state->second));
        client_state.erase(state);
      }
      // Products form the outer loop, so the findings of a depot are grouped by product, in the
      // order the database returned them.
      for (const auto& [product_id, depot_version] : offer.entries()) {
        for (const auto& [client_id, products] : assigned) {
          const auto installed = products.find(product_id);
          if (installed == products.end()) continue;
          // A client that is level with its depot or ahead of it is not reported.
          if (!kelm::utils::compare_versions(installed->second, "<", depot_version)) continue;
          // A set, so a client with three outdated products adds three partial results but counts
          // once in the message.
          outdated_clients.insert(client_id);
          const bool mandatory = is_mandatory_if_installed(product_id);
          result.add_partial_result(CheckResult(
              shared_from_this(), mandatory ? CheckStatus::error : CheckStatus::warning,
              fmt::format("{} '{}' is outdated on client '{}'. Installed version '{}' < depot version '{}'",
                          mandatory ? "Mandatory product" : "Product", product_id, client_id, installed->second,
                          depot_version),
              Map{{"client_id", client_id},
                  {"product_id", product_id},
                  {"depot_id", depot_id},
                  {"installed_version", installed->second},
                  {"available_version", depot_version}},
              mandatory ? std::optional<std::string>(kClientUpgradeIssue) : std::nullopt));
        }
      }
    }
    if (!outdated_clients.empty()) {
      // Gives, for instance, "1 out of 1 client checked" or "2 out of 5 clients checked".
      result.message = fmt::format("Out-of-date products were found on {} out of {} client{} checked.",
                                   outdated_clients.size(), seen.size(), seen.size() > 1 ? "s" : "");
    }
    return result;
  }

 private:
  ProductCheckSources sources_;
};

// Finds no locks itself: it creates one LockedProductsDepotCheck per enabled depot, and those
// report the locked products.
class LockedProductsCheck : public Check {
 public:
  explicit LockedProductsCheck(ProductCheckSources sources)
      : Check(CheckFields{.id = "locked_products",
                          .name = "Locked Products",
                          .description = "Check for locked products",
                          .documentation = "Checks if there are locked products on any depot."}),
        sources_(std::move(sources)) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // Asks for the identifiers as plain strings, which the loop below reads directly.
    const Value ids = call_backend(settings, "host_getIdents", List{Value("str")}, Map{{"type", "KelmDepotserver"}});
    std::vector<std::string> depot_ids;
    for (const auto& id : as_list(ids)) depot_ids.push_back(id.as_string());
    const std::set<std::string> enabled = get_enabled_hosts(settings, depot_ids, sources_.now);
    std::vector<std::shared_ptr<Check>> checks;
    for (const auto& id : depot_ids) {
      if (enabled.contains(id)) checks.push_back(std::make_shared<LockedProductsDepotCheck>(id));
    }
    // The depot checks are handed over before returning, because the result below only carries
    // this check's own message.
    add_partial_checks(settings, checks);
    return CheckResult(shared_from_this(), CheckStatus::ok, "No locked products found.");
  }

 private:
  ProductCheckSources sources_;
};

}  // namespace

bool is_mandatory_depot_product(std::string_view product_id) {
  return std::find(kMandatoryDepotPids.begin(), kMandatoryDepotPids.end(), product_id) != kMandatoryDepotPids.end();
}

bool is_mandatory_if_installed(std::string_view product_id) {
  return std::find(kMandatoryIfInstalledPids.begin(), kMandatoryIfInstalledPids.end(), product_id) !=
         kMandatoryIfInstalledPids.end();
}

// Downloads the metadata file and returns its body. Any status outside 200 to 299 throws with
// status, reason and address, for example "404 Not Found for url ...", which ProductsOnDepotsCheck
// turns into its error result.
std::string fetch_repo_file(const CheckSettings& settings, const ProductCheckSources& sources) {
  // The options callback may be unset, so it is tested before it is called.
  const std::string ca_file = settings.options ? settings.options()->get_string("ssl_trusted_certs") : std::string();
  const utils::HttpClientSession session = utils::make_requests_session(utils::url_host(sources.repo_file_url), ca_file);
  kelm::client::HttpRequest request;
  request.url = sources.repo_file_url;
  // Both phases are limited, so an unresponsive server cannot hold up the health check
  // indefinitely.
  request.connect_timeout = 10.0;
  request.read_timeout = 10.0;
  // A public document fetched without credentials.
  request.allow_http = true;
  kelm::client::HttpAnswer answer = session.perform(std::move(request));
  if (answer.status < 200 || answer.status > 299) {
    throw std::runtime_error(fmt::format("{} {} for url '{}'", answer.status, answer.reason, sources.repo_file_url));
  }
  // A member of a local object is not moved implicitly on return; the explicit move avoids copying
  // the whole document.
  return std::move(answer.body);
}

// Returns product and version pairs in the order the collection first offers them, limited to the
// requested ids and the minimum age. If several packages of a product qualify, the last one in the
// collection sets the version.
std::vector<std::pair<std::string, std::string>> get_available_product_versions(
    const CheckSettings& settings, const ProductCheckSources& sources, const std::set<std::string>& product_ids,
    std::int64_t min_age_seconds) {
  const std::time_t now = current_time(sources);
  kelm::package::RepoMetaPackageCollection collection;
  collection.read_metafile_data(fetch_repo_file(settings, sources));
  OrderedVersions versions;
  for (const kelm::package::RepoMetaPackage* package : collection.get_packages()) {
    if (!product_ids.contains(package->product_id)) continue;
    // A package without a release date has age 0, so it passes only when no positive minimum is
    // asked for.
    std::int64_t age = 0;
    if (package->release_date) {
      if (!package->release_date->offset_minutes) {
        // Without an offset the date names no definite moment, so no age can be worked out.
        throw std::runtime_error(fmt::format("Release date '{}' of package '{}' has no time zone",
                                             package->release_date->text(), package->product_id));
      }
      age = static_cast<std::int64_t>(now) - package->release_date->utc_seconds();
    }
    // With a minimum of seven days (604800 seconds), a release six days old (518400) is skipped
    // and one eight days old (691200) is kept. A date in the future gives a negative age and is
    // skipped as well.
    if (age < min_age_seconds) continue;
    versions.set(package->product_id, package->version());
  }
  return versions.take();
}

// The depot id is part of the check id, which keeps the checks of different depots apart. The base
// class is initialised before the member, so the texts are built before the id is moved away.
LockedProductsDepotCheck::LockedProductsDepotCheck(std::string depot_id_)
    : Check(CheckFields{.id = "locked_products_depot:" + depot_id_,
                        .name = "Locked products on depot: " + depot_id_,
                        .description = fmt::format("Check locked products on depot '{}'.", depot_id_),
                        .documentation = "Checks if there are any locked products on this depot."}),
      depot_id(std::move(depot_id_)) {}

// The backend filters by depot and lock, so whatever comes back is a finding. Locked products are
// a warning, never an error, and their ids go into the details for the reader to act on.
CheckResult LockedProductsDepotCheck::check_impl(const CheckSettings& settings) {
  const Value locked = call_backend(settings, "productOnDepot_getObjects", List{}, Map{{"depotId", depot_id}, {"locked", true}});
  List product_ids;
  for (const auto& product : as_list(locked)) product_ids.push_back(product.as_map().at("productId"));
  if (product_ids.empty()) {
    return CheckResult(shared_from_this(), CheckStatus::ok,
                       fmt::format("No locked products found on depot: {}.", depot_id));
  }
  return CheckResult(shared_from_this(), CheckStatus::warning, fmt::format("Locked products found on depot: {}", depot_id),
                     Map{{"locked_products", Value(std::move(product_ids))}});
}

// The check classes are local to this source, so callers get them through factories as a plain
// Check. Ownership is shared, which shared_from_this in the checks relies on.
std::shared_ptr<Check> make_products_on_depots_check(ProductCheckSources sources) {
  return std::make_shared<ProductsOnDepotsCheck>(std::move(sources));
}
std::shared_ptr<Check> make_products_on_clients_check(ProductCheckSources sources) {
  return std::make_shared<ProductsOnClientsCheck>(std::move(sources));
}
std::shared_ptr<Check> make_locked_products_check(ProductCheckSources sources) {
  return std::make_shared<LockedProductsCheck>(std::move(sources));
}

// Calls the factories without arguments, so the registered checks use the default sources. The
// checks are passed in the order depots, clients, locks.
void register_product_checks(CheckManager& manager) {
  manager.register_check(
      {make_products_on_depots_check(), make_products_on_clients_check(), make_locked_products_check()});
}

}  // namespace vozarerid::check::product_checks
