#include "legacy/system/select/select.hpp"

#include <stdlib.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/network.hpp"
#include "common/system/process.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;

TEST(Select, LinuxAndAnUnknownSystem) {
  const System linux_layer = select_system("Linux");
  EXPECT_EQ(linux_layer.name(), "linux");
  EXPECT_EQ(&linux_layer.hooks(), &posix_hooks());
  EXPECT_EQ(select_system().name(), "linux");

  kelm::testing::LogCapture log("kelm.general");
  try {
    select_system("Plan9");
    FAIL() << "selected";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to import System library for system plan9");
  }
  EXPECT_TRUE(log.contains(logging::ERROR, "Unable to import System library for system plan9"));
}

// The macOS layer shares the POSIX hooks and replaces the inventory, the sessions, the mounts and
// the firmware facts; the Linux layer keeps its own.
TEST(Select, Darwin) {
  const System macos_layer = select_system("Darwin");
  const System linux_layer = select_system("linux");
  EXPECT_EQ(macos_layer.name(), "darwin");
  EXPECT_EQ(&macos_layer.hooks(), &posix_hooks());
  EXPECT_THAT(macos_layer.getActiveSessionIds(), ElementsAre("1"));
  EXPECT_TRUE(macos_layer.inUEFIMode());
  kelm::testing::StubSystem stubs({});
  stubs.system_file("/proc/version", "Linux\n");
  EXPECT_TRUE(linux_layer.getActiveSessionIds().empty());
  EXPECT_FALSE(linux_layer.inUEFIMode());
}

TEST(Select, WindowsHasItsOwnHookListAndNoWindowsApiHere) {
  const System windows_layer = select_system("Windows");
  EXPECT_EQ(windows_layer.name(), "windows");
  EXPECT_EQ(&windows_layer.hooks(), &windows::windows_hooks());
  EXPECT_NE(&windows_layer.hooks(), &posix_hooks());
  EXPECT_EQ(windows_layer.getSystemProxySetting(), std::nullopt);
  EXPECT_EQ(windows_layer.get_subprocess_environment(Environment{{"EXTRA", "1"}}, true, true),
            kelm::system::current_environment());
  // Calls of the Windows API fail on this system; operations Windows does not offer fail too.
  EXPECT_THROW(windows_layer.getHostname(), NotImplementedError);
  EXPECT_THROW(windows_layer.getKernelParams(), NotImplementedError);

  // A hook added to one family's list is not in the other's.
  auto hook = std::make_shared<SystemHook>();
  windows::addSystemHook(hook);
  windows::addSystemHook(hook);
  EXPECT_EQ(windows::hooks().size(), 1U);
  EXPECT_TRUE(hooks().empty());
  windows::removeSystemHook(hook.get());
  windows::removeSystemHook(hook.get());
  EXPECT_TRUE(windows::hooks().empty());
}

TEST(Select, AReplacedOperationReachesTheLayersOwnCallers) {
  // halt runs its shutdown through the table's `execute`: a replacement sees the command line.
  kelm::testing::StubSystem stubs({"shutdown", "sleep"}, {"shutdown", "sleep"});
  const System linux_layer = select_system("linux");
  Operations table = linux_layer.operations();
  std::vector<std::string> executed;
  table.execute = [&executed](const System&, const Command& cmd, const ExecuteOptions& options) {
    executed.push_back(std::get<std::string>(cmd) + (options.nowait ? " (detached)" : ""));
    return ExecuteResult{};
  };
  const System replaced(linux_layer.name(), table, linux_layer.hooks());
  replaced.halt(0);
  EXPECT_THAT(executed, ElementsAre(stubs.stub_path("shutdown") + " -h now (detached)"));
  EXPECT_TRUE(stubs.calls().empty());
}

// Interface configuration for real, inside a network namespace of the test's own: the test
// program runs this test again in `unshare --user --map-root-user --net`, where it may add an
// interface and addresses without touching the machine's network.
constexpr const char* kInsideNamespace = "KELM_TEST_INSIDE_NETWORK_NAMESPACE";

void configure_inside_the_namespace() {
  const System layer = select_system("linux");
  ExecuteOptions options;
  options.shell = false;
  const std::string ip = layer.which("ip");
  // A dummy interface where the kernel has the driver, else a bridge: both are free to configure.
  try {
    layer.execute(std::vector<std::string>{ip, "link", "add", "eth7", "type", "dummy"}, options);
  } catch (const kelm::system::SystemError&) {
    layer.execute(std::vector<std::string>{ip, "link", "add", "eth7", "type", "bridge"}, options);
  }
  layer.execute(std::vector<std::string>{ip, "link", "set", "eth7", "up"}, options);
  layer.configureInterface("eth7", "10.9.8.7", "255.255.255.0");
  const DeviceConfig config = layer.getNetworkDeviceConfig("eth7");
  EXPECT_EQ(types::repr(*config.find("ipAddress")), "'10.9.8.7'");
  EXPECT_EQ(types::repr(*config.find("netmask")), "'255.255.255.0'");
  EXPECT_TRUE(config.find("hardwareAddress")->is_string());
  EXPECT_THAT(layer.getEthernetDevices(), ElementsAre("eth7"));
}

TEST(LinuxNetworkNamespace, ConfigureInterface) {
  if (::getenv(kInsideNamespace) != nullptr) {
    configure_inside_the_namespace();
    return;
  }
  const auto unshare = kelm::system::find_program("unshare", "/usr/bin:/bin:/usr/sbin:/sbin");
  if (!unshare || kelm::system::execute({*unshare, "--user", "--map-root-user", "--net", "true"},
                                        kelm::system::AllowedExitCodes::any())
                          .exit_code != 0) {
    GTEST_SKIP() << "network namespaces cannot be made here (unshare --user --map-root-user --net fails)";
  }
  const auto output = kelm::system::execute(
      {*unshare, "--user", "--map-root-user", "--net", "env", std::string(kInsideNamespace) + "=1",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=LinuxNetworkNamespace.ConfigureInterface"},
      kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(output.exit_code, 0) << output.standard_output << output.standard_error;
  EXPECT_THAT(output.standard_output, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace kelm::legacy::system
