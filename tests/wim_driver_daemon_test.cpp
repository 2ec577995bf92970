// The WIM and driver methods on a running daemon: an administrator writes the image names of a
// netboot product's installation image into its properties, builds the product's driver database
// and asks for a client's drivers over JSON-RPC. The daemon runs below
// a fixed-path root of its own (its depot directory), which links "/tmp" and the source tree back
// to the real ones so that the options' absolute paths still lead to the test's files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/package/wim.hpp"
#include "common/system/execute.hpp"
#include "common/testing/scoped_state.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using vozarerid::e2e::env_or_empty;

// The user:password form that curl's -u option takes, so rpc() can hand it over unchanged.
const std::string kWimAdmin = "adminuser:admin-secret";

// Any std::exception from running the tool counts as absent, so the caller can fail with an
// install hint. The driver test doesn't ask, because it puts its own stub on PATH.
bool have_wimlib_imagex() {
  try {
    (void)kelm::system::execute({"wimlib-imagex", "--version"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Prepares the fixed-path root before a daemon starts and offers two ways in: internal_call()
// reaches the backend registry inside the test process, while rpc() and its wrappers go over HTTPS
// to the running daemon.
class WimDriverDaemonTest : public vozarerid::e2e::DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    // A skip in the base SetUp() only returns from that function, so without this check the rest
    // of the setup would still run.
    if (IsSkipped()) return;
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "var/lib/kelm/depot");
    fs::create_directory_symlink("/tmp", root_ / "tmp");
    fs::create_directory_symlink("/proc", root_ / "proc");
    // The first element of an absolute path is "/", so the next one is its top directory:
    // "/home/u/src" gives "home". VOZARERID_SOURCE_DIR therefore has to be set and absolute.
    const fs::path source_top = *std::next(fs::path(env_or_empty("VOZARERID_SOURCE_DIR")).begin());
    // A source tree under "/tmp" is already covered by the link made above, and creating the same
    // link twice would throw.
    if (source_top != "tmp") fs::create_directory_symlink(fs::path("/") / source_top, root_ / source_top);
    fixed_path_root_ = root_.string();
  }

  // Needs no daemon, so the tests use it to create the configuration server before start_daemon().
  // The context is the internal one, not the administrator's login.
  void internal_call(std::string_view method, List args, Map kwargs = {}) {
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), method, std::move(args),
                                    std::move(kwargs));
  }

  // A netboot product on the configuration server's depot with an "imagename" property, written
  // through the running daemon (product writes clear its caches in Redis).
  void netboot_product(const std::string& id) {
    // The order matters: the product comes first, then its place on the depot, then its property,
    // each naming the same id and versions. The depot "cs.example.org" must already exist.
    rpc_call("product_insertObject", {Value(Map{{"type", "NetbootProduct"},
                                                    {"id", id},
                                                    {"productVersion", "1.0"},
                                                    {"packageVersion", "1"}})});
    rpc_call("productOnDepot_insertObject", {Value(Map{{"productId", id},
                                                            {"productType", "NetbootProduct"},
                                                            {"productVersion", "1.0"},
                                                            {"packageVersion", "1"},
                                                            {"depotId", "cs.example.org"}})});
    // Both lists start as "old", a value no test expects, so an update that silently did nothing
    // would show up as ["old"] ["old"].
    rpc_call("productProperty_createObjects", {Value(List{Value(Map{{"type", "UnicodeProductProperty"},
                                                                         {"productId", id},
                                                                         {"productVersion", "1.0"},
                                                                         {"packageVersion", "1"},
                                                                         {"propertyId", "imagename"},
                                                                         {"possibleValues", List{"old"}},
                                                                         {"defaultValues", List{"old"}},
                                                                         {"editable", true}})})});
  }

  // For calls whose answer is of no interest. An error still fails the test through result(), but
  // doesn't stop it.
  void rpc_call(const std::string& method, List params) { (void)result(method, std::move(params)); }

  // The JSON-RPC answer to a call by the administrator.
  Value rpc(const std::string& method, List params = {}) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    // Any exit code is accepted so that a curl failure reaches the check below together with its
    // error text. Without curl's -f option an HTTP error status still exits with 0, and its body
    // is decoded like any other answer.
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", kWimAdmin, "-H",
         "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    return kelm::types::json_decode(output.standard_output);
  }
  // Unwraps the "result" member. An error answer is recorded as a non-fatal failure along with the
  // daemon's log, and the caller then usually gets a null value. A caller's is_null() check alone
  // thus can't tell success from an error; the check in here does.
  Value result(const std::string& method, List params = {}) {
    const Value answer = rpc(method, std::move(params));
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << method << ": " << kelm::types::json_encode(answer) << "\n"
                                                      << log();
    const Value* value = answer.as_map().find("result");
    return value == nullptr ? Value() : *value;
  }
  // "<possible values> <default values>" of the product's "imagename", as JSON.
  std::string image_names(const std::string& product_id) {
    // The filter names only the product, and only the first object is read below, so this suits
    // products whose sole property is "imagename".
    const Value read = result("productProperty_getObjects",
                              {List{"possibleValues", "defaultValues"}, Map{{"productId", product_id}}});
    // Gives the comparison a readable mismatch instead of calling front() on an empty list.
    if (!read.is_list() || read.as_list().empty()) return "<none>";
    const Map& p = read.as_list().front().as_map();
    return kelm::types::json_encode(*p.find("possibleValues")) + " " +
           kelm::types::json_encode(*p.find("defaultValues"));
  }
  // A WIM file of one image named `name`, captured from a small folder.
  fs::path capture(const fs::path& wim, const std::string& name) {
    // Repeated calls share this folder, so two captured files hold the same content and differ by
    // image name, which is what the test compares.
    fs::create_directories(dir_.path() / "image-source");
    kelm::testing::write_file(dir_.path() / "image-source/readme.txt", "image");
    // For a path inside the depot this also creates the product's own directories, such as
    // win10/installfiles/sources.
    fs::create_directories(wim.parent_path());
    kelm::package::wim_capture(dir_.path() / "image-source", wim, name, std::nullopt);
    return wim;
  }

  // The daemon's root as the test process sees it. Files placed below it appear to the daemon
  // without this prefix.
  fs::path root_;
};

TEST_F(WimDriverDaemonTest, AdministratorWritesImageNamesOfTheInstallationImage) {
  // A missing tool is a failure rather than a skip, so the test can't drop out unnoticed.
  if (!have_wimlib_imagex()) FAIL() << "wimlib-imagex is not installed (scripts/install-deps installs wimtools)";
  internal_call("host_createKelmConfigserver", {}, {{"id", "cs.example.org"}});
  // updateWIMConfig gets only a product id, so the file has to lie where the daemon looks inside
  // that product's depot directory.
  capture(root_ / "var/lib/kelm/depot/win10/installfiles/sources/install.wim", "Windows PE");
  // This one lies outside the depot and is passed by its absolute path, which has to resolve
  // through the links made in SetUp().
  const fs::path other = capture(dir_.path() / "images/other.wim", "Other image");
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  netboot_product("win10");
  netboot_product("win11");

  EXPECT_TRUE(result("updateWIMConfig", {"win10"}).is_null());
  EXPECT_EQ(image_names("win10"), R"(["Windows PE"] ["Windows PE"])");

  EXPECT_TRUE(result("updateWIMConfigFromPath", {other.string(), "win11"}).is_null());
  EXPECT_EQ(image_names("win11"), R"(["Other image"] ["Other image"])");
  // The second update names "win11", so the values of "win10" must be unchanged.
  EXPECT_EQ(image_names("win10"), R"(["Windows PE"] ["Windows PE"])");
}

// Windows images need Windows data, which a captured folder lacks: a stub first on the daemon's
// PATH prints a recorded output of `wimlib-imagex info` instead.
TEST_F(WimDriverDaemonTest, AdministratorBuildsTheDriverDatabaseAndAsksForAClientsDrivers) {
  const fs::path source(env_or_empty("VOZARERID_SOURCE_DIR"));
  const fs::path stubs = dir_.path() / "stubs";
  // The stub ignores its arguments and prints the same recording for every call.
  kelm::testing::write_program(stubs / "wimlib-imagex",
                               "cat '" + (source / "common/package/testdata/wim_info_install.txt").string() + "'");
  // Set before start_daemon() so that the daemon inherits it. The stub directory goes in front to
  // win over an installed tool, and the old PATH stays for programs such as cat and curl.
  kelm::testing::ScopedEnv path("PATH", stubs.string() + ":" + env_or_empty("PATH"));
  const fs::path hwaudit = dir_.path() / "hwaudit";
  // Declares the PCI_DEVICE fields that the audit object created further down fills in: vendorId,
  // deviceId and busId.
  kelm::testing::write_file(hwaudit / "kelmhwaudit.conf",
                            "KELM_HARDWARE_CLASSES = [\n"
                            "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'}, 'Values': [\n"
                            "{'Kelm': 'vendor', 'Type': 'varchar(100)', 'Scope': 'g'},\n"
                            "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'}]},\n"
                            "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'PCI_DEVICE'}, 'Values': [\n"
                            "{'Kelm': 'vendorId', 'Type': 'varchar(4)', 'Scope': 'g'},\n"
                            "{'Kelm': 'deviceId', 'Type': 'varchar(4)', 'Scope': 'g'},\n"
                            "{'Kelm': 'busId', 'Type': 'varchar(20)', 'Scope': 'i'}]}]\n");
  fs::create_directories(hwaudit / "locales");

  internal_call("host_createKelmConfigserver", {}, {{"id", "cs.example.org"}});
  const fs::path product = root_ / "var/lib/kelm/depot/win10";
  // Plain text is enough here, since the stub answers without opening the image.
  kelm::testing::write_file(product / "images/install.wim", "image");
  // The device line holds the ids expected later: VEN_8086 and DEV_15BB become the directories
  // 8086/15BB, and NTamd64 corresponds to x64. The doubled backslash is C++ escaping for a single
  // one in the file.
  const std::string inf =
      "[Version]\nSignature = \"$WINDOWS NT$\"\nClass = Net\nClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\n"
      "Provider = %Mfg%\nDriverVer = 01/02/2020,1.2.3.4\n\n"
      "[Manufacturer]\n%Mfg% = Mfg, NTamd64.10.0\n\n[Mfg.NTamd64.10.0]\n%Dev% = inst, PCI\\VEN_8086&DEV_15BB\n\n"
      "[inst]\n\n[Strings]\nMfg = \"Contoso\"\nDev = \"Device\"\n";
  kelm::testing::write_file(product / "drivers/drivers/net/nic/nic.inf", inf);
  // The same INF text as the network driver, so both match the same device and only their folders
  // tell them apart.
  kelm::testing::write_file(product / "drivers/drivers/additional/extra/extra.inf", inf);

  start_daemon({"--mysql-internal-url", mysql_url(), "--audit-hardware-config-file",
                (hwaudit / "kelmhwaudit.conf").string(), "--audit-hardware-locales-dir", (hwaudit / "locales").string()});
  ASSERT_TRUE(wait_for_workers());
  rpc_call("host_createKelmClient", {"client1.example.org"});
  netboot_product("win10");
  // The default is empty, so "extra" can reach the client only through the property state set for
  // it below.
  rpc_call("productProperty_createObjects", {Value(List{Value(Map{{"type", "UnicodeProductProperty"},
                                                                       {"productId", "win10"},
                                                                       {"productVersion", "1.0"},
                                                                       {"packageVersion", "1"},
                                                                       {"propertyId", "additional_drivers"},
                                                                       {"possibleValues", List{"extra"}},
                                                                       {"defaultValues", List{}},
                                                                       {"editable", true},
                                                                       {"multiValue", true}})})});

  EXPECT_TRUE(result("driver_updateDatabase", {"win10"}).is_null());
  // read_symlink() returns the stored target without following it, so this compares link texts.
  // The INF says only 10.0, so the build number 19041 in the path comes from elsewhere.
  EXPECT_EQ(fs::read_symlink(product / "drivers/driver_db/x64/10.0.19041/PCI/8086/15BB"),
            product / "drivers/drivers/net/nic/nic.inf");
  // This link leads to the driver's folder, whereas the one above leads to the INF file itself.
  EXPECT_EQ(fs::read_symlink(product / "drivers/pciids/8086/15BB"), product / "drivers/drivers/net/nic");

  // Reports the client's device with the ids from the INF, which lets driver_getSources match it
  // by hardware.
  EXPECT_TRUE(result("auditHardwareOnHost_createObjects",
                     {Value(List{Value(Map{{"hostId", "client1.example.org"},
                                           {"hardwareClass", "PCI_DEVICE"},
                                           {"vendorId", "8086"},
                                           {"deviceId", "15BB"},
                                           {"busId", "1"}})})})
                  .is_null());
  EXPECT_TRUE(result("productPropertyState_createObjects",
                     {Value(List{Value(Map{{"productId", "win10"},
                                           {"propertyId", "additional_drivers"},
                                           {"objectId", "client1.example.org"},
                                           {"values", List{"extra"}}})})})
                  .is_null());
  const Value sources = result("driver_getSources", {"client1.example.org", "win10", "x64", "10.0.19041"});
  // Fatal, because as_list() below needs a list.
  ASSERT_TRUE(sources.is_list()) << kelm::types::json_encode(sources);
  std::vector<std::string> found;
  for (const Value& entry : sources.as_list()) {
    const Map& record = entry.as_map();
    found.push_back(record.find("url")->as_string() + " " +
                    record.find("information")->as_map().find("driver_integration_mode")->as_string());
  }
  // ElementsAre fixes order and count: the hardware match comes first, and "extra" is listed once
  // as additional, although its INF names the same device.
  EXPECT_THAT(found, ::testing::ElementsAre("win10/drivers/drivers/net/nic hardware_info",
                                            "win10/drivers/drivers/additional/extra additional"));
}

}  // namespace
