#include "server/dhcpd/setup_dhcpd.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/ip_address.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::dhcpd {
namespace {

using kelm::testing::read_file;
using vozarerid::utils::testing::StubSystem;

utils::NamedIPInterface test_interface() {
  return {.ip = kelm::types::parse_ip_address("192.168.7.2"),
          .prefix_length = 24,
          .network = kelm::types::parse_ip_network("192.168.7.0/24"),
          .name = "eth0"};
}

std::string own_group() { return ::getgrgid(::getegid())->gr_name; }

class SetupDhcpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_.system_file("/etc/kelm/backends/dhcpd.conf",
                        "config = {\n    \"reloadConfigCommand\": \"sudo systemctl restart isc-dhcp-server\",\n}\n");
  }
  DhcpdControl control() {
    return DhcpdControl({.backend_config_dir = system_.root() + "/etc/kelm/backends",
                         .primary_address = [] { return std::string("192.168.7.2"); },
                         .lock_log_path = system_.root() + "/lock"});
  }
  std::string conf_path() const { return system_.root() + "/etc/dhcp/dhcpd.conf"; }
  void expect_dhcpd_accepts() {
    const auto dhcpd = kelm::system::find_program("dhcpd", "/usr/sbin:/sbin:/usr/bin:/bin");
    if (!dhcpd) {
      ADD_FAILURE() << "dhcpd is not installed (scripts/install-deps installs isc-dhcp-server): file not checked";
      return;
    }
    const auto result =
        kelm::system::execute({*dhcpd, "-t", "-q", "-cf", conf_path()}, kelm::system::AllowedExitCodes::any());
    EXPECT_EQ(result.exit_code, 0) << read_file(conf_path()) << result.standard_error;
  }

  StubSystem system_;
};

const char* const kPrepared =
    "use-host-decl-names on;\n"
    "subnet 192.168.7.0 netmask 255.255.255.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 192.168.7.2;\n"
    "\t\tif substring (option vendor-class-identifier, 19, 1) = \"0\" {\n"
    "\t\t\tfilename \"kelm/kelm-linux-bootimage/loader/kelm-netboot.bios\";\n"
    "\t\t}\n"
    "\t\telse if substring (option vendor-class-identifier, 19, 1) = \"7\" {\n"
    "\t\t\tfilename \"kelm/kelm-linux-bootimage/loader/shimx64.efi.signed\";\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

TEST_F(SetupDhcpdTest, PreparesAnEmptyFileAndRestartsOnce) {
  system_.system_file("/etc/dhcp/dhcpd.conf", "");
  auto dhcpd = control();
  setup_dhcpd(dhcpd, own_group(), test_interface);
  EXPECT_EQ(read_file(conf_path()), kPrepared);
  EXPECT_EQ(system_.calls(), std::vector<std::string>{"sudo [systemctl] [restart] [isc-dhcp-server]"});
  expect_dhcpd_accepts();
}

TEST_F(SetupDhcpdTest, APreparedFileStaysButGetsGroupAndMode) {
  system_.system_file("/etc/dhcp/dhcpd.conf", kPrepared);
  ::chmod(conf_path().c_str(), 0600);
  auto dhcpd = control();
  setup_dhcpd(dhcpd, own_group(), test_interface);
  EXPECT_EQ(read_file(conf_path()), kPrepared);
  EXPECT_TRUE(system_.calls().empty());
  struct stat st {};
  ASSERT_EQ(::stat(conf_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(st.st_gid, ::getegid());
}

TEST_F(SetupDhcpdTest, CorrectsBootFilesAndAddsGroupsToBareSubnets) {
  system_.system_file("/etc/dhcp/dhcpd.conf",
                      "use-host-decl-names on;\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n  group {\n"
                      "    next-server 10.0.0.1;\n"
                      "    if substring (option vendor-class-identifier, 19, 1) = \"0\" { filename \"old.bios\"; }\n"
                      "  }\n}\nsubnet 10.9.0.0 netmask 255.255.0.0 {\n}\n");
  auto dhcpd = control();
  setup_dhcpd(dhcpd, own_group(), test_interface);
  EXPECT_EQ(read_file(conf_path()),
            "use-host-decl-names on;\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n\tgroup {\n\t\tnext-server 10.0.0.1;\n"
            "\t\tif substring (option vendor-class-identifier, 19, 1) = \"0\" {\n"
            "\t\t\tfilename \"kelm/kelm-linux-bootimage/loader/kelm-netboot.bios\";\n\t\t}\n\t}\n}\n"
            "subnet 10.9.0.0 netmask 255.255.0.0 {\n\tgroup {\n\t\tnext-server 192.168.7.2;\n"
            "\t\tif substring (option vendor-class-identifier, 19, 1) = \"0\" {\n"
            "\t\t\tfilename \"kelm/kelm-linux-bootimage/loader/kelm-netboot.bios\";\n\t\t}\n"
            "\t\telse if substring (option vendor-class-identifier, 19, 1) = \"7\" {\n"
            "\t\t\tfilename \"kelm/kelm-linux-bootimage/loader/shimx64.efi.signed\";\n\t\t}\n\t}\n}\n");
  expect_dhcpd_accepts();
}

TEST_F(SetupDhcpdTest, DoesNothingWithControlDisabled) {
  system_.system_file("/etc/kelm/backends/dhcpd.conf", "config = {\n    \"enabled\": False,\n}\n");
  system_.system_file("/etc/dhcp/dhcpd.conf", "");
  auto dhcpd = control();
  setup_dhcpd(dhcpd, "no-such-group", [] () -> utils::NamedIPInterface { throw std::runtime_error("not asked"); });
  EXPECT_EQ(read_file(conf_path()), "");
}

TEST(DhcpdControlTest, ReloadsRunTheSettingsCommandAndSettingsReloadKeepsIt) {
  StubSystem system;
  system.system_file("/etc/dhcp/dhcpd.conf", "");
  system.system_file("/etc/kelm/backends/dhcpd.conf", "config = {\n    \"reloadConfigCommand\": [\"sudo\", \"one\"],\n}\n");
  DhcpdControl control({.backend_config_dir = system.root() + "/etc/kelm/backends",
                        .primary_address = [] { return std::string("192.168.7.2"); },
                        .lock_log_path = system.root() + "/lock",
                        .reload_gather = std::chrono::milliseconds(0)});
  EXPECT_TRUE(control.config()->enabled);
  control.trigger_reload();
  system.system_file("/etc/kelm/backends/dhcpd.conf", "config = {\n    \"reloadConfigCommand\": [\"sudo\", \"two\"],\n}\n");
  control.reload_config();
  EXPECT_EQ(control.config()->reload_config_command, (std::vector<std::string>{"sudo", "two"}));
  control.wait_for_reload();
  ASSERT_TRUE(kelm::testing::eventually([&] { return !control.reload_busy() && system.calls().size() == 1; }));
  control.trigger_reload();
  ASSERT_TRUE(kelm::testing::eventually([&] { return !control.reload_busy() && system.calls().size() == 2; }));
  EXPECT_EQ(system.calls(), (std::vector<std::string>{"sudo [one]", "sudo [one]"}));
}

}  // namespace
}  // namespace vozarerid::dhcpd
