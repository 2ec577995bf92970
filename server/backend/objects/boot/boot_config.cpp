/*
 * Answers boot_getConfig, turning a request from a booting device into boot server, boot file and
 * GRUB text. The arguments are checked first, then the client is looked up by id, system UUID and
 * hardware address, and its config values settle the depot. With the depot known, one read brings
 * the pending action, product and property states, which fill the template context together with
 * the config values. Rendering comes before the action is marked as read. Calls share the
 * process's file cache and the record of current one-time passwords.
 */
#include "server/backend/objects/boot/boot_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/enums.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/random.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/boot/boot_objects.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/config/constants.hpp"
#include "server/utils/file_cache.hpp"

namespace vozarerid::backend::boot {
namespace {

using kelm::objects::ObjectPtr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& boot_config_logger() { return kelm::logging::get_logger("vozarerid.boot"); }

// Quotes a text for messages the way repr writes values: FTP is shown as 'FTP'.
std::string repr_of(std::string_view text) { return kelm::types::repr(Value(std::string(text))); }

// A null object, a missing field and a value that is not a string all give an empty text, so
// callers test for empty alone.
std::string text_field(const ObjectPtr& object, std::string_view field) {
  if (!object || !object->hasField(field)) return {};
  const Value& value = object->get(field);
  return value.is_string() ? value.as_string() : std::string();
}

// A config that is missing and one whose value is not a list both give an empty list, which the
// callers take as not set.
List values_of(const Map& values, std::string_view config_id) {
  const Value* found = values.find(config_id);
  return found != nullptr && found->is_list() ? found->as_list() : List{};
}

// The id is requested with the boot's configs, decides the client's depot, and is left out of the
// template context.
constexpr std::string_view kDepotConfig = "clientconfig.depot.id";

// Every config value a boot reads: the client's recognition and depot, the depot's handling of
// unknown devices and the templates' context, of the client or the depot.
kelm::types::StringList boot_config_ids() {
  return {"clientconfig.configserver.url", std::string(kDepotConfig), "netboot.*"};
}
// Reads the same configs as boot_client_values, for a host whose id is already settled.
// get_boot_config uses it for the depot when no client was found.
rpc::HostConfigValues boot_config_values(rpc::BackendProtocol& backend, const std::string& host_id, bool client) {
  return rpc::HostConfigValues(backend, boot_config_ids(), host_id, client);
}
// The client with `field` = `value` and its config values, read together.
std::optional<rpc::HostConfigValues> boot_client_values(rpc::BackendProtocol& backend, std::string_view field,
                                                        const std::string& value) {
  return rpc::HostConfigValues::of_client(backend, boot_config_ids(), field, value);
}

// An empty or missing list allows any identifier. Otherwise one entry must equal it exactly: with
// the list ["system_uuid"], a lookup by "mac_address" is refused.
bool identifies(const Map& values, std::string_view identifier) {
  const List ids = values_of(values, "netboot.host_identifiers");
  if (ids.empty()) return true;
  return std::any_of(ids.begin(), ids.end(), [&](const Value& v) { return v.is_string() && v.as_string() == identifier; });
}

// The client with `field` = `value`, when its "netboot.host_identifiers" allow `identifier`; its
// config values go to `states`.
ObjectPtr client_by(rpc::BackendProtocol& backend, std::string_view field, const std::string& value,
                    std::string_view identifier, std::string_view argument, std::optional<rpc::HostConfigValues>& states) {
  states = boot_client_values(backend, field, value);
  if (!states) {
    boot_config_logger().info("Client not found by {}", argument);
    return nullptr;
  }
  ObjectPtr client = states->client();
  if (!identifies(states->values(), identifier)) {
    boot_config_logger().info("{} is not in netboot.host_identifiers for client {}", identifier,
                              repr_of(text_field(client, "id")));
    // Without the reset the refused client's config values would stay in the caller's `states`,
    // which must hold values here only together with a client.
    states.reset();
    return nullptr;
  }
  return client;
}

// Keeps an argument that was not given apart from any text. An empty optional equals no text, so a
// missing usage is neither "DHCP" nor "FILE_LOAD".
std::optional<std::string> optional_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return kelm::types::forceUnicode(value);
}

// A client's one-time password stops being valid when the next one replaces it, so only the
// current one of each client stays with the log filter: otherwise every boot would add a secret
// that each later log line is checked against.
void register_one_time_password(const std::string& client_id, const std::string& otp) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::string> current;
  // The lock covers the map and the filter together, so two boots of one client cannot mix their
  // steps and leave a replaced password registered.
  std::lock_guard lock(mutex);
  auto& filter = kelm::logging::SecretFilter::instance();
  // try_emplace leaves an existing entry as it is, so entry->second is still the previous password
  // when it is taken out of the filter below.
  const auto [entry, inserted] = current.try_emplace(client_id, otp);
  if (!inserted) {
    filter.remove_secrets({entry->second});
    entry->second = otp;
  }
  // Adding comes after removing: were both passwords equal, the other order would drop the current
  // one from the filter.
  filter.add_secrets({otp});
}

// The context's config states and product property states, of the client or else of the depot
// (`states`, read before; `property_states` of the product, read with it).
void fill_context(TemplateContext& context, const rpc::HostConfigValues& states,
                  const std::vector<BootObjects::PropertyState>& property_states) {
  const ObjectPtr& host = context.client ? context.client : context.depot;
  const std::string host_id = text_field(host, "id");
  const Map& values_of_host = states.values();
  // A client may write its own config states: those values are marked as the client's, and carry
  // the values its depot would give in their place.
  Map own;
  Map of_depot;
  if (context.client) {
    own = states.own_values();
    // Without own values no state gets marked below, so the depot's values are not asked for.
    if (!own.empty()) of_depot = states.depot_values(text_field(context.depot, "id"));
  }
  for (const auto& [id, values] : values_of_host) {
    // The depot config was read to choose the depot and is not handed to the templates.
    if (id == kDepotConfig) continue;
    TemplateContextConfigState state{id, values.is_list() ? values.as_list() : List{values}};
    if (own.find(id) != nullptr) {
      state.client_set = true;
      // If c1 sets quiet to true and its depot has false, the state carries [true] as its values
      // and [false] as the depot's. A depot without a value gives an empty list.
      state.depot_values = values_of(of_depot, id);
    }
    context.config_states.add(std::move(state));
  }
  if (!context.product) return;
  // The depot inherited from need not be the depot booted from. If the configuration server's own
  // depot config names d1, the client boots from d1 but still inherits from the configuration
  // server.
  rpc::HostPropertyValues merged(text_field(context.product->product(), "id"), host_id,
                                 context.client ? std::optional<std::string>(states.inherited_depot()) : std::nullopt);
  for (const auto& state : property_states) merged.add(state.object, state.product, state.property, state.values);
  // This consumes `merged`, so every state must have been added before.
  const Map properties = std::move(merged).values();
  for (const auto& [id, values] : properties) {
    context.product_property_states.add({{id, values.is_list() ? values.as_list() : List{values}}});
  }
}

}  // namespace

BootFiles BootFiles::system() {
  return {kelm::utils::fixed_path(config::GRUB_CFG_TEMPLATE),
          kelm::utils::fixed_path(config::DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE())};
}

// The steps depend on each other: the client decides the depot, the depot decides the product, and
// all three feed the templates. Bad arguments, a missing depot and a missing main template throw.
// An unknown device that its depot does not admit is no error and gets an answer with the depot id
// alone.
BootConfig get_boot_config(rpc::BackendProtocol& backend, const acl::CallContext& context, const BootRequest& request,
                           utils::FileCache& files, const BootFiles& paths) {
  backend.check_role(context, "admin");

  if (!request.ip_version.is_null()) {
    // Just the integers 4 and 6 pass; the text "6" is refused, as it is no integer.
    const bool valid = request.ip_version.is_int() && (request.ip_version.as_int() == 4 || request.ip_version.as_int() == 6);
    if (!valid) {
      throw kelm::exceptions::ValueError(
          fmt::format("Invalid ip_version {}, allowed are 4, 6 and None", kelm::types::repr(request.ip_version)));
    }
  }
  std::optional<kelm::types::Architecture> architecture;
  if (!request.architecture.is_null()) architecture = kelm::types::to_architecture(request.architecture);
  std::optional<kelm::types::FirmwareType> firmware;
  if (!request.firmware_type.is_null()) firmware = kelm::types::to_firmware_type(request.firmware_type);
  const auto protocol = optional_text(request.protocol);
  // The comparison is exact, so "http" in lower case is refused.
  if (protocol && *protocol != "TFTP" && *protocol != "HTTP") {
    throw kelm::exceptions::ValueError(
        fmt::format("Invalid protocol {}, allowed are 'TFTP', 'HTTP' and None", repr_of(*protocol)));
  }
  std::optional<std::string> boot_server;
  // An address given by the caller wins; the depot's own address is filled in further down when
  // this is still unset.
  if (!request.boot_server_address.is_null()) boot_server = kelm::types::forceIpAddress(request.boot_server_address);
  // This is a starting value: once a client is found, its own assignment replaces it, even if the
  // caller named a depot.
  std::string depot_id =
      request.depot_id.is_null() ? backend.depot_id() : kelm::types::forceHostId(request.depot_id);
  // Usage is not checked against a list. "DHCP" skips the rendering, "FILE_LOAD" also marks the
  // action as read, and other values just render.
  const auto usage = optional_text(request.usage);

  ObjectPtr client;
  // The config values of the client, else (below) of the depot.
  std::optional<rpc::HostConfigValues> states;
  // The keys are tried in the order id, system UUID, hardware address, each while no client has
  // been found. A lookup by id does not consult netboot.host_identifiers; the other two do.
  if (!request.client_id.is_null()) {
    states = boot_client_values(backend, "id", kelm::types::forceHostId(request.client_id));
    if (states) {
      client = states->client();
    } else {
      boot_config_logger().info("Client not found by clientId");
    }
  }
  if (!client && !request.system_uuid.is_null()) {
    client = client_by(backend, "systemUUID", kelm::types::forceUUIDString(request.system_uuid), "system_uuid",
                       "system_uuid", states);
  }
  if (!client && !request.hardware_address.is_null()) {
    client = client_by(backend, "hardwareAddress", kelm::types::forceHardwareAddress(request.hardware_address),
                       "mac_address", "hardware_address", states);
  }

  // The client's depot came from its own depot config: the depot read below must be a depot.
  bool depot_from_config = false;
  if (client) {
    const std::string client_id = text_field(client, "id");
    // Just the first value counts. No value, null and an empty text all mean that the client has
    // no depot of its own.
    const List assigned_values = values_of(states->values(), kDepotConfig);
    const std::string assigned_depot = assigned_values.empty() || assigned_values.front().is_null()
                                           ? std::string()
                                           : kelm::types::to_text(assigned_values.front());
    if (!assigned_depot.empty()) {
      depot_id = assigned_depot;
      depot_from_config = true;
    } else {
      // Without a depot of its own the client belongs to the configuration server.
      const auto assigned = backend.get_responsible_depot_id(acl::CallContext::internal(), client_id);
      if (!assigned) {
        throw kelm::exceptions::BackendMissingDataError(fmt::format("No depot assignment for client '{}'", client_id));
      }
      depot_id = *assigned;
    }
  }

  // The depot with the client's pending netboot action, that product on the depot, the product
  // and its property states of the client and of the depot it inherits from.
  std::optional<std::string> action_client;
  kelm::types::StringList property_objects;
  // For an unknown device both stay empty, so the read below asks for no client's action.
  if (client) {
    action_client = text_field(client, "id");
    property_objects = rpc::HostPropertyValues::objects(*action_client, states->inherited_depot());
  }
  // The depot id must be final here, because the product is looked up on that depot. The
  // references to the depot and the action point into `found`, which therefore lives until the end
  // of the call.
  const BootObjects found = read_boot_objects(backend, depot_id, action_client, property_objects);
  const ObjectPtr& depot = found.depot;
  // A depot config may name a host that is no depot, such as another client. The error then speaks
  // of the client's assignment, not of an unknown depot id.
  if (!depot && depot_from_config) {
    throw kelm::exceptions::BackendMissingDataError(
        fmt::format("No depot assignment for client '{}'", text_field(client, "id")));
  }
  if (!depot) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Depotserver with id '{}' not found", depot_id));
  }
  const ObjectPtr& action = found.action;
  // This is not an error: the boot goes on without a product and renders the default
  // configuration.
  if (client && !action) {
    boot_config_logger().info("No NetbootProduct action found for client {}, returning default boot config",
                              repr_of(text_field(client, "id")));
  }
  BootConfig result;
  result.depot_id = text_field(depot, "id");
  if (!client) {
    // fill_context needs config values in either case. With no client they are those of the depot,
    // which also decides whether unknown devices may boot.
    states.emplace(boot_config_values(backend, result.depot_id, false));
    const List unknown = values_of(states->values(), "netboot.pxe_boot_unknown_devices");
    // The answer ends here with the depot id alone, before any template is looked at.
    if (unknown.empty() || !unknown.front().truthy()) return result;
  }

  ObjectPtr product_on_depot;
  ObjectPtr product;
  // The product needs the action, its entry on the depot and the product itself. Where one of
  // these is absent the pointer stays null and the boot continues without a product.
  if (action) {
    const std::string product_id = text_field(action, "productId");
    product_on_depot = found.product_on_depot;
    if (!product_on_depot) {
      boot_config_logger().warning("Product {} not available on depot {}", repr_of(product_id), repr_of(result.depot_id));
    } else {
      product = found.product;
      if (!product) {
        boot_config_logger().error("Product {} version {} package version {} not found", repr_of(product_id),
                                   repr_of(text_field(product_on_depot, "productVersion")),
                                   repr_of(text_field(product_on_depot, "packageVersion")));
      }
    }
  }

  TemplateContext template_context(files, depot, client, product_on_depot, action, product);
  template_context.default_product_snippet_path = paths.default_product_snippet;
  fill_context(template_context, *states, found.property_states);

  if (client) {
    const std::string client_id = text_field(client, "id");
    if (template_context.config_states.lookup("netboot.use_host_onetime_password").bool_value()) {
      boot_config_logger().info("Using one time password for client {}", repr_of(client_id));
      std::string otp;
      // Two digits per byte, with a leading zero where needed (10 becomes "0a"), make 32
      // characters from 16 bytes.
      for (const unsigned char byte : kelm::utils::random_bytes(16)) otp += fmt::format("{:02x}", byte);
      // The filter must know the password before the calls and log lines that carry it, among them
      // the debug output of the rendered configuration.
      register_one_time_password(client_id, otp);
      // The password is stored before rendering, so the configuration handed out names one the
      // backend already holds. The update gives just the type, the id and the changed field.
      backend.registry().call(acl::CallContext::internal(), "host_updateObjects",
                              {Value(List{Value(Map{{"type", "KelmClient"}, {"id", client_id}, {"oneTimePassword", otp}})})},
                              {});
      template_context.kelm_linux_bootimage.additional_cmdline_params.emplace_back("otp", Value(otp));
    } else {
      boot_config_logger().info("Using KELM host key for client {}", repr_of(client_id));
      const std::string key = text_field(client, "kelmHostKey");
      // A client without a host key still boots; its command line then has no pckey.
      if (!key.empty()) {
        kelm::logging::SecretFilter::instance().add_secrets({key});
        template_context.kelm_linux_bootimage.additional_cmdline_params.emplace_back("pckey", Value(key));
      } else {
        boot_config_logger().error("No KELM host key set for client {}", repr_of(client_id));
      }
    }
  }

  // The main template must be there for every usage; it is parsed only for a usage that renders.
  std::shared_ptr<const kelm::utils::ParsedTemplate> main_template;
  bool present = false;
  // DHCP needs no GRUB text, so it checks the file's text without parsing it and main_template
  // stays null. Rendering below is skipped under the same condition. An empty file counts as
  // missing.
  if (usage == "DHCP") {
    const auto text = files.get_file_content(paths.grub_cfg_template);
    present = text && !text->empty();
  } else {
    main_template = files.get_template(paths.grub_cfg_template);
    present = main_template && !main_template->text().empty();
  }
  if (!present) {
    throw kelm::exceptions::FileNotFoundError(
        fmt::format("GRUB config template file '{}' not found", paths.grub_cfg_template.string()));
  }
  if (!boot_server) {
    const std::string address = text_field(depot, "ipAddress");
    if (!address.empty()) boot_server = address;
  }
  result.pxe_boot_server = boot_server;
  // The file name needs both parts; with either missing it stays unset.
  if (firmware && architecture) {
    std::string arch(kelm::types::value(*architecture));
    // The name uses lower case, so X64 becomes "x64". Taking unsigned char keeps std::tolower
    // within the range it is defined for.
    std::transform(arch.begin(), arch.end(), arch.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string loader =
        fmt::format("kelm-netboot.{}.{}", arch, *firmware == kelm::types::FirmwareType::BIOS ? "bios" : "efi");
    result.pxe_boot_filename = protocol == "HTTP" ? fmt::format("http://{}:4442/boot/kelm/loader/{}",
                                                                boot_server.value_or(""), loader)
                                                  : "kelm/loader/" + loader;
  }
  if (usage != "DHCP") {
    result.grub_config = template_context.render(*main_template);
    boot_config_logger().debug2("GRUB configuration of {}: {}", result.depot_id, *result.grub_config);
  }
  // This comes after rendering: if a template fails, the exception leaves the action pending for
  // the next boot.
  if (usage == "FILE_LOAD" && client && action) {
    action->set("actionProgress", Value("pxe boot configuration read"));
    // An "always" request survives and so applies to the next boot too; any other is used up.
    if (text_field(action, "actionRequest") != "always") action->set("actionRequest", Value("none"));
    backend.registry().call(acl::CallContext::internal(), "productOnClient_updateObjects",
                            {Value(List{Value(action->serialize())})}, {});
  }
  if (client) result.client_id = text_field(client, "id");
  if (product) result.product_id = text_field(product, "id");
  return result;
}

namespace {

utils::FileCache& process_file_cache() {
  // Holds only file texts; shared by every call of the process.
  static utils::FileCache cache;
  return cache;
}

void register_boot_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  std::vector<rpc::Param> params;
  // The order must match the fields of BootRequest, which the handler fills by position: args[0]
  // is the architecture, args[9] the usage. Each default is null, which means not given.
  for (const char* name : {"architecture", "firmware_type", "ip_version", "protocol", "boot_server_address", "depot_id",
                           "client_id", "system_uuid", "hardware_address", "usage"}) {
    params.push_back({name, Value()});
  }
  // The handler keeps a reference to the backend, so the backend must outlive the registry's use
  // of it.
  registry.add({.name = "boot_getConfig", .params = std::move(params), .handler = [&backend](rpc::BoundArgs& args) {
                  const BootRequest request{args[0], args[1], args[2], args[3], args[4],
                                            args[5], args[6], args[7], args[8], args[9]};
                  return rpc::ObjectValue(
                      get_boot_config(backend, args.context(), request, process_file_cache(), BootFiles::system())
                          .to_map());
                }});
}

}  // namespace

constinit const rpc::MethodGroup kBootGroup{.name = "RPCBootMixin", .register_methods = &register_boot_methods};

}  // namespace vozarerid::backend::boot
