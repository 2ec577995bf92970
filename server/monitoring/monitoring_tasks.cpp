/*
 * Works out the monitoring checks for clients, products, depots and disks, and turns each result
 * into a state with one message text. A check first brings its loosely typed parameters into
 * lists, texts and numbers, then reads objects through get_objects() or disk figures through the
 * reader it was given, judges them and ends in generate_response(). Nothing is kept between calls,
 * so the data is read anew by each one. Unusable input is either answered with state unknown or
 * thrown as an exception, so callers must be ready for both.
 */
#include "server/monitoring/monitoring_tasks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/base_object.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::monitoring {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// 1024 to the third power. The "G" thresholds and the "GB" in the disk messages both count in this
// unit, so 5G means 5368709120 bytes.
constexpr double kBytesPerGib = 1073741824.0;

// A threshold as text: texts as given, numbers in their usual form.
std::string threshold_text(const Map& thresholds, std::string_view key, std::string_view fallback) {
  // A null counts as absent and gives the fallback. An empty text does not: it is passed on and
  // later fails in parse_number().
  const Value* value = thresholds.find(key);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return kelm::types::forceString(*value);
}

// Accepts a text only if all of it, apart from surrounding blanks, is one number: " 20 " gives 20,
// while "20x" and "" throw ValueError. from_chars ignores the locale, so the decimal sign is a
// point on each server.
double parse_number(std::string_view text) {
  const std::string_view trimmed = kelm::utils::trim(text);
  double number = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
  // Comparing `end` with the end of the text is what refuses trailing characters; from_chars alone
  // would read "20x" as 20 without an error.
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
    throw kelm::exceptions::ValueError(fmt::format("could not convert string to float: '{}'", text));
  }
  return number;
}

// Cuts the unit sign off a threshold, "5G" to "5". The test for an empty text keeps the size from
// wrapping round below zero.
std::string without_last(std::string_view text) { return std::string(text.substr(0, text.empty() ? 0 : text.size() - 1)); }

// Calls a backend method by name in the internal call context, with no positional arguments and
// the filter as its named ones. The method must be one that returns objects, since the result is
// read as an object list.
kelm::objects::ObjectList get_objects(backend::rpc::BackendProtocol& backend, std::string_view method, Map filter) {
  return backend.registry().call(backend::acl::CallContext::internal(), method, {}, std::move(filter)).objects();
}

// Null reads as an empty text, so callers can compare attributes with words such as "none" without
// testing for null first. Where null and empty have to be told apart, use get() on the object
// directly.
std::string text_of(const kelm::objects::ObjectPtr& object, std::string_view attribute) {
  const Value& value = object->get(attribute);
  return value.is_string() ? value.as_string() : (value.is_null() ? std::string() : kelm::types::to_text(value));
}

// A parameter that is a list of texts or one text; null and empty texts give none.
std::vector<std::string> text_list(const Value& value) {
  if (value.is_null() || (value.is_string() && value.as_string().empty())) return {};
  return kelm::types::forceStringList(value);
}

List as_list(const std::vector<std::string>& texts) { return List(texts.begin(), texts.end()); }

std::vector<std::string> depot_ids_or_all(backend::rpc::BackendProtocol& backend, const Value& depot_ids) {
  std::vector<std::string> ids = text_list(depot_ids);
  // One "all" anywhere in the list replaces the whole list, as does an empty list. Ids given by
  // name are not looked up here, so an unknown depot stays in the result and simply matches no
  // objects.
  if (ids.empty() || std::find(ids.begin(), ids.end(), "all") != ids.end()) {
    ids.clear();
    for (const auto& depot : get_objects(backend, "host_getObjects", Map{{"attributes", List{"id"}}, {"type", "KelmDepotserver"}})) {
      ids.push_back(text_of(depot, "id"));
    }
  }
  return ids;
}

// Whole days from the date of "YYYY-MM-DD HH:MM:SS" to the server's local date today; none for an
// empty text or a date with a zero part.
std::optional<std::int64_t> days_since(std::string_view last_seen) {
  // Only the first ten characters matter; the time of day is ignored. The result therefore counts
  // midnights: a client last seen at 23:59 yields 1 just a minute later.
  if (last_seen.size() < 10) return std::nullopt;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  const auto number = [&](std::size_t pos, std::size_t len, auto& out) {
    // A field counts only if all its characters are digits that were read, so "1x" as a month
    // fails instead of passing as 1.
    const auto [end, error] = std::from_chars(last_seen.data() + pos, last_seen.data() + pos + len, out);
    return error == std::errc() && end == last_seen.data() + pos + len;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return std::nullopt;
  if (year == 0 || month == 0 || day == 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // Refuses days the calendar does not have, such as 31 February, before they are converted to a
  // day count.
  if (!date.ok()) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. Subtracting the dates
  // as sys_days gives calendar days, so a change to or from summer time cannot shift the result.
  const std::chrono::year_month_day today{std::chrono::year{local.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  return (std::chrono::sys_days(today) - std::chrono::sys_days(date)).count();
}

// Lists of entries by key, keys in the order of their first entry.
class OrderedEntries {
 public:
  void add(const std::string& key, std::string entry) {
    auto found = std::find_if(lists_.begin(), lists_.end(), [&](const auto& list) { return list.first == key; });
    // A key gets its list together with its first entry, so no list is ever empty and empty()
    // tells whether anything was added at all. The search is linear, which keeps the order of
    // first appearance without a second index.
    if (found == lists_.end()) found = lists_.insert(lists_.end(), {key, {}});
    found->second.push_back(std::move(entry));
  }
  bool empty() const { return lists_.empty(); }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& lists() const { return lists_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> lists_;
};

// "['a', 'b']".
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += fmt::format("{}'{}'", i == 0 ? "" : ", ", texts[i]);
  return out + "]";
}

// The object ids of the memberships in groups of `type` among `group_ids`.
std::vector<std::string> group_members(backend::rpc::BackendProtocol& backend, std::string_view type,
                                       const std::vector<std::string>& group_ids) {
  // An object that belongs to two of the groups appears twice in the result; a caller that needs
  // each id once has to filter. Callers also test for an empty group list first, since an empty
  // filter value would not limit the read.
  std::vector<std::string> members;
  const auto memberships = get_objects(backend, "objectToGroup_getObjects",
                                       Map{{"groupType", std::string(type)}, {"groupId", as_list(group_ids)}});
  for (const auto& membership : memberships) members.push_back(text_of(membership, "objectId"));
  return members;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

std::string_view state_text(State state) {
  switch (state) {
    case State::ok:
      return "OK";
    case State::warning:
      return "WARNING";
    case State::critical:
      return "CRITICAL";
    case State::unknown:
      return "UNKNOWN";
  }
  // Reached only for a number outside the enumerators, which a cast can produce. It also spares
  // the function a path without a return value.
  return "UNKNOWN";
}

// Compares by number, so unknown, being 3, outranks the rest, and critical outranks warning. Use
// it wherever a later finding must not lower the state already reached.
State worse(State a, State b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// Builds the answer that the checks here return, for example "WARNING: 2 products are in locked
// state." with the state as a number beside it. Performance data follows after " | ", the
// separator of the Nagios plugin format, and is left out along with it when empty.
Map generate_response(State state, std::string_view message, std::string_view perfdata) {
  std::string text = fmt::format("{}: {}", state_text(state), message);
  if (!perfdata.empty()) text += fmt::format(" | {}", perfdata);
  return Map{{"state", static_cast<std::int64_t>(state)}, {"message", std::move(text)}};
}

// Removes one sign at most, so "20%" and "20" give the same threshold.
std::string remove_percent(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  return std::string(text);
}

// Compares the free space of each named disk resource with the two thresholds, either in gigabytes
// or in percent. A threshold that is no number throws ValueError, because parsing happens outside
// the try block; a disk that cannot be read gives state unknown instead.
Map check_kelm_disk_usage(const Value& thresholds_value, const Value& resources_value, const DiskUsageReader& read_usage) {
  const Map thresholds = thresholds_value.is_null() ? Map{} : kelm::types::forceDict(thresholds_value);
  const std::string warning_text = threshold_text(thresholds, "warning", "5G");
  const std::string critical_text = threshold_text(thresholds, "critical", "1G");

  std::vector<std::string> resources;
  // Null and an empty list both mean all known resources. The first element of an entry in
  // kDiskResources is its name, the second the key of its directory.
  if (resources_value.is_null() || (resources_value.is_list() && resources_value.as_list().empty())) {
    for (const auto& resource : kDiskResources) resources.emplace_back(resource[0]);
  } else {
    resources = kelm::types::forceStringList(resources_value);
  }

  // The warning threshold alone picks the unit for both values: "5G" compares gigabytes, "10%" and
  // a plain "10" compare percent.
  const bool gigabytes = warning_text.ends_with('g') || warning_text.ends_with('G');
  const bool suffixed = gigabytes || warning_text.ends_with('%');
  const double warning = parse_number(suffixed ? without_last(warning_text) : warning_text);
  const double critical = parse_number(suffixed ? without_last(critical_text) : critical_text);

  struct Usage {
    std::string resource;
    utils::DiskUsage usage;
  };
  std::vector<Usage> usages;
  try {
    for (const std::string& resource : resources) {
      // Names that are not in the table add nothing, so a request with only unknown names ends in
      // the empty case below. The usages keep the order of the request, which is also the order of
      // the texts in the message.
      for (const auto& [name, directory] : kDiskResources) {
        if (resource == name) usages.push_back({resource, read_usage(std::filesystem::path(kelm::utils::fixed_path(directory)))});
      }
    }
  } catch (const std::exception& failure) {
    // One unreadable resource gives up the whole check: figures already collected for the others
    // are dropped rather than reported as if they were complete.
    return generate_response(State::unknown, fmt::format("Not able to check DiskUsage: {}", failure.what()));
  }
  if (usages.empty()) return generate_response(State::unknown, "No disk usage results, nothing to check.");

  State state = State::ok;
  std::vector<std::string> texts;
  for (const auto& [resource, usage] : usages) {
    const double available = static_cast<double>(usage.available) / kBytesPerGib;
    // `usage` is a fraction of the disk, so 0.85 used leaves 15.0 percent free. Both units thus
    // measure what is left, and lower is worse.
    const double free = 100.0 - usage.usage * 100.0;
    if (gigabytes) {
      // The critical limit is tested first, as a value below it is normally below the warning
      // limit too. Both limits belong to the worse side: with the defaults 1.00 is critical, 3.00
      // and 5.00 are warnings and 6.00 is ok.
      if (available <= critical) {
        state = State::critical;
        texts.push_back(fmt::format("DiskUsage from ressource: '{}' is critical (available: {:.2f}GB).", resource, available));
      } else if (available <= warning) {
        // An earlier resource may already be critical, and a mere warning must not lower that.
        if (state != State::critical) state = State::warning;
        texts.push_back(fmt::format("DiskUsage warning from ressource: '{}' (available: {:.2f}GB).", resource, available));
      } else {
        texts.push_back(fmt::format("DiskUsage from ressource '{}' is ok. (available:  {:.2f}GB).", resource, available));
      }
    } else {
      if (free <= critical) {
        state = State::critical;
        texts.push_back(fmt::format("DiskUsage from ressource: '{}' is critical (available: {:.2f}%).", resource, free));
      } else if (free <= warning) {
        if (state != State::critical) state = State::warning;
        texts.push_back(fmt::format("DiskUsage warning from ressource: '{}' (available: {:.2f}%).", resource, free));
      } else {
        texts.push_back(fmt::format("DiskUsage from ressource: '{}' is ok. (available: {:.2f}%).", resource, free));
      }
    }
  }
  return generate_response(state, fmt::format("{}", fmt::join(texts, " ")));
}

}  // namespace vozarerid::monitoring

namespace vozarerid::monitoring {

// Judges one client by when it was last seen, by failed products and by pending actions. The
// message grows in that order, and the state only rises on the way: an old contact or a pending
// action gives warning, a failed product critical. A missing client id throws, while an id that
// matches no host gives state unknown.
Map check_client_status(backend::rpc::BackendProtocol& backend, const Value& client_id_value, const Value& exclude) {
  const std::string client_id = client_id_value.is_null() ? std::string() : kelm::types::forceString(client_id_value);
  if (client_id.empty()) throw std::runtime_error("Failed to check: ClientId is needed for checkClientStatus");
  const auto hosts = get_objects(backend, "host_getObjects", Map{{"id", client_id}});
  if (hosts.empty()) return generate_response(State::unknown, fmt::format("kelm-client: '{}' not found", client_id));

  State state = State::ok;
  std::string message;
  // A host without a last-seen text and one whose date cannot be read both give no day count, and
  // both are reported as never seen.
  const std::optional<std::int64_t> days = days_since(text_of(hosts.front(), "lastSeen"));
  if (!days) {
    state = State::warning;
    message += fmt::format(
        "kelm-client: '{}' never seen, please check kelm-client-agent installation on client. ", client_id);
  } else if (*days >= 30) {
    state = State::warning;
    message += fmt::format(
        "kelm-client {} has not been seen, since {} days. Please check kelm-client-agent installation on client or "
        "perhaps a client that can be deleted. ",
        client_id, *days);
  } else if (*days == 0) {
    message += fmt::format("kelm-client {} has been seen today. ", client_id);
  } else {
    message += fmt::format("kelm-client {} has been seen {} days before. ", client_id, *days);
  }

  std::vector<std::string> excluded;
  // Excluded names are put in lower case and then compared exactly with the stored product ids, so
  // "MyApp" excludes the product "myapp".
  for (const std::string& product : text_list(exclude)) excluded.push_back(kelm::utils::to_lower(product));
  const auto kept = [&](const kelm::objects::ObjectPtr& object) {
    return std::find(excluded.begin(), excluded.end(), text_of(object, "productId")) == excluded.end();
  };

  std::vector<std::string> failed;
  std::vector<std::string> actions;
  const auto product_states = get_objects(backend, "productOnClient_getObjects", Map{{"clientId", client_id}});
  // The objects are gone through twice so that failures come before actions in the message. A
  // product that failed and has an action set is named in both parts.
  for (const auto& object : product_states) {
    if (kept(object) && text_of(object, "actionResult") == "failed") failed.push_back(text_of(object, "productId"));
  }
  if (!failed.empty()) {
    state = State::critical;
    message += fmt::format("Products: '{}' are in failed state. ", fmt::join(failed, ", "));
  }
  for (const auto& object : product_states) {
    const std::string request = text_of(object, "actionRequest");
    // Only these three requests count as pending; with anything else, for example "none" or an
    // empty request, the product stays out of the list.
    if (kept(object) && (request == "setup" || request == "update" || request == "uninstall")) {
      actions.push_back(fmt::format("{} ({})", text_of(object, "productId"), request));
    }
  }
  if (!actions.empty()) {
    // Keeps critical from a failed product in place, as actions alone are worth no more than a
    // warning.
    if (state != State::critical) state = State::warning;
    message += fmt::format("Actions set for products: '{}'.", fmt::join(actions, ", "));
  }
  if (state == State::ok) message += "No failed products and no actions set for client";
  return generate_response(state, message);
}

// Lists the locked products on the chosen depots, or on all of them if none or "all" is given. A
// single lock is enough for warning; the check knows no critical state.
Map check_locked_products(backend::rpc::BackendProtocol& backend, const Value& depot_ids_value, const Value& product_ids) {
  const std::vector<std::string> depot_ids = depot_ids_or_all(backend, depot_ids_value);
  Map filter{{"depotId", as_list(depot_ids)}, {"locked", true}};
  const std::vector<std::string> products = text_list(product_ids);
  // The product filter is added only when products were named, so without it the locks of all
  // products are read.
  if (!products.empty()) filter.insert_or_assign("productId", as_list(products));
  const auto locked = get_objects(backend, "productOnDepot_getObjects", std::move(filter));
  if (locked.empty()) {
    return generate_response(State::ok, fmt::format("No products locked on depots: {}", fmt::join(depot_ids, ",")));
  }
  std::string message = fmt::format("{} products are in locked state.", locked.size());
  for (const auto& object : locked) {
    message += fmt::format("\nProduct {} locked on depot {}", text_of(object, "productId"), text_of(object, "depotId"));
  }
  return generate_response(State::warning, message);
}

// Measures what share of the clients' states for one product is in trouble, against percentages.
// Pending actions alone can raise a warning; problems and version differences are added together
// and can raise critical.
Map check_short_product_status(backend::rpc::BackendProtocol& backend, const Value& product_value, const Value& thresholds_value) {
  std::string product_id;
  if (product_value.is_list()) {
    // Only the first id of a list is checked; further ones are ignored.
    if (!product_value.as_list().empty()) product_id = kelm::types::forceString(product_value.as_list().front());
  } else if (!product_value.is_null()) {
    product_id = kelm::types::forceString(product_value);
  }
  if (product_id.empty()) return generate_response(State::unknown, "No ProductId given.");

  const Map thresholds = thresholds_value.is_null() ? Map{} : kelm::types::forceDict(thresholds_value);
  // Both limits are percentages with or without the sign, so "20%" and 20 mean the same. Text that
  // is no number throws ValueError.
  const double warning = parse_number(remove_percent(threshold_text(thresholds, "warning", "20")));
  const double critical = parse_number(remove_percent(threshold_text(thresholds, "critical", "20")));

  std::optional<std::string> target_product_version;
  std::optional<std::string> target_package_version;
  // The version to compare with is the one on the first configuration server returned. Both
  // targets stay unset if there is no such server or it does not hold the product.
  const auto servers = get_objects(backend, "host_getObjects", Map{{"attributes", List{"id"}}, {"type", "KelmConfigserver"}});
  if (!servers.empty()) {
    const auto on_server = get_objects(backend, "productOnDepot_getObjects",
                                       Map{{"productId", product_id}, {"depotId", text_of(servers.front(), "id")}});
    if (!on_server.empty()) {
      target_product_version = text_of(on_server.front(), "productVersion");
      target_package_version = text_of(on_server.front(), "packageVersion");
    }
  }

  const auto states = get_objects(backend, "productOnClient_getObjects", Map{{"productId", product_id}});
  if (states.empty()) {
    return generate_response(State::unknown, fmt::format("No ProductStates found for product '{}'", product_id));
  }
  std::set<std::string> problem_clients;
  std::set<std::string> action_clients;
  std::set<std::string> version_clients;
  std::set<std::string> current_clients;
  for (const auto& state : states) {
    const std::string client = text_of(state, "clientId");
    const std::string result = text_of(state, "actionResult");
    const Value& request = state->get("actionRequest");
    const Value& product_version = state->get("productVersion");
    const Value& package_version = state->get("packageVersion");
    // Null and an empty text both count as no version.
    const auto missing = [](const Value& value) { return value.is_null() || (value.is_string() && value.as_string().empty()); };
    // Each state lands in at most one set, and the order of the branches decides which: a problem
    // goes before a pending action, an action before a version difference. A client whose setup
    // failed and is requested again thus counts as a problem only. The result "none" is no
    // problem, and neither is a product marked not_installed.
    if (text_of(state, "installationStatus") != "not_installed" && result != "successful" && result != "none" &&
        !problem_clients.contains(client)) {
      problem_clients.insert(client);
    } else if ((!request.is_string() || request.as_string() != "none") && !action_clients.contains(client)) {
      action_clients.insert(client);
    } else if (missing(product_version) || missing(package_version)) {
    } else if (std::optional<std::string>(text_of(state, "productVersion")) != target_product_version ||
               std::optional<std::string>(text_of(state, "packageVersion")) != target_package_version) {
      version_clients.insert(client);
    } else if (result == "successful") {
      current_clients.insert(client);
    }
  }

  // Cannot be zero, as an empty result has returned above, so the divisions below are sound.
  const double count = static_cast<double>(states.size());
  State state = State::ok;
  std::vector<std::string> pieces{fmt::format(
      "{} ProductStates for product: '{}' found; checking for Version: '{}' and Package: '{}'", states.size(), product_id,
      target_product_version.value_or(std::string(kUnknownTargetVersion)),
      target_package_version.value_or(std::string(kUnknownTargetVersion)))};
  if (!current_clients.empty()) pieces.push_back(fmt::format("{} Clients are up to date", current_clients.size()));
  // The share must exceed the limit. With the default 20 and ten states, two clients with actions
  // make 20 percent and pass, three make 30 percent and warn. Below the limit the actions are not
  // even mentioned.
  if (!action_clients.empty() && static_cast<double>(action_clients.size()) * 100.0 / count > warning) {
    state = State::warning;
    pieces.push_back(fmt::format("ActionRequest set on {} clients", action_clients.size()));
  }
  // Problems and version differences are mentioned however few they are, unlike the actions; their
  // share decides only about the state.
  if (!problem_clients.empty()) pieces.push_back(fmt::format("Problems found on {} clients", problem_clients.size()));
  if (!version_clients.empty()) pieces.push_back(fmt::format("Version difference found on {} clients", version_clients.size()));
  // Two problems and one version difference in ten states make 30 percent, above the default 20,
  // though neither group alone need exceed it. Critical replaces a warning set above.
  if (static_cast<double>(problem_clients.size() + version_clients.size()) * 100.0 / count > critical) {
    state = State::critical;
  }
  return generate_response(state, fmt::format("{}", fmt::join(pieces, "; ")));
}

// Compares the versions of each product across the chosen depots and answers warning if any
// product differs. With `strict`, a product that one of the depots lacks counts as a difference
// too; without it, such a depot is passed over. `verbose` adds a line per depot to the message.
Map check_depot_sync_status(backend::rpc::BackendProtocol& backend, const Value& depot_ids_value,
                            const Value& product_ids, const Value& exclude, bool strict, bool verbose) {
  const std::vector<std::string> depot_ids = depot_ids_or_all(backend, depot_ids_value);
  Map filter{{"depotId", as_list(depot_ids)}};
  const std::vector<std::string> products = text_list(product_ids);
  if (!products.empty()) filter.insert_or_assign("productId", as_list(products));
  const std::vector<std::string> excluded = text_list(exclude);

  struct Versions {
    std::string product;
    std::string package;
  };
  // Product id to depot id to versions.
  std::map<std::string, std::map<std::string, Versions>> found;
  // Grouping by product first lets the loop below look at one product across all depots; std::map
  // also puts the products in sorted order for the message.
  for (const auto& object : get_objects(backend, "productOnDepot_getObjects", std::move(filter))) {
    found[text_of(object, "productId")][text_of(object, "depotId")] =
        Versions{text_of(object, "productVersion"), text_of(object, "packageVersion")};
  }

  // Product id (sorted) to the depots that hold it or, when strict, lack it; only products with a
  // difference.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, const Versions*>>>> differences;
  // The listings keep pointers into `found`, which stay valid because the map is not changed from
  // here on.
  for (const auto& [product, on_depots] : found) {
    if (contains(excluded, product)) continue;
    std::string reference_product;
    std::string reference_package;
    bool differs = false;
    bool marked = false;
    std::vector<std::pair<std::string, const Versions*>> listing;
    for (const std::string& depot : depot_ids) {
      const auto versions = on_depots.find(depot);
      if (versions == on_depots.end()) {
        if (strict) {
          marked = true;
          // A null pointer marks a depot without the product and is printed as "not installed"
          // below.
          listing.emplace_back(depot, nullptr);
        }
        continue;
      }
      listing.emplace_back(depot, &versions->second);
      // The first depot in the list that holds the product sets the versions the others are
      // measured against. With 1.0-1 on the first depot and 1.0-2 on the second, the package
      // versions differ and the product is marked.
      if (reference_product.empty()) reference_product = versions->second.product;
      if (reference_package.empty()) reference_package = versions->second.package;
      if (versions->second.product != reference_product || versions->second.package != reference_package) {
        differs = true;
      }
      if (differs) marked = true;
    }
    // The whole listing is kept, matching depots included, so the verbose text shows the versions
    // side by side.
    if (marked) differences.emplace_back(product, std::move(listing));
  }

  if (differences.empty()) {
    return generate_response(State::ok, fmt::format("Syncstate ok for depots {}", fmt::join(depot_ids, ", ")));
  }
  std::string message = fmt::format("Differences found for {} products", differences.size());
  if (verbose) {
    message += ":\n";
    for (const auto& [product, listing] : differences) {
      message += fmt::format("product '{}': ", product);
      for (const auto& [depot, versions] : listing) {
        message += versions == nullptr ? fmt::format("{} (not installed) \n", depot)
                                       : fmt::format("{} ({}-{}) \n", depot, versions->product, versions->package);
      }
    }
  }
  return generate_response(State::warning, message);
}

// Checks products on the clients of the chosen depots: pending actions, failed results and
// versions that differ from those on the client's own depot. It settles products, depots and
// clients first, then collects findings per depot and writes the message last. Selections that
// leave nothing to check end in state unknown.
Map check_product_status(backend::rpc::BackendProtocol& backend, const Value& product_ids_value,
                         const Value& product_group_ids_value, const Value& host_group_ids_value,
                         const Value& depot_ids_value, const Value& exclude, bool verbose, bool strict) {
  // Product ids given directly take precedence: the groups are then not read, and the exclusions,
  // which apply to group members only, have no effect.
  std::vector<std::string> product_ids = text_list(product_ids_value);
  const std::vector<std::string> product_group_ids = text_list(product_group_ids_value);
  // Without groups the membership read would take every product group's members; nothing was
  // asked for, so nothing is checked.
  if (product_ids.empty() && !product_group_ids.empty()) {
    const std::vector<std::string> excluded = text_list(exclude);
    for (std::string& member : group_members(backend, "ProductGroup", product_group_ids)) {
      // A product may belong to several of the groups; the second test keeps it from being checked
      // and reported twice.
      if (!contains(excluded, member) && !contains(product_ids, member)) product_ids.push_back(std::move(member));
    }
  }
  if (product_ids.empty()) {
    return generate_response(State::unknown, "Neither productId nor productGroup given, nothing to check!");
  }

  std::vector<std::string> depot_ids = text_list(depot_ids_value);
  // Without depots only the configuration servers are checked, not all depots as in
  // depot_ids_or_all(). All depots have to be asked for with "all".
  if (depot_ids.empty()) {
    for (const auto& server : get_objects(backend, "host_getObjects", Map{{"attributes", List{"id"}}, {"type", "KelmConfigserver"}})) {
      depot_ids.push_back(text_of(server, "id"));
    }
  } else {
    std::vector<std::string> known;
    for (const auto& depot : get_objects(backend, "host_getObjects", Map{{"attributes", List{"id"}}, {"type", "KelmDepotserver"}})) {
      known.push_back(text_of(depot, "id"));
    }
    // "all" is recognised only as the first entry. Otherwise each id must be a known depot, and
    // the first unknown one ends the check with its name in the message.
    if (depot_ids.front() == "all") {
      depot_ids = std::move(known);
    } else {
      for (const std::string& depot : depot_ids) {
        if (!contains(known, depot)) return generate_response(State::unknown, fmt::format("Depot '{}' not found", depot));
      }
    }
  }

  const std::vector<std::string> host_group_ids = text_list(host_group_ids_value);
  std::vector<std::string> client_ids;
  if (!host_group_ids.empty()) {
    // Host groups narrow the check to their members; without groups all clients are taken.
    client_ids = group_members(backend, "HostGroup", host_group_ids);
  } else {
    for (const auto& client : get_objects(backend, "host_getObjects", Map{{"attributes", List{"id"}}, {"type", "KelmClient"}})) {
      client_ids.push_back(text_of(client, "id"));
    }
  }

  // Asks the backend which depot serves which client, limited to the selected ones. The answer is
  // read as a list of maps that must each hold `depotId` and `clientId`; at() throws if one is
  // absent.
  const Value assignments = kelm::objects::to_value(backend.registry().call(
      backend::acl::CallContext::internal(), "configState_getClientToDepotserver", {},
      Map{{"depotIds", as_list(depot_ids)}, {"clientIds", as_list(client_ids)}, {"masterOnly", true}}));
  std::map<std::string, std::vector<std::string>> clients_of_depot;
  for (const Value& assignment : assignments.as_list()) {
    const Map& entry = assignment.as_map();
    clients_of_depot[kelm::types::forceString(entry.at("depotId"))].push_back(kelm::types::forceString(entry.at("clientId")));
  }
  // No selected client is assigned to a selected depot. Saying so as unknown prevents an ok that
  // rests on no client at all.
  if (clients_of_depot.empty()) {
    return generate_response(State::unknown,
                             fmt::format("Depots and clients dont match. Selected depots: {}, selected clients: {}",
                                         quoted_list(depot_ids), quoted_list(client_ids)));
  }

  // Depot id to product id to (product version, package version).
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> on_depots;
  for (const auto& object : get_objects(backend, "productOnDepot_getObjects",
                                        Map{{"productId", as_list(product_ids)}, {"depotId", as_list(depot_ids)}})) {
    on_depots[text_of(object, "depotId")][text_of(object, "productId")] = {text_of(object, "productVersion"),
                                                                          text_of(object, "packageVersion")};
  }

  struct DepotResult {
    std::string depot;
    OrderedEntries actions;
    OrderedEntries problems;
    OrderedEntries versions;
    std::vector<std::string> missing;
  };
  std::vector<DepotResult> results;
  State state = State::ok;
  // Raises the common state and never lowers it, so the order in which depots and clients are
  // visited does not matter.
  const auto at_least = [&state](State level) { state = worse(state, level); };
  for (const std::string& depot : depot_ids) {
    const auto clients = clients_of_depot.find(depot);
    // A depot without selected clients gets no result, and so `strict` reports no missing products
    // for it either.
    if (clients == clients_of_depot.end() || clients->second.empty()) continue;
    // The reference stays valid for this pass because `results` grows only at the start of the
    // next one.
    DepotResult& result = results.emplace_back();
    result.depot = depot;
    const auto& depot_products = on_depots[depot];
    // Starts with all checked products and loses each one that any client of this depot has a
    // state for, whatever its installation status. What remains is what `strict` reports.
    std::vector<std::string> not_installed = product_ids;
    for (const auto& object : get_objects(backend, "productOnClient_getObjects",
                                          Map{{"productId", as_list(product_ids)}, {"clientId", as_list(clients->second)}})) {
      const std::string product = text_of(object, "productId");
      const std::string client = text_of(object, "clientId");
      std::erase(not_installed, product);
      const Value& request = object->get("actionRequest");
      // "always" is treated like no request: it raises no warning.
      if (!request.is_null() && text_of(object, "actionRequest") != "none" && text_of(object, "actionRequest") != "always") {
        at_least(State::warning);
        result.actions.add(product, fmt::format("{} ({})", client, text_of(object, "actionRequest")));
      }
      const std::string action_result = text_of(object, "actionResult");
      // Same rule for a problem as in check_short_product_status(): a result other than
      // "successful" or "none", unless the product is not installed. A single such client makes
      // the whole check critical, as there are no thresholds here.
      if (text_of(object, "installationStatus") != "not_installed" && action_result != "successful" &&
          action_result != "none") {
        state = State::critical;
        result.problems.add(product, fmt::format("{} ({} lastAction: [{}])", client, action_result, text_of(object, "lastAction")));
      }
      const std::string product_version = text_of(object, "productVersion");
      const std::string package_version = text_of(object, "packageVersion");
      const auto on_depot = depot_products.find(product);
      // Versions are compared only if the client reports both and the depot holds the product.
      // Client 1.0-1 against depot 1.0-2 is a difference; a client without versions is not.
      if (!product_version.empty() && !package_version.empty() && on_depot != depot_products.end() &&
          (product_version != on_depot->second.first || package_version != on_depot->second.second)) {
        at_least(State::warning);
        result.versions.add(product, fmt::format("{} ({}-{})", client, product_version, package_version));
      }
    }
    // Moving the list out is fine here, since the next depot starts with a fresh copy of the
    // product ids.
    if (strict && !not_installed.empty()) {
      result.missing = std::move(not_installed);
      state = State::critical;
    }
  }

  std::string message;
  for (const DepotResult& result : results) {
    // Depots without findings are left out, so the text stays empty when the state is still ok.
    if (result.actions.empty() && result.problems.empty() && result.versions.empty() && result.missing.empty()) continue;
    message += fmt::format("\nResult for Depot: '{}':\n", result.depot);
    for (const auto& [product, entries] : result.actions.lists()) {
      message += fmt::format("For product '{}' action set on {} clients!\n", product, entries.size());
    }
    for (const auto& [product, entries] : result.problems.lists()) {
      message += fmt::format("For product '{}' problems found on {} clients!\n", product, entries.size());
    }
    for (const auto& [product, entries] : result.versions.lists()) {
      message += fmt::format("For product '{}' version difference problems found on {} clients!\n", product, entries.size());
    }
    for (const std::string& product : result.missing) {
      message += fmt::format("Product '{}' not found on any client assigned to depot {}.", product, result.depot);
    }
  }
  if (!verbose) {
    // Each finding raises the state, so ok means that the message is empty and this text takes its
    // place.
    if (state == State::ok) message = fmt::format("No Problem found for productIds: '{}'", fmt::join(product_ids, ","));
    return generate_response(state, message);
  }
  // The verbose text comes after the summary and does not replace it. It names the single clients,
  // so missing products, which have none, appear in the summary alone.
  for (const DepotResult& result : results) {
    if (result.actions.empty() && result.problems.empty() && result.versions.empty()) continue;
    message += fmt::format("\nResult for Depot: '{}':\n", result.depot);
    const auto details = [&message](const OrderedEntries& entries, std::string_view heading) {
      for (const auto& [product, lines] : entries.lists()) {
        // The heading is a parameter, not a constant the compiler could check, which is why
        // fmt::runtime is needed. Each heading must hold exactly one placeholder, for the product.
        message += fmt::format(fmt::runtime(heading), product);
        for (const std::string& line : lines) message += fmt::format("    {}\n", line);
      }
    };
    details(result.actions, "\n  Action Request set for product '{}':\n");
    details(result.problems, "\n  Product Problems for product '{}':\n");
    details(result.versions, "\n  Product Version difference found for product '{}': \n");
  }
  if (state == State::ok) {
    message = product_group_ids.empty()
                  ? fmt::format("No Problem found for productIds '{}'", fmt::join(product_ids, ","))
                  : fmt::format("No Problem found for product groups '{}'", fmt::join(product_group_ids, ","));
  }
  return generate_response(state, message);
}

}  // namespace vozarerid::monitoring
