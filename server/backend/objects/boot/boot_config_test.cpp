/*
 * Exercises boot_getConfig through a backend on a test database, from recognising the client to
 * the finished GRUB text. The fixture builds one configuration server, one further depot, two
 * clients and a netboot product that both depots hold, with a pending action for c1. Tests change
 * this state through backend methods or SQL, boot, and compare the answer, the stored rows or the
 * rendered text. Rendered configurations are also passed to grub-script-check in several tests.
 * The fixture needs the database and Redis, and places its template files below a directory of its
 * own.
 */
#include "server/backend/objects/boot/boot_config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logging/secret_filter.hpp"
#include "common/system/execute.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/acl/acl_file.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::boot {
namespace {

using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// c1's host key; the tests look for it behind "pckey=" in the rendered command line.
constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

// The product snippet of the boot image, as a netboot installation would ship it.
constexpr const char* kDefaultSnippet =
    "menuentry \"Start {{ product.id }} on %hostname%\" {\n"
    "\tlinux /kelm/kelm-linux-bootimage/vmlinuz {{ kelm_linux_bootimage.cmdline() }}\n"
    "\tinitrd /kelm/kelm-linux-bootimage/initrd.img\n"
    "}\n";

// Reads below VOZARERID_SOURCE_DIR, or below the current directory when that is not set. A file
// that cannot be opened gives an empty text, which the boot then reports as a missing template.
std::string source_file(const std::string& relative) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(source == nullptr ? "." : source) / relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every test starts from the same hosts, configs and product. c1 has a system UUID, a host key and
// a pending action; c2 has just a hardware address, so lookups and missing data can be told apart.
class BootConfigTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // The base fixture may have skipped the test, and then there is no database to fill.
    if (IsSkipped()) return;
    // Product writes clear the product-ordering cache in Redis.
    REQUIRE_REDIS();
    // The prefix is kept so that TearDown can delete this test's keys.
    redis_prefix_ = redis::testing::use_test_server();
    // The database fixture has placed the fixed paths below a directory of its own.
    write_file(main_template(), source_file("data/grub/grub.cfg"));
    // get_boot_config reads this file for products that bring no template of their own, such as
    // win10 as it is created below.
    write_file(kelm::utils::fixed_path("/tftpboot/kelm/kelm-linux-bootimage/grub.cfg"), kDefaultSnippet);
    write_file(root_ / "acl.conf", ".*: all\n");
    // The access list is handed over empty and filled after make_backend, because reading the ACL
    // file needs the method names, which exist once the groups have registered.
    auto acl = std::make_shared<acl::AccessControlList>();
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &rpc::register_product_on_depot_methods,
                  &rpc::register_product_on_client_methods, &rpc::register_product_property_methods,
                  &rpc::register_product_property_state_methods, kBootGroup.register_methods},
                 std::make_shared<acl::ProtectedAccess>(acl));
    acl->install(std::make_shared<const acl::AclMap>(acl::read_acl_file(root_ / "acl.conf", {}),
                                                     backend().registry().names()));
    create("host_createObjects",
           {Map{{"type", "KelmConfigserver"}, {"id", "config.test.local"}, {"ipAddress", "10.0.0.1"}},
            Map{{"type", "KelmDepotserver"}, {"id", "d1.test.local"}, {"ipAddress", "10.1.2.3"}},
            Map{{"type", "KelmClient"},
                {"id", "c1.test.local"},
                {"hardwareAddress", "00:11:22:33:44:01"},
                {"systemUUID", "d2f0ac5e-1b6c-4b5e-9f0e-6c2a7f1d0001"},
                {"kelmHostKey", kHostKey}},
            Map{{"type", "KelmClient"}, {"id", "c2.test.local"}, {"hardwareAddress", "00:11:22:33:44:02"}}});
    // These defaults make the configuration server everyone's depot, let any identifier find a
    // client (the list is empty), and turn unknown devices away. Tests override them with config
    // states.
    create("config_createObjects",
           {Map{{"type", "UnicodeConfig"}, {"id", "clientconfig.depot.id"}, {"defaultValues", List{"config.test.local"}}},
            Map{{"type", "UnicodeConfig"},
                {"id", "clientconfig.configserver.url"},
                {"defaultValues", List{"https://config.test.local:4447/"}}},
            Map{{"type", "UnicodeConfig"},
                {"id", "netboot.host_identifiers"},
                {"multiValue", true},
                {"possibleValues", List{"system_uuid", "mac_address"}},
                {"defaultValues", List{}}},
            Map{{"type", "BoolConfig"}, {"id", "netboot.pxe_boot_unknown_devices"}, {"defaultValues", List{false}}},
            Map{{"type", "BoolConfig"}, {"id", "netboot.use_host_onetime_password"}, {"defaultValues", List{false}}},
            Map{{"type", "BoolConfig"}, {"id", "netboot.linux-bootimage.cmdline.quiet"}, {"defaultValues", List{true}}}});
    create("product_createObjects",
           {Map{{"type", "NetbootProduct"}, {"id", "win10"}, {"productVersion", "1.0"}, {"packageVersion", "1"}}});
    // Both depots hold the product, so a test can move c1 to d1 and still get win10.
    for (const char* depot : {"config.test.local", "d1.test.local"}) {
      create("productOnDepot_createObjects", {Map{{"type", "ProductOnDepot"},
                                                  {"productId", "win10"},
                                                  {"productType", "NetbootProduct"},
                                                  {"productVersion", "1.0"},
                                                  {"packageVersion", "1"},
                                                  {"depotId", depot}}});
    }
    // c1 starts with a pending action; c2 has none until a test creates one.
    action("c1.test.local", "setup");
  }

  void TearDown() override {
    // An empty prefix means SetUp stopped before it chose the Redis server, so there is nothing to
    // delete or reset.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  // Calls any method that takes one list of objects, so the tests use it for updates as well.
  void create(std::string_view method, List objects) { backend().call(method, {Value(std::move(objects))}); }
  // Sets win10's action for the client. A second call replaces the request stored before, which
  // lets a test go from "always" back to "setup".
  void action(const std::string& client, const std::string& request) {
    create("productOnClient_createObjects", {Map{{"type", "ProductOnClient"},
                                                 {"productId", "win10"},
                                                 {"productType", "NetbootProduct"},
                                                 {"clientId", client},
                                                 {"actionRequest", request}}});
  }
  // A later call for the same config and object replaces the earlier values.
  void config_state(const std::string& config, const std::string& object, List values) {
    create("configState_createObjects",
           {Map{{"type", "ConfigState"}, {"configId", config}, {"objectId", object}, {"values", std::move(values)}}});
  }
  // A snippet of win10 that shows its property "lang" and the boot image's command line.
  void product_template() {
    create("product_updateObjects", {Map{{"type", "NetbootProduct"},
                                         {"id", "win10"},
                                         {"productVersion", "1.0"},
                                         {"packageVersion", "1"},
                                         {"pxeConfigTemplate", "menuentry \"lang=%lang%\" {\n\tlinux /vmlinuz "
                                                               "{{ kelm_linux_bootimage.cmdline() }}\n}"}}});
  }
  // Property states of win10: (property, object, value) each.
  void property_states(std::initializer_list<std::array<const char*, 3>> states) {
    List objects;
    for (const auto& [property, object, value] : states) {
      objects.emplace_back(Map{{"type", "ProductPropertyState"},
                               {"productId", "win10"},
                               {"propertyId", property},
                               {"objectId", object},
                               {"values", List{value}}});
    }
    create("productPropertyState_createObjects", std::move(objects));
  }
  // Goes through the registry by method name, so the binding of arguments and the role check are
  // tested along with the boot itself.
  Map boot(Map arguments, const acl::CallContext& context = admin()) {
    return backend().call_as(context, "boot_getConfig", {}, std::move(arguments)).as_map();
  }
  // The path depends on the directory the base fixture has set, so it must be asked for after
  // FamilyDatabase::SetUp.
  static std::string main_template() { return kelm::utils::fixed_path("/usr/share/vozarerid/grub.cfg"); }
  static acl::CallContext admin() { return acl::CallContext::of({.name = "adminuser", .is_admin = true}); }
  std::string text(const Map& map, std::string_view key) {
    const Value* v = map.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : "<none>";
  }
  // Takes the first entry, so the client must have at least one product action.
  Map action_of(const std::string& client) {
    const Value list = backend().call("productOnClient_getObjects", {}, Map{{"clientId", client}});
    return list.as_list().front().as_map();
  }
  // grub-script-check accepts `config`; without the program nothing is checked, which fails.
  void expect_valid_grub(const std::string& config) {
    if (!std::filesystem::exists("/usr/bin/grub-script-check")) {
      ADD_FAILURE() << "grub-script-check is missing (scripts/install-deps installs grub-common): not checked";
      return;
    }
    write_file(root_ / "check.cfg", config);
    EXPECT_NO_THROW(kelm::system::execute({"grub-script-check", (root_ / "check.cfg").string()})) << config;
  }

  // Empty until SetUp has reached the Redis server; TearDown relies on that.
  std::string redis_prefix_;
  kelm::testing::TempDir root_;
};

// Follows one "FILE_LOAD" boot from the answer to the stored action, then boots again to see that
// the action has been used up.
TEST_F(BootConfigTest, KnownClientWithAction) {
  const Map answer = boot({{"client_id", "c1.test.local"}, {"usage", "FILE_LOAD"}});
  // Six fields although no file name was computed: values that are not set stay in the answer as
  // null.
  EXPECT_EQ(answer.size(), 6U);
  EXPECT_EQ(text(answer, "depot_id"), "config.test.local");
  EXPECT_EQ(text(answer, "client_id"), "c1.test.local");
  EXPECT_EQ(text(answer, "product_id"), "win10");
  EXPECT_EQ(text(answer, "pxe_boot_server"), "10.0.0.1");
  EXPECT_EQ(text(answer, "pxe_boot_filename"), "<none>");
  const std::string grub = text(answer, "grub_config");
  // The command line shows where its parts come from: "quiet" from a config default, the service
  // from the configserver URL with "rpc" added, and hn and dn from splitting c1.test.local at its
  // first dot. %hostname% in the snippet becomes c1.
  EXPECT_THAT(grub, HasSubstr("menuentry \"Start win10 on c1\" {\n\tlinux /kelm/kelm-linux-bootimage/vmlinuz quiet "
                              "service=https://config.test.local:4447/rpc host_id=c1.test.local hn=c1 dn=test.local "
                              "macaddress=00:11:22:33:44:01 product=win10 pckey=" +
                              std::string(kHostKey) + "\n"));
  // The one-time password is off by default, so the host key stands in the command line instead.
  EXPECT_THAT(grub, Not(HasSubstr("otp=")));
  expect_valid_grub(grub);
  // "FILE_LOAD" turned the request from "setup" to "none" and recorded the progress.
  EXPECT_EQ(text(action_of("c1.test.local"), "actionRequest"), "none");
  EXPECT_EQ(text(action_of("c1.test.local"), "actionProgress"), "pxe boot configuration read");
  // Without a pending action: the default configuration, no product.
  const Map again = boot({{"client_id", "c1.test.local"}});
  // The key is present with a null value; find() must not return a null pointer here.
  EXPECT_EQ(again.find("product_id")->is_null(), true);
  EXPECT_THAT(text(again, "grub_config"), Not(HasSubstr("Start win10")));
  expect_valid_grub(text(again, "grub_config"));
}

// Shows which usages touch the stored action: "FILE_LOAD" keeps an "always" request, and "DHCP"
// changes nothing.
TEST_F(BootConfigTest, UsageAlwaysAndDhcp) {
  action("c1.test.local", "always");
  (void)boot({{"client_id", "c1.test.local"}, {"usage", "FILE_LOAD"}});
  EXPECT_EQ(text(action_of("c1.test.local"), "actionRequest"), "always");
  // The progress is written although the request stays as it was.
  EXPECT_EQ(text(action_of("c1.test.local"), "actionProgress"), "pxe boot configuration read");
  action("c1.test.local", "setup");
  // The action is pending and the product is there, yet DHCP renders no text and leaves the
  // request at "setup".
  const Map dhcp = boot({{"client_id", "c1.test.local"}, {"usage", "DHCP"}, {"ip_version", 6}});
  EXPECT_TRUE(dhcp.find("grub_config")->is_null());
  EXPECT_EQ(text(action_of("c1.test.local"), "actionRequest"), "setup");
  // The main template must exist for every usage.
  std::filesystem::remove(main_template());
  // DHCP renders nothing, but without the file it fails like the other usages.
  EXPECT_THAT(kelm::testing::error_of([&] { (void)boot({{"client_id", "c1.test.local"}, {"usage", "DHCP"}}); }),
              HasSubstr("GRUB config template file '" + main_template() +
                        "' not found"));
}

// Runs through the ways to name the loader file. Spellings are normalised, so "amd64" and "X64"
// both give "x64", and "uefi" means the same as "UEFI".
TEST_F(BootConfigTest, LoaderFileNames) {
  // Without a protocol the path is relative, as for TFTP. A given server address replaces the
  // depot's in the HTTP form. With just the firmware or just the architecture there is no file
  // name.
  const struct {
    Map arguments;
    const char* file;
  } cases[] = {
      {{{"firmware_type", "UEFI"}, {"architecture", "X64"}, {"protocol", "HTTP"}},
       "http://10.0.0.1:4442/boot/kelm/loader/kelm-netboot.x64.efi"},
      {{{"firmware_type", "uefi"}, {"architecture", "amd64"}, {"protocol", "TFTP"}}, "kelm/loader/kelm-netboot.x64.efi"},
      {{{"firmware_type", "BIOS"}, {"architecture", "x86"}}, "kelm/loader/kelm-netboot.x86.bios"},
      {{{"firmware_type", "UEFI"}, {"architecture", "arm64"}, {"protocol", "HTTP"}, {"boot_server_address", "10.9.9.9"}},
       "http://10.9.9.9:4442/boot/kelm/loader/kelm-netboot.arm64.efi"},
      {{{"firmware_type", "UEFI"}}, "<none>"},
      {{{"architecture", "x64"}}, "<none>"},
  };
  for (const auto& c : cases) {
    // The copy leaves the table entry as it is, so a failure prints the case's own arguments
    // without the two added here.
    Map arguments = c.arguments;
    arguments.insert_or_assign("client_id", "c1.test.local");
    arguments.insert_or_assign("usage", "DHCP");
    EXPECT_EQ(text(boot(arguments), "pxe_boot_filename"), c.file) << kelm::types::repr(Value(c.arguments));
  }
}

// Walks through the ways a device is recognised, and what it gets when it is not.
TEST_F(BootConfigTest, RecognitionAndUnknownDevices) {
  config_state("clientconfig.depot.id", "c1.test.local", {"d1.test.local"});
  // By system UUID: the client's assigned depot, whatever depot was named.
  Map answer = boot({{"system_uuid", "D2F0AC5E-1B6C-4B5E-9F0E-6C2A7F1D0001"}, {"depot_id", "config.test.local"}});
  // The UUID was stored in lower case and is found by its upper-case form.
  EXPECT_EQ(text(answer, "client_id"), "c1.test.local");
  // The request named config.test.local, but c1's own depot config wins, and the boot server
  // address follows the depot.
  EXPECT_EQ(text(answer, "depot_id"), "d1.test.local");
  EXPECT_EQ(text(answer, "pxe_boot_server"), "10.1.2.3");
  // By hardware address, unless the client's identifiers leave it out.
  EXPECT_EQ(text(boot({{"hardware_address", "00-11-22-33-44-02"}, {"usage", "DHCP"}}), "client_id"), "c2.test.local");
  // From here c2 may be recognised by its UUID alone, so the same hardware address no longer leads
  // to it.
  config_state("netboot.host_identifiers", "c2.test.local", {"system_uuid"});
  answer = boot({{"hardware_address", "00:11:22:33:44:02"}});
  // c2 is now treated like an unknown device. The configuration server does not admit those, so
  // the answer holds the depot id and nothing else.
  EXPECT_EQ(answer.find("client_id")->is_null(), true);
  EXPECT_EQ(text(answer, "depot_id"), "config.test.local");
  EXPECT_TRUE(answer.find("grub_config")->is_null());
  EXPECT_TRUE(answer.find("pxe_boot_server")->is_null());
  // Unknown devices boot when their depot allows it.
  config_state("netboot.pxe_boot_unknown_devices", "d1.test.local", {true});
  // No client has this hardware address, so the depot named in the request is used, and its config
  // state admits the device.
  answer = boot({{"hardware_address", "00:11:22:33:44:99"}, {"depot_id", "d1.test.local"}});
  EXPECT_EQ(text(answer, "depot_id"), "d1.test.local");
  EXPECT_EQ(text(answer, "pxe_boot_server"), "10.1.2.3");
  EXPECT_THAT(text(answer, "grub_config"), HasSubstr("# GRUB configuration of d1.test.local\n"));
  expect_valid_grub(text(answer, "grub_config"));
  // With no client to blame, the error names the depot id that was asked for.
  EXPECT_THAT(kelm::testing::error_of([&] { (void)boot({{"depot_id", "nowhere.test.local"}}); }),
              HasSubstr("Depotserver with id 'nowhere.test.local' not found"));
}

TEST_F(BootConfigTest, DepotOfTheClient) {
  // An empty depot config leaves the client with the configuration server.
  config_state("clientconfig.depot.id", "c1.test.local", {""});
  // An empty value counts as no assignment, so the responsible depot is looked up instead.
  EXPECT_EQ(text(boot({{"client_id", "c1.test.local"}, {"usage", "DHCP"}}), "depot_id"), "config.test.local");
  // A depot config naming a host that is no depot assigns no depot.
  config_state("clientconfig.depot.id", "c1.test.local", {"c2.test.local"});
  // c2 exists as a host but not as a depot, so the read finds no depot and the error names the
  // client's assignment.
  EXPECT_THAT(kelm::testing::error_of([&] { (void)boot({{"client_id", "c1.test.local"}}); }),
              HasSubstr("No depot assignment for client 'c1.test.local'"));
}

// Each boot of a client with this config set gets a fresh password, which is stored, handed out in
// the command line and known to the log filter.
TEST_F(BootConfigTest, OneTimePasswords) {
  config_state("netboot.use_host_onetime_password", "c1.test.local", {true});
  std::string previous;
  // Two boots are needed to see the first password being replaced.
  for (int i = 0; i < 2; ++i) {
    const std::string grub = text(boot({{"client_id", "c1.test.local"}}), "grub_config");
    // Reads the table itself, so the check does not depend on what a backend method shows of the
    // password.
    const auto stored = rows("SELECT `oneTimePassword` FROM `HOST` WHERE `hostId` = 'c1.test.local'");
    ASSERT_EQ(stored.size(), 1U);
    const std::string otp = kelm::types::json_decode(stored.front()).as_map().find("oneTimePassword")->as_string();
    // 16 random bytes as two hex digits each give 32 characters.
    EXPECT_THAT(otp, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(otp, previous);
    EXPECT_THAT(grub, HasSubstr(" otp=" + otp + "\n"));
    EXPECT_THAT(grub, Not(HasSubstr("pckey=")));
    expect_valid_grub(grub);
    // The replaced password is void: only the current one stays with the log filter.
    EXPECT_TRUE(kelm::logging::SecretFilter::instance().is_secret(otp));
    // `previous` is empty in the first pass, where there is no older password to look for.
    if (!previous.empty()) EXPECT_FALSE(kelm::logging::SecretFilter::instance().is_secret(previous));
    previous = otp;
  }
}

// What a client writes into its own config states is data in its GRUB configuration: it breaks
// nothing, renders nothing and reaches no host key. Menu entries are the depot's.
TEST_F(BootConfigTest, ClientValuesAreDataInTheGrubConfiguration) {
  constexpr const char* kServerKey = "fedcba9876543210fedcba9876543210";
  // The fixture gives the configuration server no host key. With one set, a template that reached
  // it would show this text in the output.
  create("host_updateObjects",
         {Map{{"type", "KelmConfigserver"}, {"id", "config.test.local"}, {"kelmHostKey", kServerKey}}});
  // The fixture lacks these configs. They stand for three places a value can end up in: a GRUB
  // setting, the menu and the kernel command line.
  create("config_createObjects",
         {Map{{"type", "UnicodeConfig"}, {"id", "netboot.grub.timeout"}, {"defaultValues", List{"5"}}},
          Map{{"type", "UnicodeConfig"}, {"id", "netboot.grub.menu_entries"}, {"multiValue", true},
              {"defaultValues", List{}}},
          Map{{"type", "UnicodeConfig"}, {"id", "netboot.linux-bootimage.cmdline.title"}, {"defaultValues", List{}}}});
  // The depot's entries are template source; host keys are out of their reach too.
  config_state("netboot.grub.menu_entries", "config.test.local",
               {"menuentry \"Depot {{ depot.id }}{{ depot.kelmHostKey }}{{ client.kelmHostKey }}\" {\n\texit\n}"});
  // The values try line breaks, command separators, quotes, a closing brace, template syntax, GRUB
  // variables, backslashes and a comment sign, each of which would have a meaning if written
  // unquoted.
  const char* const hostile[] = {
      "3\nreboot", "3; reboot", "a\"b", "}", "{{ depot.kelmHostKey }}", "$(reboot)", "${root}", "c:\\x\\", "' #",
  };
  for (const char* value : hostile) {
    for (const char* config :
         {"netboot.grub.timeout", "netboot.grub.menu_entries", "netboot.linux-bootimage.cmdline.title"}) {
      config_state(config, "c1.test.local", {value});
    }
    // "setup" renders the product's snippet with its command line, while "none" renders the
    // default configuration with the menu entries. Both are needed to reach the three configs.
    for (const char* request : {"setup", "none"}) {
      action("c1.test.local", request);
      // A line break is refused with an error instead of being quoted, so there is no
      // configuration to check for this value.
      if (std::string_view(value).find('\n') != std::string_view::npos) {
        EXPECT_THAT(kelm::testing::error_of([&] { (void)boot({{"client_id", "c1.test.local"}}); }),
                    HasSubstr("Cannot write a line break or another control character into the GRUB "
                              "configuration: '3\\nreboot'"));
        continue;
      }
      const std::string grub = text(boot({{"client_id", "c1.test.local"}}), "grub_config");
      expect_valid_grub(grub);
      // The value "{{ depot.kelmHostKey }}" would put the key here if client values were rendered
      // as template source.
      EXPECT_THAT(grub, Not(HasSubstr(kServerKey))) << value;
      if (std::string_view(request) == "none") {
        // The menu entry is the depot's, not the client's value. Its two host key expressions
        // render to nothing, so the quote follows directly after the depot id.
        EXPECT_THAT(grub, HasSubstr("menuentry \"Depot config.test.local\" {\n")) << grub;
      } else {
        // The client's own key still reaches the command line by its regular way, whatever the
        // config values are.
        EXPECT_THAT(grub, HasSubstr(" pckey=" + std::string(kHostKey) + "\n")) << grub;
      }
    }
  }
}

// A boot of a client found by its hardware address, with a netboot action and property states,
// reads the client with its config states (with the defaults and its depot's), and the depot with
// the product action, the product on the depot, the product and its property states, in one
// statement each: the server's count of SELECTs on the connection the call used.
TEST_F(BootConfigTest, ReadsInFewStatements) {
  // Gives win10 a template that shows the property, so that the property states must really be
  // read.
  product_template();
  config_state("clientconfig.depot.id", "c1.test.local", {"d1.test.local"});
  config_state("netboot.linux-bootimage.cmdline.quiet", "d1.test.local", {false});
  property_states({{"lang", "d1.test.local", "de"}, {"lang", "c1.test.local", "fr"}});
  // The session stays open across the boot, since the counter belongs to one connection and has to
  // cover the boot's statements.
  auto scope = mysql().session();
  // Reading the counter is a SHOW statement, which Com_select does not count, so the measurement
  // adds nothing to the result.
  const auto selects = [&] {
    const auto row = scope->query_one("SHOW SESSION STATUS LIKE 'Com_select'");
    return std::stol(kelm::types::to_text(*row->find("Value")));
  };
  const long before = selects();
  const Map answer = boot({{"hardware_address", "00:11:22:33:44:01"}});
  const long statements = selects() - before;
  scope.close();
  EXPECT_EQ(text(answer, "product_id"), "win10");
  // The client's own "fr" wins over its depot's "de", which shows that both states took part in
  // the counted reads.
  EXPECT_THAT(text(answer, "grub_config"), HasSubstr("lang=fr"));
  // One statement may read the client with its config values, and one the depot with action,
  // product and property states.
  EXPECT_LE(statements, 2);
}

// The client read with its config values is the client as host_getObjects gives it, found by any
// of its keys, and its values are those of configState_getValues (the depot config is read with
// them): several default values amid
// possible values that are no default, and none. A key of no client,
// or of a host that is no client, finds none.
TEST_F(BootConfigTest, ClientReadWithItsValuesIsTheHostsRead) {
  // Fills in a text, a time and a number, so the comparison below covers different kinds of
  // fields.
  create("host_updateObjects", {Map{{"type", "KelmClient"},
                                    {"id", "c1.test.local"},
                                    {"description", "first"},
                                    {"lastSeen", "2024-05-06 07:08:09"},
                                    {"maxBandwidth", 100}}});
  // The defaults are stored in an order other than that of the possible values, and "beta" is no
  // default, so a read that mixed the two up would differ. The second config has a possible value
  // but no default.
  create("config_createObjects", {Map{{"type", "UnicodeConfig"},
                                      {"id", "netboot.grub.menu_entries"},
                                      {"multiValue", true},
                                      {"possibleValues", List{"zeta", "beta", "omega", "alpha"}},
                                      {"defaultValues", List{"omega", "zeta", "alpha"}}},
                                  Map{{"type", "UnicodeConfig"},
                                      {"id", "netboot.linux-bootimage.cmdline.title"},
                                      {"possibleValues", List{"x"}},
                                      {"defaultValues", List{}}}});
  // The expected client comes from the ordinary host read, not from values written out here, so
  // the two reads are held to the same result.
  const Value hosts = backend().call("host_getObjects", {}, Map{{"id", "c1.test.local"}});
  const Map expected = hosts.as_list().front().as_map();
  const Value state_read =
      backend().call("configState_getValues", {List{"netboot.*", "clientconfig.depot.id"}, List{"c1.test.local"}});
  const Map& expected_values = state_read.as_map().at("c1.test.local").as_map();
  // Makes sure the expected side itself has the three defaults; otherwise two equally incomplete
  // reads could agree.
  ASSERT_EQ(expected_values.at("netboot.grub.menu_entries").as_list().size(), 3u);
  for (const auto& [field, value] : std::vector<std::pair<const char*, const char*>>{
           {"id", "c1.test.local"},
           {"hardwareAddress", "00:11:22:33:44:01"},
           {"systemUUID", "d2f0ac5e-1b6c-4b5e-9f0e-6c2a7f1d0001"}}) {
    // This asks for "netboot.*" alone, while the expected values also hold clientconfig.depot.id.
    // They are equal because of_client reads the depot config without being asked.
    const auto read = rpc::HostConfigValues::of_client(backend(), {"netboot.*"}, field, value);
    ASSERT_TRUE(read.has_value()) << field;
    EXPECT_EQ(read->client()->serialize(), expected) << field;
    EXPECT_EQ(read->values(), expected_values) << field;
  }
  EXPECT_FALSE(rpc::HostConfigValues::of_client(backend(), {}, "hardwareAddress", "00:11:22:33:44:99").has_value());
  // d1 is an existing host but a depot, so a lookup for a client must not find it.
  EXPECT_FALSE(rpc::HostConfigValues::of_client(backend(), {}, "id", "d1.test.local").has_value());
}

// The product a boot renders is the version its depot holds, of the client's own pending action;
// a depot without the product boots the default configuration.
TEST_F(BootConfigTest, ProductOfTheDepot) {
  // Version 2.0 brings its own template, so the rendered text tells which version was used. The
  // fixture's 1.0 has none and falls back to the default snippet.
  create("product_createObjects", {Map{{"type", "NetbootProduct"},
                                       {"id", "win10"},
                                       {"productVersion", "2.0"},
                                       {"packageVersion", "1"},
                                       {"pxeConfigTemplate", "menuentry \"win10 2.0\" {\n\texit\n}"}},
                                   Map{{"type", "NetbootProduct"}, {"id", "ubuntu"}, {"productVersion", "1"},
                                       {"packageVersion", "1"}}});
  // d1 moves from version 1.0 to 2.0, while the configuration server keeps 1.0.
  create("productOnDepot_createObjects", {Map{{"type", "ProductOnDepot"},
                                              {"productId", "win10"},
                                              {"productType", "NetbootProduct"},
                                              {"productVersion", "2.0"},
                                              {"packageVersion", "1"},
                                              {"depotId", "d1.test.local"}}});
  // c2 gets an action for ubuntu, which is on no depot yet.
  create("productOnClient_createObjects", {Map{{"type", "ProductOnClient"},
                                               {"productId", "ubuntu"},
                                               {"productType", "NetbootProduct"},
                                               {"clientId", "c2.test.local"},
                                               {"actionRequest", "setup"}}});
  config_state("clientconfig.depot.id", "c1.test.local", {"d1.test.local"});
  Map answer = boot({{"client_id", "c1.test.local"}});
  EXPECT_EQ(text(answer, "product_id"), "win10");
  // The title comes from version 2.0's own template, the one d1 now holds.
  EXPECT_THAT(text(answer, "grub_config"), HasSubstr("menuentry \"win10 2.0\" {\n"));
  // On the configuration server the depot's version 1.0 with the default snippet.
  config_state("clientconfig.depot.id", "c1.test.local", {"config.test.local"});
  answer = boot({{"client_id", "c1.test.local"}});
  EXPECT_EQ(text(answer, "product_id"), "win10");
  EXPECT_THAT(text(answer, "grub_config"), HasSubstr("menuentry \"Start win10 on c1\" {\n"));
  // c2's action names a product no depot holds.
  answer = boot({{"client_id", "c2.test.local"}});
  // The client is still recognised; just the product is left out of the answer.
  EXPECT_EQ(text(answer, "client_id"), "c2.test.local");
  EXPECT_TRUE(answer.find("product_id")->is_null());
  EXPECT_THAT(text(answer, "grub_config"), Not(HasSubstr("ubuntu")));
  // Of two pending actions the first by product id.
  create("productOnDepot_createObjects", {Map{{"type", "ProductOnDepot"},
                                              {"productId", "ubuntu"},
                                              {"productType", "NetbootProduct"},
                                              {"productVersion", "1"},
                                              {"packageVersion", "1"},
                                              {"depotId", "config.test.local"}}});
  // c1's win10 action is still pending, because the boots above did not use "FILE_LOAD".
  create("productOnClient_createObjects", {Map{{"type", "ProductOnClient"},
                                               {"productId", "ubuntu"},
                                               {"productType", "NetbootProduct"},
                                               {"clientId", "c1.test.local"},
                                               {"actionRequest", "once"}}});
  // "ubuntu" sorts before "win10", although its action was created later.
  EXPECT_EQ(text(boot({{"client_id", "c1.test.local"}}), "product_id"), "ubuntu");
}

// The template files are read and parsed once, and again after each edit: every boot after an
// edit renders the new text.
TEST_F(BootConfigTest, TemplateFileEditsShow) {
  const std::string snippet = kelm::utils::fixed_path("/tftpboot/kelm/kelm-linux-bootimage/grub.cfg");
  // Each round rewrites both files and boots once. The second round fails if the cache keeps the
  // text of the first.
  for (const char* version : {"one", "two"}) {
    for (const std::string& file : {main_template(), snippet}) {
      const bool exists = std::filesystem::exists(file);
      // The old time is taken before writing, so that one second can be added to it afterwards.
      const auto mtime = exists ? std::filesystem::last_write_time(file) : std::filesystem::file_time_type();
      write_file(file, file == snippet ? fmt::format("menuentry \"snippet {}\" {{\n\texit\n}}\n", version)
                                       : fmt::format("# main {}\n{{{{ product.grub_cfg() }}}}", version));
      // An edit within the file system's time resolution still changes the modification time.
      if (exists) std::filesystem::last_write_time(file, mtime + std::chrono::seconds(1));
    }
    const std::string grub = text(boot({{"client_id", "c1.test.local"}}), "grub_config");
    // The whole text is compared, so an old part in either file would show. The snippet file ends
    // in a line break, but the rendered text does not.
    EXPECT_EQ(grub, fmt::format("# main {0}\nmenuentry \"snippet {0}\" {{\n\texit\n}}", version));
  }
}

// A config's changed default shows in the next boot.
TEST_F(BootConfigTest, ChangedDefaultsShow) {
  // Switches the default off and on again, so a value kept from an earlier boot would show in
  // either direction.
  for (const bool quiet : {true, false, true}) {
    create("config_updateObjects", {Map{{"type", "BoolConfig"},
                                        {"id", "netboot.linux-bootimage.cmdline.quiet"},
                                        {"defaultValues", List{quiet}}}});
    const std::string grub = text(boot({{"client_id", "c1.test.local"}}), "grub_config");
    // Looks for "quiet" between the kernel path and "service=", so that the word elsewhere in the
    // text does not count.
    EXPECT_EQ(grub.find("/vmlinuz quiet service=") != std::string::npos, quiet) << grub;
    EXPECT_THAT(grub, HasSubstr("service=https://config.test.local:4447/rpc "));
  }
}

// Which values a client gets: its own over its depot's over the defaults, the depot being the one
// its own depot config names, else the configuration server (whose depot config names only the
// depot the client boots from); property states alike.
TEST_F(BootConfigTest, InheritedValues) {
  // The template prints the property "lang", which makes the inherited property value visible next
  // to the config value.
  product_template();
  // Each case lists config states as (config, object, value) and property states as (property,
  // object, value), then the expected depot, the property's value and whether "quiet" is set. With
  // no property state the placeholder %lang% stays as it is. In the last case the client boots
  // from d1 but inherits from the configuration server: "es", and quiet by default.
  const struct {
    const char* name;
    std::vector<std::array<const char*, 3>> config_states;
    std::vector<std::array<const char*, 3>> property_states;
    const char* depot;
    const char* lang;
    bool quiet;
  } cases[] = {
      {"defaults", {}, {}, "config.test.local", "%lang%", true},
      {"own depot",
       {{"clientconfig.depot.id", "c1.test.local", "d1.test.local"},
        {"netboot.linux-bootimage.cmdline.quiet", "d1.test.local", "false"},
        {"netboot.linux-bootimage.cmdline.quiet", "config.test.local", "true"}},
       {{"lang", "d1.test.local", "de"}, {"lang", "config.test.local", "es"}},
       "d1.test.local",
       "de",
       false},
      {"own values over the depot's",
       {{"clientconfig.depot.id", "c1.test.local", "d1.test.local"},
        {"netboot.linux-bootimage.cmdline.quiet", "d1.test.local", "false"},
        {"netboot.linux-bootimage.cmdline.quiet", "c1.test.local", "true"}},
       {{"lang", "d1.test.local", "de"}, {"lang", "c1.test.local", "fr"}},
       "d1.test.local",
       "fr",
       true},
      {"depot named by the configuration server",
       {{"clientconfig.depot.id", "config.test.local", "d1.test.local"},
        {"netboot.linux-bootimage.cmdline.quiet", "d1.test.local", "false"}},
       {{"lang", "d1.test.local", "de"}, {"lang", "config.test.local", "es"}},
       "d1.test.local",
       "es",
       true},
  };
  for (const auto& c : cases) {
    // The cases must not see each other's states, so both tables are emptied first.
    execute("DELETE FROM `CONFIG_STATE`");
    execute("DELETE FROM `PRODUCT_PROPERTY_STATE`");
    for (const auto& [config, object, value] : c.config_states) {
      const std::string_view text = value;
      // The table holds texts only. "true" and "false" become booleans, as the quiet config is a
      // BoolConfig; other values stay texts.
      config_state(config, object, {text == "true" ? Value(true) : text == "false" ? Value(false) : Value(value)});
    }
    for (const auto& [property, object, value] : c.property_states) property_states({{property, object, value}});
    action("c1.test.local", "setup");
    const Map answer = boot({{"client_id", "c1.test.local"}});
    EXPECT_EQ(text(answer, "depot_id"), c.depot) << c.name;
    const std::string grub = text(answer, "grub_config");
    // "quiet " either stands directly before "service=" or is missing there, so one pattern checks
    // both outcomes along with the property.
    EXPECT_THAT(grub, HasSubstr(fmt::format("menuentry \"lang={}\" {{\n\tlinux /vmlinuz {}service=", c.lang,
                                            c.quiet ? "quiet " : "")))
        << c.name << "\n" << grub;
  }
}

// The command line takes the configs in the order the database sorts their ids, where "_" comes
// after the letters: the defaults' configs first, then those that only states name (left behind
// by a config's removal).
TEST_F(BootConfigTest, CommandLineInTheOrderOfConfigIds) {
  // In plain byte order "_" (95) comes before "a" (97), which would put a_b first. The database's
  // order puts aab first, so the two orders can be told apart.
  create("config_createObjects",
         {Map{{"type", "UnicodeConfig"}, {"id", "netboot.linux-bootimage.cmdline.a_b"}, {"defaultValues", List{"1"}}},
          Map{{"type", "UnicodeConfig"}, {"id", "netboot.linux-bootimage.cmdline.aab"}, {"defaultValues", List{"2"}}}});
  // Written by SQL because no config with these ids exists; the rows stand for states left over
  // from a removed config.
  execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
          "('netboot.linux-bootimage.cmdline.b_c', 'c1.test.local', '[\"3\"]'), "
          "('netboot.linux-bootimage.cmdline.bbc', 'c1.test.local', '[\"4\"]')");
  const std::string grub = text(boot({{"client_id", "c1.test.local"}}), "grub_config");
  // The two configs with defaults come first, aab before a_b, then the two known from states
  // alone, bbc before b_c.
  EXPECT_THAT(grub, HasSubstr(" product=win10 aab=2 a_b=1 bbc=4 b_c=3 ")) << grub;
}

// Checks that a call is refused before it boots anything, either for its caller or for an
// argument.
TEST_F(BootConfigTest, RefusalsAndBadArguments) {
  // The first two cases pass no arguments and fail by their context alone; the others use an
  // admin. The firmware error shows the value in upper case, so the test looks for "COREBOOT".
  const struct {
    acl::CallContext context;
    Map arguments;
    const char* error;
  } cases[] = {
      {acl::CallContext::no_session(), {}, "Invalid session"},
      {acl::CallContext::of({.name = "someone"}), {}, "Insufficient permissions"},
      {admin(), {{"ip_version", 5}}, "Invalid ip_version 5, allowed are 4, 6 and None"},
      {admin(), {{"protocol", "FTP"}}, "Invalid protocol 'FTP', allowed are 'TFTP', 'HTTP' and None"},
      {admin(), {{"architecture", "sparc"}}, "sparc"},
      {admin(), {{"firmware_type", "coreboot"}}, "COREBOOT"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(kelm::testing::error_of([&] { (void)boot(c.arguments, c.context); }), HasSubstr(c.error)) << c.error;
  }
}

}  // namespace
}  // namespace vozarerid::backend::boot
