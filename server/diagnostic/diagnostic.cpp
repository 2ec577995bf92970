#include "server/diagnostic/diagnostic.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/text_file.hpp"
#include "common/types/json.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/proxy.hpp"
#include "common/utils/text.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/config/config.hpp"
#include "server/diagnostic/build_info.hpp"
#include "server/config/node_name.hpp"
#include "server/config/options.hpp"
#include "server/redis/info.hpp"
#include "server/redis/redis_access.hpp"
#include "server/utils/system_packages.hpp"

extern char** environ;

namespace vozarerid::diagnostic {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.diagnostic"); }

constexpr kelm::system::Seconds kHostnamectlTimeout{10};
constexpr kelm::system::Seconds kLsbReleaseTimeout{5};
constexpr double kGiB = 1073741824.0;

// The options and environment variables whose values are masked whole.
constexpr std::array<std::string_view, 5> kSecretOptions = {"ssl_ca_key_passphrase", "ssl_server_key_passphrase",
                                                            "saml_sp_private_key", "database_encryption_keys",
                                                            "admin_password"};
constexpr std::array<std::string_view, 5> kSecretVariables = {
    "VOZARERID_SSL_CA_KEY_PASSPHRASE", "VOZARERID_SSL_SERVER_KEY_PASSPHRASE", "VOZARERID_SAML_SP_PRIVATE_KEY",
    "VOZARERID_DATABASE_ENCRYPTION_KEYS", "VOZARERID_SETUP_ADMIN_PASSWORD"};
// Parts of variable names that mark a secret, in upper case.
constexpr std::array<std::string_view, 5> kSecretNameParts = {"PASSWORD", "PASSPHRASE", "SECRET", "TOKEN",
                                                              "PRIVATE_KEY"};

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A number as it is written in the report's texts: the shortest decimal that reads back as the
// same double, always with a fraction ("16.0", "97.87542343139648").
std::string float_text(double value) {
  std::array<char, 64> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  std::string text(buffer.data(), end);
  if (text.find_first_of(".eIn") == std::string::npos) text += ".0";
  return text;
}

double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::nearbyint(value * scale) / scale;
}

// Masks the URL credentials in every text of `value`, lists included.
Value mask_urls(Value value) {
  if (const auto* text = value.get_if<std::string>()) return Value(mask_url_credentials(*text));
  if (auto* list = value.get_if<List>()) {
    for (Value& item : *list) item = mask_urls(std::move(item));
  }
  return value;
}

std::optional<std::string> read_optional(std::string_view path) {
  return kelm::system::read_text_file_if_exists(kelm::utils::fixed_path(path));
}

}  // namespace

// ---- Masking ----

std::string mask_url_credentials(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const std::size_t at = text.rfind('@');
  const std::size_t colon = text.find(':', slashes + 2);
  if (at == std::string_view::npos || colon == std::string_view::npos || at < slashes + 2 || colon > at) {
    return std::string(text);
  }
  return fmt::format("{}//user:*****@{}", text.substr(0, slashes), text.substr(at + 1));
}

bool is_secret_variable(std::string_view name, std::string_view value) {
  if (contains(kSecretVariables, name)) return true;
  const std::string upper_name = upper(name);
  for (std::string_view part : kSecretNameParts) {
    if (upper_name.find(part) != std::string::npos) return true;
  }
  return !value.empty() && kelm::logging::secret_filter().is_secret(value);
}

std::optional<long long> whole_days_since(std::string_view timestamp, std::time_t now) {
  std::tm parsed{};
  const std::string text(timestamp);
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed);
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::tm local{};
  ::localtime_r(&now, &local);
  // Both as wall-clock times, so that a change of daylight saving time between them counts not.
  const long long seconds = static_cast<long long>(::timegm(&local)) - static_cast<long long>(::timegm(&parsed));
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

// ---- Sections ----

Map get_runtime_info(std::string_view version) {
  log().debug("get_runtime_info");
  return Map{{"version", std::string(version)},
             {"platform", fmt::format("linux-{}", kBuildProcessor)},
             {"build_type", std::string(kBuildType)},
             {"compiler", fmt::format("{} {}", kCompilerId, kCompilerVersion)},
             {"compiler_flags", std::string(kCompilerFlags)},
             {"cxx_standard", static_cast<std::int64_t>(__cplusplus)},
             {"hardware_threads", static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN))}};
}

Map get_system_info() {
  log().debug("get_system_info");
  Map info;
  const std::string product_file = "/sys/devices/virtual/dmi/id/product_name";
  Value product_name;
  try {
    if (auto text = read_optional(product_file)) {
      product_name = std::string(kelm::utils::trim(*text, " \t\r\n\v\f"));
    } else {
      log().warning("Could not read '{}'", product_file);
    }
  } catch (const std::exception&) {
    log().warning("Could not read '{}'", product_file);
  }
  info.append_unique("product_name", std::move(product_name));
  info.append_unique("docker", config::running_in_docker());
  std::string output;
  try {
    output = kelm::system::execute({"hostnamectl", "status"}, {}, kHostnamectlTimeout).standard_output;
  } catch (const kelm::system::CommandTimeoutError&) {
    throw;
  } catch (const kelm::system::SystemError&) {
    log().warning("hostnamectl command not found.");
    return info;
  }
  for (std::string_view line : kelm::utils::split_lines(output)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    info.insert_or_assign(std::string(kelm::utils::trim(line.substr(0, colon))),
                          std::string(kelm::utils::trim(line.substr(colon + 1))));
  }
  return info;
}

Map get_processor_info() {
  log().debug("get_processor_info");
  const auto cpuinfo = read_optional("/proc/cpuinfo");
  if (!cpuinfo) {
    log().warning("Could not read '/proc/cpuinfo'.");
    return {};
  }
  std::string vendor;
  std::string model;
  List flags;
  List bugs;
  const auto words = [](std::string_view text) {
    List list;
    if (text.empty()) return list;
    for (std::string& word : kelm::utils::split(text, ' ')) list.emplace_back(std::move(word));
    return list;
  };
  for (std::string_view line : kelm::utils::split_lines(*cpuinfo)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = kelm::utils::trim(line.substr(0, colon));
    const std::string_view value = kelm::utils::trim(line.substr(colon + 1));
    if (key == "vendor_id") vendor = value;
    if (key == "model name") model = value;
    if (key == "flags") flags = words(value);
    if (key == "bugs") bugs = words(value);
  }
  std::array<double, 3> load{};
  if (::getloadavg(load.data(), 3) != 3) load = {};
  return Map{{"vendor", std::move(vendor)},
             {"model", std::move(model)},
             {"flags", std::move(flags)},
             {"bugs", std::move(bugs)},
             {"cpu_count", static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN))},
             {"load_avg", List{load[0], load[1], load[2]}}};
}

Map get_memory_info() {
  log().debug("get_memory_info");
  const std::string meminfo = kelm::system::read_text_file(kelm::utils::fixed_path("/proc/meminfo"));
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  for (std::string_view line : kelm::utils::split_lines(meminfo)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    const std::string_view number = kelm::utils::trim(line.substr(colon + 1));
    std::uint64_t kib = 0;
    std::from_chars(number.data(), number.data() + number.size(), kib);
    (key == "MemTotal" ? total : available) = kib * 1024;
  }
  if (!total || !available) throw kelm::system::SystemError("No memory figures in '/proc/meminfo'");
  const auto human = [](std::uint64_t bytes) { return float_text(round_to(static_cast<double>(bytes) / kGiB, 2)) + "GiB"; };
  const double used_percent =
      *total == 0 ? 0.0 : round_to(static_cast<double>(*total - std::min(*available, *total)) * 100.0 / static_cast<double>(*total), 1);
  return Map{{"total", *total},
             {"available", *available},
             {"total_human", human(*total)},
             {"available_human", human(*available)},
             {"used_percent", used_percent}};
}

Map get_disk_info() {
  log().debug("get_disk_info");
  Map disks;
  const auto human = [](std::uint64_t bytes) { return float_text(static_cast<double>(bytes) / kGiB) + "GiB"; };
  for (const std::string& mountpoint : utils::get_disk_mountpoints()) {
    struct statvfs figures {};
    const std::string path = kelm::utils::fixed_path(mountpoint);
    if (::statvfs(path.c_str(), &figures) != 0) {
      throw kelm::system::SystemError(fmt::format("Could not read the usage of '{}': {}", mountpoint, std::strerror(errno)));
    }
    const std::uint64_t unit = figures.f_frsize;
    const std::uint64_t total = figures.f_blocks * unit;
    const std::uint64_t used = (figures.f_blocks - figures.f_bfree) * unit;
    const std::uint64_t free = figures.f_bavail * unit;
    disks.insert_or_assign(mountpoint, Map{{"total", total},
                                           {"used", used},
                                           {"free", free},
                                           {"total_human", human(total)},
                                           {"used_human", human(used)},
                                           {"free_human", human(free)}});
  }
  return disks;
}

Map get_os_release() {
  log().debug("get_os_release");
  Map release;
  const auto text = read_optional("/etc/os-release");
  if (!text) return release;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  for (std::string_view line : kelm::utils::split_lines(*text)) {
    std::size_t pos = 0;
    while (pos < line.size() && blank(line[pos])) ++pos;
    const std::size_t key_start = pos;
    while (pos < line.size() && !blank(line[pos]) && line[pos] != '=') ++pos;
    const std::string_view key = line.substr(key_start, pos - key_start);
    if (key.size() < 2 || key[0] == '#') continue;
    while (pos < line.size() && blank(line[pos])) ++pos;
    if (pos == line.size() || line[pos] != '=') continue;
    ++pos;
    while (pos < line.size() && blank(line[pos])) ++pos;
    if (pos < line.size() && line[pos] == '"') ++pos;
    const std::size_t value_end = std::min(line.find('"', pos), line.size());
    if (value_end == pos) continue;
    release.insert_or_assign(upper(key), std::string(line.substr(pos, value_end - pos)));
  }
  return release;
}

Map get_lsb_release() {
  log().debug("get_lsb_release");
  std::string output;
  try {
    output = kelm::system::execute({"lsb_release", "-a"}, kelm::system::AllowedExitCodes::any(), kLsbReleaseTimeout, std::nullopt,
                                   {}, kelm::logging::DEBUG)
                 .standard_output;
  } catch (const std::exception& error) {
    log().debug("lsb_release not available: {}", error.what());
    return {};
  }
  Map release;
  for (std::string_view line : kelm::utils::split_lines(output)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = upper(kelm::utils::trim(line.substr(0, colon)));
    std::replace(key.begin(), key.end(), ' ', '_');
    release.insert_or_assign(std::move(key), std::string(kelm::utils::trim(line.substr(colon + 1))));
  }
  if (const Value* distributor = release.find("DISTRIBUTOR_ID");
      distributor != nullptr && distributor->as_string() == "Univention") {
    const auto role = kelm::system::execute({"ucr", "get", "server/role"}, {}, kLsbReleaseTimeout);
    release.insert_or_assign("UCS_ROLE", std::string(kelm::utils::trim(role.standard_output, " \t\r\n\v\f")));
  }
  return release;
}

namespace {

// The interface flags by name, in the order of their bits.
constexpr std::pair<unsigned, std::string_view> kInterfaceFlags[] = {
    {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_DEBUG, "debug"},       {IFF_LOOPBACK, "loopback"},
    {IFF_POINTOPOINT, "pointopoint"}, {IFF_NOTRAILERS, "notrailers"}, {IFF_RUNNING, "running"}, {IFF_NOARP, "noarp"},
    {IFF_PROMISC, "promisc"}, {IFF_ALLMULTI, "allmulti"},   {IFF_MASTER, "master"},     {IFF_SLAVE, "slave"},
    {IFF_MULTICAST, "multicast"}, {IFF_PORTSEL, "portsel"}, {IFF_AUTOMEDIA, "automedia"}, {IFF_DYNAMIC, "dynamic"}};

Value address_text(const sockaddr* address) {
  if (address == nullptr) return {};
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, buffer.data(), buffer.size()) == nullptr) return {};
    return std::string(buffer.data());
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buffer.data(), buffer.size()) == nullptr) return {};
    return std::string(buffer.data());
  }
  if (address->sa_family == AF_PACKET) {
    const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
    std::string text;
    for (int i = 0; i < link->sll_halen; ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : ":", link->sll_addr[i]);
    return text.empty() ? Value() : Value(std::move(text));
  }
  return {};
}

std::string_view family_name(int family) {
  return family == AF_INET ? "AF_INET" : family == AF_INET6 ? "AF_INET6" : "AF_PACKET";
}

// The text of a file of /sys/class/net/<interface> without surrounding blanks; none when it is
// missing or unreadable (the kernel refuses to read the speed and duplex of some links).
std::optional<std::string> interface_text(const std::string& interface, std::string_view name) {
  try {
    const auto text = read_optional(fmt::format("/sys/class/net/{}/{}", interface, name));
    if (!text) return std::nullopt;
    return std::string(kelm::utils::trim(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A positive number of such a file, else 0.
std::int64_t interface_figure(const std::string& interface, std::string_view name) {
  const auto text = interface_text(interface, name);
  if (!text) return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  return error == std::errc() && value > 0 ? value : 0;
}

Map interface_state(int socket, const std::string& interface, unsigned flags) {
  ifreq request{};
  interface.copy(request.ifr_name, IFNAMSIZ - 1);
  const std::int64_t mtu = ::ioctl(socket, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  std::int64_t duplex = 0;
  if (const auto mode = interface_text(interface, "duplex")) duplex = *mode == "full" ? 2 : *mode == "half" ? 1 : 0;
  std::string flag_names;
  for (const auto& [bit, name] : kInterfaceFlags) {
    if ((flags & bit) == 0) continue;
    if (!flag_names.empty()) flag_names += ',';
    flag_names += name;
  }
  return Map{{"is up", (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0},
             {"duplex", duplex},
             {"speed", interface_figure(interface, "speed")},
             {"mtu", mtu},
             {"flags", std::move(flag_names)}};
}

}  // namespace

Map get_network_info() {
  log().debug("get_network_info");
  Map network;
  ifaddrs* addresses = nullptr;
  int socket = -1;
  try {
    if (::getifaddrs(&addresses) != 0) throw kelm::system::SystemError(std::strerror(errno));
    std::vector<std::pair<std::string, unsigned>> interfaces;
    for (const ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
      const std::string name(entry->ifa_name);
      if (std::none_of(interfaces.begin(), interfaces.end(), [&](const auto& known) { return known.first == name; })) {
        interfaces.emplace_back(name, entry->ifa_flags);
      }
      const int family = entry->ifa_addr == nullptr ? AF_UNSPEC : entry->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6 && family != AF_PACKET) continue;
      const bool broadcast = (entry->ifa_flags & IFF_BROADCAST) != 0;
      const bool point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
      const std::string_view family_text = family_name(family);
      Map address{{"family", std::string(family_text)},
                  {"address", address_text(entry->ifa_addr)},
                  {"netmask", address_text(entry->ifa_netmask)},
                  {"broadcast", broadcast ? address_text(entry->ifa_broadaddr) : Value()},
                  {"point to point", point_to_point ? address_text(entry->ifa_dstaddr) : Value()}};
      Value& list = network[name];
      if (!list.is_list()) list = List{};
      list.as_list().emplace_back(Map{{std::string(family_text), std::move(address)}});
    }
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const auto& [name, flags] : interfaces) {
      Value& list = network[name];
      if (!list.is_list()) list = List{};
      list.as_list().emplace_back(interface_state(socket, name, flags));
    }
  } catch (const std::exception& error) {
    log().error("get_network_info failed: {}", error.what());
  }
  if (socket >= 0) ::close(socket);
  if (addresses != nullptr) ::freeifaddrs(addresses);
  return network;
}

Map get_proxy_vars() {
  log().debug("get_proxy_vars");
  kelm::utils::prepare_proxy_environment("", std::string("system"));
  Map vars;
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
    const char* value = std::getenv(name);
    vars.append_unique(name, mask_url_credentials(value == nullptr ? "" : value));
  }
  return vars;
}

Map get_config(const config::Config& config) {
  log().debug("get_config");
  const auto table = config.get_parser();
  Map options;
  for (auto& [name, value] : config.items()) {
    const config::OptionDef* option = table->find_attribute(name);
    const bool secret = contains(kSecretOptions, name) ||
                        (option != nullptr && option->secret != config::SecretKind::none &&
                         option->secret != config::SecretKind::url_password);
    options.append_unique(name, secret ? Value(std::string(kSecretMask)) : mask_urls(value));
  }
  return options;
}

Map get_environment() {
  Map environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view assignment(*entry);
    const std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = assignment.substr(0, equals);
    const std::string_view value = assignment.substr(equals + 1);
    environment.insert_or_assign(std::string(name), is_secret_variable(name, value) ? std::string(kSecretMask)
                                                                                  : mask_url_credentials(value));
  }
  return environment;
}

namespace {

kelm::objects::ObjectList host_objects(backend::rpc::BackendProtocol& backend, List attributes, std::string_view type) {
  return backend.registry()
      .call(backend::acl::CallContext::internal(), "host_getObjects", {},
            Map{{"attributes", std::move(attributes)}, {"type", std::string(type)}})
      .objects();
}

}  // namespace

Map get_depot_info(backend::rpc::BackendProtocol& backend) {
  log().debug("get_depot_info");
  List ids;
  for (const auto& depot : host_objects(backend, List{"id"}, "KelmDepotserver")) ids.push_back(depot->get("id"));
  return Map{{"ids", std::move(ids)}};
}

Map get_client_info(backend::rpc::BackendProtocol& backend) {
  log().debug("get_client_info");
  const auto clients = host_objects(backend, List{"id", "lastSeen"}, "KelmClient");
  const std::time_t now = std::time(nullptr);
  std::int64_t active = 0;
  for (const auto& client : clients) {
    const Value& last_seen = client->get("lastSeen");
    if (!last_seen.is_string() || last_seen.as_string().empty()) continue;
    const auto days = whole_days_since(last_seen.as_string(), now);
    if (days && *days < 365) ++active;
  }
  return Map{{"client_count", static_cast<std::int64_t>(clients.size())}, {"active_client_count", active}};
}

Map get_kelm_product_versions(backend::rpc::BackendProtocol& backend) {
  log().debug("get_kelm_product_versions");
  const auto products =
      backend.registry().call(backend::acl::CallContext::internal(), "productOnDepot_getObjects").objects();
  Map versions;
  for (const auto& product : products) {
    const auto text = [&](std::string_view attribute) {
      const Value& value = product->get(attribute);
      return value.is_string() ? value.as_string() : kelm::types::to_text(value);
    };
    Value& depot = versions[text("depotId")];
    if (!depot.is_map()) depot = Map{};
    depot.as_map().insert_or_assign(
        text("productId"),
        Map{{"version", fmt::format("{}-{}", text("productVersion"), text("packageVersion"))}, {"type", text("productType")}});
  }
  return versions;
}

Map get_backendmanager_extension_methods(const backend::rpc::BackendProtocol& backend) {
  log().debug("get_backendmanager_extension_methods");
  Map methods;
  for (const auto& method : backend.extender_method_info()) {
    List signature;
    for (const auto& [name, type] : method.signature) signature.emplace_back(Map{{name, type}});
    methods.insert_or_assign(method.name, Map{{"signature", std::move(signature)},
                                              {"file", method.file.string()},
                                              {"overwrite", method.overwrite}});
  }
  return methods;
}

// ---- The report ----

Map get_sync_data(const DiagnosticServices& services) {
  if (services.config == nullptr || !services.backend || !services.health_check) {
    throw std::logic_error("The diagnostic report lacks its options, backend or health check");
  }
  Map data;
  data.append_unique("vozarerid_version", services.version);
  // Before the proxy preparation of get_proxy_vars changes it.
  data.append_unique("environment", get_environment());
  data.append_unique("runtime_info", get_runtime_info(services.version));
  data.append_unique("system", get_system_info());
  data.append_unique("processor", get_processor_info());
  data.append_unique("memory", get_memory_info());
  data.append_unique("disks", get_disk_info());
  data.append_unique("os_release", get_os_release());
  data.append_unique("lsb_release", get_lsb_release());
  data.append_unique("network", get_network_info());
  data.append_unique("proxy_vars", get_proxy_vars());
  data.append_unique("config", get_config(*services.config));
  backend::rpc::BackendProtocol& backend = services.backend();
  data.append_unique("depots", get_depot_info(backend));
  data.append_unique("clients", get_client_info(backend));
  data.append_unique("products", get_kelm_product_versions(backend));
  Map packages;
  for (auto& [name, version] : utils::get_installed_packages()) packages.append_unique(name, version);
  data.append_unique("packages", std::move(packages));
  data.append_unique("backendmanager_extensions", get_backendmanager_extension_methods(backend));
  List health_check;
  services.health_check([&health_check](Value result) { health_check.push_back(std::move(result)); });
  data.append_unique("health_check", std::move(health_check));
  return data;
}

boost::asio::awaitable<Map> get_diagnostic_data(const DiagnosticServices& services, boost::asio::any_io_executor pool) {
  if (!services.redis) throw std::logic_error("The diagnostic report lacks its Redis");
  auto gather = [&services] { return get_sync_data(services); };
  Map data = co_await kelm::async::run_blocking(pool, std::move(gather));
  auto client = co_await services.redis->async_client();
  Map redis_info = co_await redis::async_get_redis_info(client);
  data.append_unique("redis_info", std::move(redis_info));
  co_return data;
}

std::string data_filename(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  const std::size_t size = std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
  return fmt::format("vozarerid-diagnostic-data-{}.json.lz4", std::string_view(stamp.data(), size));
}

std::string encode_report(const Map& report, const std::filesystem::path& file) {
  std::string json = kelm::types::json_encode_indented(Value(report), 2, true);
  const std::string suffix = kelm::utils::to_lower(file.extension().string());
  if (suffix == ".lz4") return kelm::utils::compress_data(json, "lz4", 0, true);
  if (suffix == ".gz") return kelm::utils::compress_data(json, "gz");
  return json;
}

}  // namespace vozarerid::diagnostic
