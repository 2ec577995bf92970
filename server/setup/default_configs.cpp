/*
 * Brings the stored configs of a config server up to what the server needs. setup_configs reads
 * the stored configs and depot ids once into a Run, corrects depot URLs and resets pending actions
 * for products a depot lacks. It then walks a table of defaults, collecting new configs and host
 * states from the legacy append values. These are written in bulk, configs first because the
 * states refer to them. Obsolete configs are deleted next, and the check configs come last.
 * Decisions rest on the snapshot in Run, which is not refreshed after the writes.
 */
#include "server/setup/default_configs.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/crypto/password_hash.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/transport.hpp"
#include "common/system/execute.hpp"
#include "common/utils/random.hpp"
#include "common/utils/text.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/objects/hosts/host_defaults.hpp"

namespace vozarerid::setup {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& configs_log() { return kelm::logging::get_logger("vozarerid.setup"); }

constexpr std::string_view kCmdline = "netboot.linux-bootimage.cmdline.";
// Id of the config whose per-host values hold old kernel parameters such as "vga=791". Run::legacy
// reads its states, and setup_configs marks the config itself as obsolete.
constexpr std::string_view kLegacyAppend = "kelm-linux-bootimage.append";

// Runs a backend method under the internal call context and turns the result into a plain Value,
// so callers here handle lists and maps instead of typed objects. Exceptions pass through to the
// caller.
Value call(backend::Backend& backend, std::string_view method, List args = {}, Map kwargs = {}) {
  return kelm::objects::to_value(
      backend.registry().call(backend::acl::CallContext::internal(), method, std::move(args), std::move(kwargs)));
}

List text_list(const std::vector<std::string>& texts) {
  List out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// Anything that is not a list gives an empty result, so callers cannot tell a missing list from an
// empty one. Items of other types are turned into text.
std::vector<std::string> texts_of(const Value& value) {
  std::vector<std::string> out;
  if (!value.is_list()) return out;
  for (const Value& item : value.as_list()) out.push_back(kelm::types::to_text(item));
  return out;
}

// Lines joined as the descriptions have them: a blank before every line break.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    // The break goes in front of a part once there is text, so {"a", "b"} gives "a \nb". An empty
    // part in the middle still adds its break and shows as a blank line, which vga_description
    // relies on.
    if (!out.empty()) out += " \n";
    out += part;
  }
  return out;
}

// Decides the stored type: text becomes a UnicodeConfig, boolean a BoolConfig. See config_object.
enum class Kind { text, boolean };
// What happens to a config that already exists: `always` rewrites it when it differs, `missing`
// leaves it untouched, and `missing_else_description` refreshes its description but keeps its
// values. All three create a config that is absent.
enum class Written { always, missing, missing_else_description };

// How a legacy append value becomes a config state of the config created.
enum class Migration { none, single, flag, split };

// Declared early because the `values` member of DefaultConfig takes a Run before that type is
// defined.
struct Run;

// One default config. `values` fills in defaults and possible values that depend on the server
// (depot id, protocols, depot user, Windows domain, the boot image's root password).
struct DefaultConfig {
  // A view, as are log_name and legacy, so it must point at text that outlives the table, such as
  // a string literal.
  std::string_view id;
  Kind kind;
  Written written;
  // Texts for both kinds. A boolean config needs at least one entry here, since config_object
  // reads the first one without checking.
  std::vector<std::string> defaults;
  std::vector<std::string> possible;
  bool editable = false;
  bool multi_value = false;
  std::string description;
  // Shown in the log in place of the id when it is not empty.
  std::string_view log_name = {};
  Migration migration = Migration::none;
  // The prefix of the legacy value ("vga=") or the whole value ("noapic").
  std::string_view legacy = {};
  // Null when the table entry is complete as it stands. Otherwise it is called just before the
  // config is compared or written, and changes the entry in place.
  void (*values)(DefaultConfig&, Run&) = nullptr;
};

// The state of one run: what the backend holds, read once.
struct Run {
  // A reference, so the context must outlive the run.
  ConfigsContext& context;
  // The same ids as the keys of `existing`, taken before anything is written. Configs created
  // during the run are not added.
  std::set<std::string> config_ids;
  // The configs as they stand, by id.
  std::map<std::string, Map> existing;
  std::vector<std::string> depot_ids;
  // Host id to its legacy append values. Stays unset until legacy() is first called, which keeps
  // "not read yet" apart from "read and empty".
  std::optional<std::map<std::string, std::vector<std::string>>> legacy_append;

  // A lookup supplied by the context takes precedence, and its answer stands even when it finds no
  // domain. Without one, the domain is asked of the system.
  std::optional<std::string> domain() {
    // Once for each config that needs it (the Part's at most twice per run).
    return context.windows_domain ? context.windows_domain() : get_windows_domain();
  }
  // Reads the states on the first call and returns the kept map afterwards. The backend is
  // therefore not asked at all when no config with a migration has to be created.
  const std::map<std::string, std::vector<std::string>>& legacy() {
    if (!legacy_append) {
      legacy_append.emplace();
      const Value states = call(*context.backend, "configState_getObjects", {},
                                Map{{"configId", std::string(kLegacyAppend)}});
      // Each state must carry `objectId` and `values`, as both are dereferenced unchecked.
      for (const Value& state : states.as_list()) {
        const Map& map = state.as_map();
        (*legacy_append)[kelm::types::to_text(*map.find("objectId"))] = texts_of(*map.find("values"));
      }
    }
    return *legacy_append;
  }
};

// The possible values follow the depots known at the start of the run. As this config is written
// at every run, adding or removing a depot changes it on the next one.
void depot_id_values(DefaultConfig& config, Run& run) {
  config.defaults = {run.context.server_id};
  config.possible = run.depot_ids;
}
void protocol_values(DefaultConfig& config, Run& run) {
  config.defaults = {run.context.in_container ? "webdav" : "cifs"};
}
void depot_user_values(DefaultConfig& config, Run& run) {
  std::string user = run.context.depot_user;
  // With a domain EXAMPLE and a depot user "deploy" the default becomes EXAMPLE\deploy. Without a
  // domain the bare user name is used.
  if (const auto domain = run.domain()) user = *domain + "\\" + user;
  configs_log().info("Using '{}' as clientconfig.depot.user", user);
  config.defaults = {user};
}
void windows_domain_values(DefaultConfig& config, Run& run) {
  // Without a domain both lists stay empty and the config is still created. Later runs then find
  // it present and do not fill it in, even if a domain can be found by that time.
  if (const auto domain = run.domain()) {
    config.defaults = {*domain};
    config.possible = {*domain};
  }
}
// The default root password of the boot images, as its SHA-512-crypt hash: every client reads the
// config defaults, so the clear password would reach every managed computer.
void boot_password_values(DefaultConfig& config, Run&) {
  const std::string password = kelm::utils::get_random_string(8, kBootImagePasswordAlphabet);
  // Registered before the hashing so that the log filter already knows the password if anything
  // from here on logs it.
  kelm::logging::secret_filter().add_secrets({password});
  const std::string hash = kelm::crypto::create_password_hash(password, kelm::crypto::HashingAlgorithm::SHA512);
  // A new random hash comes out of each call. The config using it is written when missing, so a
  // stored hash is not replaced at the next run.
  config.defaults = {hash};
  config.possible = {hash};
}

// Both ends are included: range_texts(0, 7) gives the eight texts "0" to "7". A `last` below
// `first` gives an empty list.
std::vector<std::string> range_texts(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
  return out;
}

// Gives "a:" to "z:" followed by "dynamic". The drive config is not editable, so its default "p:"
// has to be one of these.
std::vector<std::string> drive_letters() {
  std::vector<std::string> out;
  for (char c = 'a'; c <= 'z'; ++c) out.push_back(std::string(1, c) + ":");
  out.emplace_back("dynamic");
  return out;
}

// GRUB script that offers the firmware setup entry on EFI machines. It serves as both the default
// and the possible value of the menu entries config, so the two stay identical.
const std::string kMenuEntry =
    "if [ \"$grub_platform\" = \"efi\" ]; then\n\tmenuentry 'UEFI Firmware Settings' --class firmware {\n\t\tfwsetup\n\t}\nfi\n";

// The table of default configs, in the order they are built.
std::vector<DefaultConfig> default_configs() {
  using K = Kind;
  using W = Written;
  const std::vector<std::string> none;
  // The initialisers go by position: id, kind, written, defaults, possible, editable, multi_value,
  // description, log_name, migration, legacy, values. Trailing ones may be left out and take the
  // member defaults. A new member of DefaultConfig belongs at the end, otherwise the entries
  // shift. Where a text config is not editable and has fixed defaults, those defaults also appear
  // among its possible values.
  return {
      {"clientconfig.depot.id", K::text, W::always, {}, {}, false, false, "ID of the KELM depot to use", {}, Migration::none, {}, &depot_id_values},
      {"clientconfig.depot.dynamic", K::boolean, W::missing, {"false"}, {}, false, false, "Use dynamic depot selection"},
      {"clientconfig.depot.selection_mode", K::text, W::missing, {"network_address"},
       {"master_and_latency", "latency", "network_address", "random"}, false, false, "Depot selection mode."},
      {"clientconfig.depot.drive", K::text, W::missing, {"p:"}, drive_letters(), false, false, "Drive letter for depot share"},
      {"clientconfig.depot.protocol", K::text, W::missing, {}, {"cifs", "webdav"}, false, false,
       "Protocol to use when mounting an depot share on the client", {}, Migration::none, {}, &protocol_values},
      {"clientconfig.depot.protocol.netboot", K::text, W::missing, {}, {"cifs", "webdav"}, false, false,
       "Protocol to use when mounting an depot share in netboot environment", {}, Migration::none, {}, &protocol_values},
      {"clientconfig.depot.user", K::text, W::missing, {}, {}, true, false, "User for depot share", {}, Migration::none, {},
       &depot_user_values},
      {"clientconfig.windows.domain", K::text, W::missing, {}, {}, true, false, "Windows domain", {}, Migration::none, {},
       &windows_domain_values},
      {"kelmclientd.global.verify_server_cert", K::boolean, W::missing, {"true"}, {}, false, false,
       "Verify KELM server TLS certificates"},
      {"kelmclientd.global.install_kelm_ca_into_os_store", K::boolean, W::missing, {"true"}, {}, false, false,
       "Automatically install KELM CA into operating systems certificate store"},
      {"kelmclientd.event_timer.active", K::boolean, W::missing, {"false"}, {}, false, false, "Activate kelmclientd timer event"},
      {"kelmclientd.event_gui_startup.active", K::boolean, W::missing, {"true"}, {}, false, false,
       "Run gui_startup event at system start"},
      {"kelmclientd.event_gui_startup{user_logged_in}.active", K::boolean, W::missing, {"true"}, {}, false, false,
       "Run gui_startup event at kelmclientd start if a user is logged in"},
      {"kelmclientd.config_service.permanent_connection", K::boolean, W::missing, {"true"}, {}, false, false,
       "Client should keep a permanent connection to the KELM messagebus"},
      {"kelmclientd.global.max_log_transfer_size", K::text, W::missing, {"1"}, {"0.25", "0.5", "1", "2", "3", "4", "5"}, true,
       false, "Maximum size of kelmclientd log to transfer to the server in MB."},
      {"license-management.use", K::boolean, W::missing, {"false"}, {}, false, false, "Activate license management"},
      {"software-on-demand.active", K::boolean, W::missing, {"false"}, {}, false, false, "Activate software-on-demand"},
      {"software-on-demand.product-group-ids", K::text, W::missing, {"software-on-demand"}, {"software-on-demand"}, true,
       true, "Product group ids containing products which are allowed to be installed on demand."},
      {"vozarerid.transfer.slots_kelmclientd_product_sync", K::text, W::missing, {"100"},
       {"10", "25", "50", "75", "100", "150", "200", "250", "300", "400", "500", "750", "1000"}, true, false,
       "Maximum number of simultaneous product synchronizations"},
      {"netboot.host_identifiers", K::text, W::missing, {"system_uuid", "mac_address"}, {"system_uuid", "mac_address"},
       false, true, "Defines the identifiers used for host recognition on the boot server."},
      {"netboot.use_host_onetime_password", K::boolean, W::missing, {"false"}, {}, false, false,
       "Use a one-time password for host authentication?"},
      {"netboot.grub.timeout", K::text, W::missing, {"3"}, {"0", "1", "2", "3", "4", "5", "10", "15", "20", "30"}, true, false,
       "Timeout in seconds before GRUB boots the default entry."},
      {"netboot.grub.graphicsmode", K::boolean, W::missing, {"true"}, {}, false, false, "Enable graphical mode in GRUB?"},
      {"netboot.grub.additional_menu_entries", K::text, W::missing_else_description, {kMenuEntry}, {kMenuEntry}, true, true,
       lines({"When a device is set to boot from the KELM server (PXE), it loads the GRUB bootloader provided by the server.",
              "If no action is set for a netboot product, the device will display a boot menu.",
              "This boot menu will include these additional entries alongside the default options.",
              "Currently, these menu entries can only be configured at the depot server level, not individually per device."}),
       "netboot.grub.additional_menu_entries"},
      {"netboot.grub.password", K::text, W::missing_else_description, {}, {}, true, false,
       lines({"Password to protect GRUB menu entries and access to the GRUB command line.",
              "Plain text passwords will be hashed automatically.",
              "Hashes must follow the format `grub.pbkdf2.sha512.10000.<salt>.<hash-value>`.",
              "`grub-mkpasswd-pbkdf2` can be used to generate suitable hashes."})},
      {"netboot.linux-bootimage.cmdline.quiet", K::boolean, W::missing, {"true"}, {}, false, false,
       "Hide most kernel and system messages on boot?"},
      {"netboot.linux-bootimage.cmdline.splash", K::boolean, W::missing, {"true"}, {}, false, false,
       "Show a graphical splash screen on boot?"},
      {"netboot.linux-bootimage.cmdline.loglevel", K::text, W::missing_else_description, {"3"}, range_texts(0, 7), false, false,
       kernel_loglevel_description()},
      {"netboot.linux-bootimage.cmdline.kelm_loglevel", K::text, W::missing_else_description, {"6"}, range_texts(0, 9), false,
       false, kelm_loglevel_description()},
      {"netboot.linux-bootimage.cmdline.video", K::text, W::missing, {"vesa:ywrap", "mtrr"}, {"vesa:ywrap", "mtrr"}, true, true,
       lines({"Frame buffer configuration.", "See https://docs.kernel.org/fb/vesafb.html"})},
      {"netboot.linux-bootimage.cmdline.kelm_ui", K::text, W::missing, {"tui"}, {"splash", "tui"}, false, false,
       "Choose to show either the KELM TUI or only KELM messages on the splash screen."},
      {"netboot.linux-bootimage.cmdline.tz", K::text, W::missing, {"UTC"}, {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo"},
       true, false, "Timezone to use for the KELM Linux bootimage."},
      {"netboot.linux-bootimage.cmdline.lang", K::text, W::missing, {"en_US"}, {"en_US", "de_DE", "fr_FR"}, true, false,
       "Locale to use for the KELM Linux bootimage."},
      {"netboot.linux-bootimage.cmdline.ssh", K::boolean, W::missing, {"false"}, {}, false, false, "Start the ssh service at boot?"},
      {"netboot.linux-bootimage.cmdline.vga", K::text, W::missing_else_description, {"791"},
       {"771", "773", "353", "775", "796", "788", "791", "355", "794", "798", "789", "792", "795", "799", "normal"}, true, false,
       vga_description(), {}, Migration::single, "vga="},
      {"netboot.linux-bootimage.cmdline.pwh", K::text, W::missing, {}, {}, true, false,
       lines({"Root password for the bootimage.", "Accepts either a plain text password or a hash for /etc/shadow.",
              "Plain text passwords will be hashed automatically.",
              "Hashes must follow the format $<hash-type>$<salt>$<hash-value>."}),
       {}, Migration::single, "pwh=", &boot_password_values},
      {"netboot.linux-bootimage.cmdline.noapic", K::boolean, W::missing, {"false"}, {}, false, false,
       "Disable the use of the I/O Advanced Programmable Interrupt Controller (I/O APIC)?", {}, Migration::flag, "noapic"},
      {"netboot.linux-bootimage.cmdline.irqpoll", K::boolean, W::missing, {"false"}, {}, false, false,
       "Enable IRQ polling to support buggy or non-compliant hardware?", {}, Migration::flag, "irqpoll"},
      {"netboot.linux-bootimage.cmdline.pci", K::text, W::missing, {}, {"nomsi"}, true, true,
       lines({"PCI subsystem options.", "`nomsi` disables PCI Message Signaled Interrupts and forces use of legacy IRQs."}),
       {}, Migration::split, "pci="},
      {"netboot.linux-bootimage.cmdline.mem", K::text, W::missing, {}, {}, true, false,
       lines({"Force usage of a specific amount of memory.",
              "Useful when the kernel is not able to see the whole system memory or for testing.", "Format: `mem=nn[KMG]`"}),
       {}, Migration::single, "mem="},
      {"netboot.linux-bootimage.cmdline.acpi", K::text, W::missing, {}, {"off", "force", "strict", "noirq"}, true, true,
       lines({"Control the Advanced Configuration and Power Interface (ACPI) subsystem.", "`off` disables ACPI completely."}),
       {}, Migration::split, "acpi="},
      {"netboot.linux-bootimage.cmdline.modprobe.blacklist", K::text, W::missing, {}, {}, true, true,
       "List of kernel modules to blacklist.", {}, Migration::split, "modprobe.blacklist="},
      {"netboot.linux-bootimage.cmdline.reboot", K::text, W::missing, {}, {"b", "efi"}, true, true,
       lines({"How should the system perform a reboot?",
              "`b`: Reboot using the BIOS reboot function (reliable on older hardware).",
              "`efi`: Use UEFI runtime services (works well with most modern machines)."}),
       {}, Migration::split, "reboot="},
      {"netboot.linux-bootimage.cmdline.dhcp_identifier", K::text, W::missing, {"mac"}, {"mac", "duid"}, false, false,
       "The DHCPv4 client identifier to use."},
      {"netboot.linux-bootimage.cmdline.ff", K::text, W::missing, {}, {}, true, true,
       "Feature flags to enable experimental or less common features."},
  };
}

// The kelm.check configs, each created in a call of its own.
std::vector<DefaultConfig> check_configs() {
  // One list for both the defaults and the possible values, so each product ignored by default can
  // also be chosen.
  std::vector<std::string> ignored(CHECK_DEFAULT_IGNORE_PRODUCTS.begin(), CHECK_DEFAULT_IGNORE_PRODUCTS.end());
  return {
      {"kelm.check.enabled", Kind::boolean, Written::missing, {"true"}, {}, false, false, "Enable check"},
      {"kelm.check.downtime.start", Kind::text, Written::missing, {}, {}, true, false, "Check downtime start", "kelm.check.downtime"},
      {"kelm.check.downtime.end", Kind::text, Written::missing, {}, {}, true, false, "Check downtime end", "kelm.check.downtime"},
      {"kelm.check.ignore_products", Kind::text, Written::missing, ignored, ignored, true, true, "Ignore products"},
  };
}

// Builds the map that the backend gets for a config, and that is_unchanged compares with the
// stored one.
Map config_object(const DefaultConfig& config) {
  if (config.kind == Kind::boolean) {
    // A boolean config has no possible values, editable or multi-value fields. The default is true
    // for exactly the text "true"; any other text gives false.
    return Map{{"type", "BoolConfig"},
               {"id", std::string(config.id)},
               {"description", config.description},
               {"defaultValues", List{Value(config.defaults.front() == "true")}}};
  }
  return Map{{"type", "UnicodeConfig"},
             {"id", std::string(config.id)},
             {"description", config.description},
             {"possibleValues", text_list(config.possible)},
             {"defaultValues", text_list(config.defaults)},
             {"editable", config.editable},
             {"multiValue", config.multi_value}};
}

// Sends the type, id and description alone, so the defaults and possible values are not part of
// the update.
void update_description(backend::Backend& backend, std::string_view type, std::string_view id, const std::string& description) {
  call(backend, "config_updateObject",
       {Value(Map{{"type", std::string(type)}, {"id", std::string(id)}, {"description", description}})});
}

// The config states that the legacy append values give a config created now.
void migrate_legacy_values(const DefaultConfig& config, Run& run, List& states) {
  // Goes host by host and adds at most one state per host. Nothing is written here: the states are
  // collected and sent once the configs have been created.
  for (const auto& [host_id, values] : run.legacy()) {
    // The first match wins, so of "vga=791" and a later "vga=788" on the same host, 791 is taken.
    const auto found = std::find_if(values.begin(), values.end(), [&](const std::string& value) {
      // A flag must equal the whole value, so "noapic" does not match "noapic=1". The other
      // migrations match on the prefix, which includes the equals sign.
      return config.migration == Migration::flag ? value == config.legacy : value.starts_with(config.legacy);
    });
    if (found == values.end()) continue;
    List state_values;
    if (config.migration == Migration::flag) {
      state_values.emplace_back(true);
    } else {
      // What follows the prefix, without outer blanks: "vga= 791" gives "791".
      const std::string_view rest = kelm::utils::trim(std::string_view(*found).substr(config.legacy.size()));
      if (config.migration == Migration::single) {
        // A bare "vga=" carries no value, so the host gets no state and keeps the default of the
        // config.
        if (rest.empty()) continue;
        state_values.emplace_back(std::string(rest));
      } else {
        // "nomsi, noaer" has 12 characters: the first pass takes "nomsi" up to the comma at 5, the
        // second starts at 6 and trims " noaer" to "noaer", and start then becomes 13, which ends
        // the loop. Empty parts, as in "a,,b", are dropped.
        for (std::size_t start = 0; start <= rest.size();) {
          // When no comma is left, find returns npos; the minimum turns that into the end of the
          // text, so the last part is taken like the others.
          const std::size_t comma = std::min(rest.find(',', start), rest.size());
          const std::string_view part = kelm::utils::trim(rest.substr(start, comma - start));
          if (!part.empty()) state_values.emplace_back(std::string(part));
          start = comma + 1;
        }
      }
    }
    configs_log().info("Migrating legacy append value '{}' for host '{}'", *found, host_id);
    // The host id serves as objectId, so the value applies to that host alone while the default of
    // the config stays as the table has it.
    states.emplace_back(Map{{"type", "ConfigState"},
                            {"configId", std::string(config.id)},
                            {"objectId", host_id},
                            {"values", std::move(state_values)}});
  }
}

// The configuration-server URL config, or none when it is right as it stands.
std::optional<Map> configserver_url_config(backend::Backend& backend, const std::string& external_url) {
  const Value found = call(backend, "config_getObjects", {}, Map{{"id", "clientconfig.configserver.url"}});
  std::vector<std::string> possible;
  std::vector<std::string> defaults;
  if (found.is_list() && !found.as_list().empty()) {
    const Map& existing = found.as_list().front().as_map();
    possible = texts_of(*existing.find("possibleValues"));
    defaults = texts_of(*existing.find("defaultValues"));
    const bool in_defaults = std::find(defaults.begin(), defaults.end(), external_url) != defaults.end();
    const bool in_possible = std::find(possible.begin(), possible.end(), external_url) != possible.end();
    // The URL has to be in both lists for the config to count as right. Being merely possible is
    // not enough.
    if (in_defaults && in_possible) return std::nullopt;
  }
  // Covers both a config that does not exist and one stored without possible values. In either
  // case the external URL becomes the sole entry of both lists.
  if (possible.empty()) {
    possible = {external_url};
    defaults = {external_url};
  } else {
    // Added to the URLs already there, so entries for other config servers survive. With possible
    // {A}, no defaults and external URL B, the result is possible {A, B} and defaults {B}.
    if (std::find(possible.begin(), possible.end(), external_url) == possible.end()) possible.push_back(external_url);
    if (defaults.empty()) defaults = {external_url};
  }
  return Map{{"type", "UnicodeConfig"},
             {"id", "clientconfig.configserver.url"},
             {"description", "URL(s) of KELM config service(s) to use"},
             {"possibleValues", text_list(possible)},
             {"defaultValues", text_list(defaults)},
             {"editable", true},
             {"multiValue", true}};
}

// Matches endings, one prefix and two whole ids. No default config may have an id that matches
// here: it would be created in one run and deleted in the next.
bool is_obsolete(std::string_view id) {
  return id.ends_with(".product_cache.outdated") || id.ends_with(".product.cache.outdated") ||
         id.starts_with("vestrel.meta_config.wan") || id == "product_sort_algorithm" || id == "clientconfig.dhcpd.filename";
}

// An unknown config, or one whose description is absent or not a string, counts as different.
// Callers check that the config exists before they act on a false result.
bool description_is(const Run& run, std::string_view id, const std::string& description) {
  const auto found = run.existing.find(std::string(id));
  if (found == run.existing.end()) return false;
  const Value* stored = found->second.find("description");
  return stored != nullptr && stored->is_string() && stored->as_string() == description;
}

// Works on its own copy and drops duplicates, so two lists compare equal when they hold the same
// set of texts.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The stored config holds what `config` would write.
bool is_unchanged(const Run& run, const DefaultConfig& config) {
  const auto found = run.existing.find(std::string(config.id));
  if (found == run.existing.end()) return false;
  const Map& stored = found->second;
  // Built by config_object, so the comparison covers just what would be written.
  const Map wanted = config_object(config);
  for (const char* field : {"type", "description", "editable", "multiValue"}) {
    const Value* have = stored.find(field);
    const Value* want = wanted.find(field);
    // A boolean config has no such field, so whatever is stored under it does not matter.
    if (want == nullptr) continue;
    // Compared as text, so a value stored in another type but with the same text counts as equal.
    // A field absent from the stored config counts as a change.
    if (have == nullptr || kelm::types::to_text(*have) != kelm::types::to_text(*want)) return false;
  }
  for (const char* field : {"defaultValues", "possibleValues"}) {
    const Value* have = stored.find(field);
    const Value* want = wanted.find(field);
    if (want == nullptr) continue;
    // Order is ignored because the backend may return the values in a different one, and that
    // alone should not cause a rewrite.
    if (have == nullptr || sorted(texts_of(*have)) != sorted(texts_of(*want))) return false;
  }
  return true;
}

// Fills with blanks on the right up to `width`, counted in bytes. Longer text is returned whole,
// not cut.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// Copied into the config kelm.check.ignore_products when that is missing. Changing this list has
// no effect on a server that already has the config.
const std::vector<std::string_view> CHECK_DEFAULT_IGNORE_PRODUCTS = {
    "kelm-script",       "kelm-client-agent", "kelm-script-test", "kelm-auto-update",   "shutdownwanted",
    "windows10-upgrade", "windows-activate",  "windows-sysprep",  "kelm-local-image",   "kelm-uefi-netboot",
    "kelm-wan-config-on", "kelm-wan-config-off", "win-pe",        "windomain",          "hwaudit",
    "swaudit"};

// The number in front of each level is its position in the table, so the order must match the
// values "0" to "7" offered by the loglevel config. The text is also compared with the stored
// description, so any change to it leads to an update on the next run.
std::string kernel_loglevel_description() {
  static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
      {"KERN_EMERG", "system is unusable"},     {"KERN_ALERT", "action must be taken immediately"},
      {"KERN_CRIT", "critical conditions"},     {"KERN_ERR", "error conditions"},
      {"KERN_WARNING", "warning conditions"},   {"KERN_NOTICE", "normal but significant condition"},
      {"KERN_INFO", "informational"},           {"KERN_DEBUG", "debug-level messages"}};
  std::string out = "Kernel log level to use on boot.";
  int level = 0;
  for (const auto& [name, meaning] : kLevels) {
    // "(KERN_EMERG)" has 12 characters and gets 3 blanks. The longest name, "(KERN_WARNING)", has
    // 14, so at least one blank remains before the meaning.
    out += fmt::format(" \n{} {}{}", level++, padded(fmt::format("({})", name), 15), meaning);
  }
  return out + " \n";
}

std::string kelm_loglevel_description() {
  // Ten levels, numbered from 0 by position, to match the values "0" to "9" of the kelm_loglevel
  // config.
  static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
      {"NONE", "Logging disabled"},         {"ESSENTIAL", "Essential messages"}, {"CRITICAL", "Critical conditions"},
      {"ERROR", "Error conditions"},        {"WARNING", "Warning conditions"},   {"NOTICE", "Significant but normal conditions"},
      {"INFO", "Informational messages"},   {"DEBUG", "Debug-level messages"},   {"TRACE", "Trace-level messages"},
      {"LOG_SECRET", "Secret information"}};
  std::string out = "Specifies the KELM log level for the bootimage.";
  int level = 0;
  for (const auto& [name, meaning] : kLevels) {
    // Here the colon counts towards the width: "(NONE):" has 7 characters and gets 9 blanks, while
    // the longest, "(LOG_SECRET):", has 13 and gets 3.
    out += fmt::format(" \n{} {}{}", level++, padded(fmt::format("({}):", name), 16), meaning);
  }
  return out + " \n";
}

// Builds a Markdown table whose columns are as wide as their headings. The codes in it are the
// ones the vga config offers as possible values, next to "normal".
std::string vga_description() {
  static constexpr std::string_view kHeader[] = {"Color Depth", "800x600", "1024x768", "1152x864", "1280x1024", "1600x1200"};
  // The empty cell stands for a resolution without a code at that depth. It must stay in place, or
  // the codes after it move under the wrong heading.
  static constexpr std::string_view kRows[][6] = {{"8 bit", "771", "773", "353", "775", "796"},
                                                  {"16 bit", "788", "791", "355", "794", "798"},
                                                  {"24 bit", "789", "792", "", "795", "799"}};
  auto row = [](const auto& cells) {
    std::string out = "|";
    for (std::size_t i = 0; i < 6; ++i) out += " " + padded(cells[i], kHeader[i].size()) + " |";
    return out;
  };
  std::string separator = "|";
  // Two more dashes than the heading has characters, because row puts a blank on either side of a
  // cell: "800x600" gets 9 dashes.
  for (const auto header : kHeader) separator += std::string(header.size() + 2, '-') + "|";
  return lines({"Configure VGA resolution and color depth.", "", row(kHeader), separator, row(kRows[0]), row(kRows[1]),
                row(kRows[2]), "", "Use `normal` for 80×25 text mode without framebuffer."});
}

// Finds the name between a marker and " is". From "SID for domain EXAMPLE is: S-1-5-21" it returns
// EXAMPLE, in the case of the original output.
std::optional<std::string> parse_windows_domain(std::string_view output) {
  // Lower-casing byte by byte keeps the length, so a position found in this copy is valid in
  // `output` too.
  std::string lower(output);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole output is searched for a domain before the local machine is considered, so a domain
  // wins even when the machine's line comes first.
  for (const std::string_view marker : {"sid for domain ", "sid for local machine "}) {
    for (std::size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      const std::size_t start = at + marker.size();
      std::size_t end = start;
      while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end]))) ++end;
      // Nothing but white space or the end of the output follows the marker, so the search goes on
      // to the next place it occurs.
      if (end == start) continue;
      // `end` is at most the length of the text, which compare accepts. At the very end there is
      // nothing left to match " is", so a cut-off line is not taken as a name.
      if (lower.compare(end, 3, " is") == 0) return std::string(output.substr(start, end - start));
    }
  }
  return std::nullopt;
}

// A failure to run the command is treated like having no domain: it is logged and setup goes on.
std::optional<std::string> get_windows_domain() {
  try {
    return parse_windows_domain(kelm::system::execute({"net", "getdomainsid"}).standard_output);
  } catch (const std::exception& error) {
    configs_log().info("Could not get domain: {}", error.what());
    return std::nullopt;
  }
}

// Fills in depot URLs and removes a surplus slash after the scheme, then sends the changed depots
// in one update.
void auto_correct_depot_urls(backend::Backend& backend) {
  const auto depots = backend.registry()
                          .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                                Map{{"type", List{"KelmConfigserver", "KelmDepotserver"}}})
                          .objects();
  List changed;
  for (const auto& depot : depots) {
    // A copy to work on, so the object returned by the backend stays as it was.
    kelm::objects::BaseObject object = depot->clone();
    // Tells whether anything was filled in. The loop below can set this to true but does not reset
    // it.
    bool change = backend::rpc::auto_fill_depotserver_urls(object);
    for (const char* field : {"depotRemoteUrl", "depotWebdavUrl", "repositoryRemoteUrl", "workbenchRemoteUrl"}) {
      const Value& url = object.get(field);
      if (!url.is_string()) continue;
      std::string text = url.as_string();
      const std::size_t at = text.find(":///");
      if (at == std::string::npos) continue;
      text.replace(at, 4, "://");
      object.set(field, Value(text));
      change = true;
    }
    if (change) changed.emplace_back(object.to_hash());
  }
  if (changed.empty()) return;
  // Held to the end of the function, so the update below runs while events are disabled.
  auto events_off = backend.events_disabled();
  call(backend, "host_updateObjects", {Value(std::move(changed))});
}

// Resets pending actions for products that the client's depot does not offer. It works depot by
// depot: all known product ids minus those on the depot are the unavailable ones.
void cleanup_product_on_clients(backend::Backend& backend) {
  // The action requests that count as pending. Rows with any other request are not fetched and so
  // not changed.
  static const List kPending{"setup", "uninstall", "update", "once", "always", "custom"};
  // Without any pending action there is nothing to reset: the client-to-depot map is not needed.
  if (call(backend, "productOnClient_getIdents", {}, Map{{"returnType", "dict"}, {"actionRequest", kPending}}).as_list().empty()) {
    return;
  }
  // Groups the clients by depot, so products and rows are asked for once per depot and not once
  // per client.
  std::map<std::string, std::vector<std::string>> clients_of_depot;
  const Value assignments = call(backend, "configState_getClientToDepotserver", {}, Map{{"masterOnly", true}});
  for (const Value& entry : assignments.as_list()) {
    const Map& map = entry.as_map();
    clients_of_depot[kelm::types::to_text(*map.find("depotId"))].push_back(kelm::types::to_text(*map.find("clientId")));
  }
  if (clients_of_depot.empty()) return;
  std::set<std::string> products;
  const Value product_idents = call(backend, "product_getIdents", {}, Map{{"returnType", "dict"}});
  for (const Value& ident : product_idents.as_list()) {
    products.insert(kelm::types::to_text(*ident.as_map().find("id")));
  }
  for (const auto& [depot, clients] : clients_of_depot) {
    // Starts with all products and loses those found on the depot: with products a, b, c and a
    // depot holding a and c, b is left.
    std::set<std::string> unavailable = products;
    const Value on_depot = call(backend, "productOnDepot_getIdents", {}, Map{{"returnType", "dict"}, {"depotId", depot}});
    for (const Value& ident : on_depot.as_list()) {
      unavailable.erase(kelm::types::to_text(*ident.as_map().find("productId")));
    }
    if (unavailable.empty()) continue;
    const Value rows = call(backend, "productOnClient_getObjects", {},
                            Map{{"productId", text_list({unavailable.begin(), unavailable.end()})},
                                {"clientId", text_list(clients)},
                                {"actionRequest", kPending}});
    if (rows.as_list().empty()) continue;
    List updated;
    for (const Value& row : rows.as_list()) {
      Map map = row.as_map();
      // Replaces the value already in the row; a plain insert would keep the old request. The
      // other fields go back as they were read.
      map.insert_or_assign("actionRequest", "none");
      updated.emplace_back(std::move(map));
    }
    configs_log().info("Setting action request of {} productOnClients to 'none' for unavailable product", updated.size());
    // Lives until the end of this pass of the loop, so events are disabled for this depot's update
    // and not for the reads of the next one.
    auto events_off = backend.events_disabled();
    call(backend, "productOnClient_updateObjects", {Value(std::move(updated))});
  }
}

// Entry point of the setup. Servers in another role return at once. It can be run repeatedly: what
// already exists is skipped or compared before it is written.
void setup_configs(ConfigsContext& context) {
  if (context.server_role != "configserver") return;
  backend::Backend& backend = *context.backend;
  Run run{.context = context, .config_ids = {}, .existing = {}, .depot_ids = {}, .legacy_append = {}};
  const Value stored = call(backend, "config_getObjects");
  for (const Value& config : stored.as_list()) {
    const std::string id = kelm::types::to_text(*config.as_map().find("id"));
    run.config_ids.insert(id);
    run.existing.emplace(id, config.as_map());
  }
  for (const auto& id : texts_of(call(backend, "host_getIdents", {},
                                      Map{{"returnType", "str"}, {"type", List{"KelmConfigserver", "KelmDepotserver"}}}))) {
    run.depot_ids.push_back(id);
  }
  // Failing to correct URLs is logged and does not stop the setup. The steps after it have no such
  // guard, so their exceptions end the run and reach the caller.
  try {
    auto_correct_depot_urls(backend);
  } catch (const std::exception& error) {
    configs_log().error("Failed to auto-correct depot URLs: {}", error.what());
  }
  cleanup_product_on_clients(backend);

  // Both lists are collected first and sent together after the loop, which keeps the number of
  // backend calls low.
  List creates;
  List states;
  if (auto url = configserver_url_config(backend, context.external_url)) {
    configs_log().info("Creating config 'clientconfig.configserver.url'");
    creates.emplace_back(std::move(*url));
  }
  for (DefaultConfig& config : default_configs()) {
    const bool exists = run.config_ids.contains(std::string(config.id));
    if (exists && config.written == Written::missing) continue;
    if (exists && config.written == Written::missing_else_description) {
      if (!description_is(run, config.id, config.description)) {
        update_description(backend, config.kind == Kind::boolean ? "BoolConfig" : "UnicodeConfig", config.id,
                           config.description);
      }
      continue;
    }
    // Comes after the skips above, so no password is generated and no domain looked up for a
    // config that is merely missing-only and already there.
    if (config.values != nullptr) config.values(config, run);
    // A config written at every run is left alone when it is right already.
    if (exists && config.written == Written::always && is_unchanged(run, config)) continue;
    configs_log().info("Creating config '{}'", config.log_name.empty() ? config.id : config.log_name);
    creates.emplace_back(config_object(config));
    // Legacy values are taken over at the moment the config is created. Once it exists they are
    // ignored, so later changes to host values are not overwritten.
    if (config.migration != Migration::none && !exists) migrate_legacy_values(config, run, states);
  }
  // The old config is kept, since its states are the source of the migration. It just gets a
  // description that points to the new ones, and is left alone once it has it.
  if (run.config_ids.contains(std::string(kLegacyAppend)) &&
      !description_is(run, kLegacyAppend,
                      "**OBSOLETE**, please use the specific configs instead: netboot.linux-bootimage.cmdline.*")) {
    configs_log().info("Updating config '{}'", kLegacyAppend);
    update_description(backend, "UnicodeConfig", kLegacyAppend,
                       "**OBSOLETE**, please use the specific configs instead: netboot.linux-bootimage.cmdline.*");
  }
  // Must come before the states below, whose configId may name a config created by this call.
  if (!creates.empty()) call(backend, "config_createObjects", {Value(std::move(creates))});
  if (!states.empty()) call(backend, "configState_createObjects", {Value(std::move(states))});

  List obsolete;
  // Walks the ids read at the start, so a config created above is not considered for removal in
  // this run.
  for (const auto& id : run.config_ids) {
    if (!is_obsolete(id)) continue;
    configs_log().info("Removing config '{}'", id);
    obsolete.emplace_back(id);
  }
  if (!obsolete.empty()) call(backend, "config_delete", {Value(std::move(obsolete))});

  for (const DefaultConfig& config : check_configs()) {
    if (run.config_ids.contains(std::string(config.id))) continue;
    // The two downtime configs share one log name, so this line can appear twice with the same
    // text.
    configs_log().info("Creating config '{}'", config.log_name.empty() ? config.id : config.log_name);
    call(backend, "config_createObjects", {Value(List{Value(config_object(config))})});
  }
}

}  // namespace vozarerid::setup
