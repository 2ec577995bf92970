/*
 * Exercises the driver database end to end: INF files are written below a product folder, the
 * rebuild runs against a test database and a test Redis server, and the resulting links and source
 * lists are compared with exact text. The fixture prepares hosts, product, hardware classes and a
 * stubbed `wimlib-imagex`; a test adds INF files with `inf()`, rebuilds with `update()` and reads
 * back through `link()` or `links()`. Tests of driver_getSources also store an inventory and
 * property states first, because the source list is put together from these and the link trees.
 * The last test needs no fixture and checks the two path helpers alone.
 */
#include "server/backend/objects/drivers/driver_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/audit/audit_hardware.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::backend::drivers {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

std::string recorded(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  // Without the environment variable the root is found from this source file: its folder lies four
  // levels below the root, hence the four "..".
  const fs::path root = source != nullptr ? fs::path(source) : fs::path(__FILE__).parent_path() / "../../../..";
  return kelm::testing::read_file(root / "common/package/testdata" / name);
}

// An INF file whose one manufacturer has the models sections of `decorations` ("" for the
// undecorated one), each listing one device with the ids `ids`.
std::string inf_text(const std::vector<std::string>& decorations, const std::string& ids,
                     const std::string& driver_ver = "01/02/2020,10.0.19041.1") {
  // Id texts are copied in unchanged, so a test can pass several, separated by commas, and all of
  // them belong to the one device. Provider is the token %Mfg%, which [Strings] resolves to
  // "Contoso".
  std::string text =
      "[Version]\nSignature = \"$WINDOWS NT$\"\nClass = Net\nClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\n"
      "Provider = %Mfg%\nDriverVer = " + driver_ver + "\n\n[Manufacturer]\n%Mfg% = Mfg";
  // A decoration has to appear both here and in a section name for the models to be found:
  // "NTamd64.6.3" gives "%Mfg% = Mfg, NTamd64.6.3" and "[Mfg.NTamd64.6.3]", while "" adds nothing
  // here and gives plain "[Mfg]".
  for (const std::string& decoration : decorations) {
    if (!decoration.empty()) text += ", " + decoration;
  }
  text += "\n\n";
  for (const std::string& decoration : decorations) {
    text += "[Mfg" + (decoration.empty() ? std::string() : "." + decoration) + "]\n%Dev% = inst, " + ids + "\n\n";
  }
  return text + "[inst]\nAddReg = inst.reg\n\n[inst.reg]\nHKR,,Flag,0x00010001,1\n\n[Strings]\nMfg = \"Contoso\"\n"
                "Dev = \"Device\"\n";
}

class DriverDatabaseTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    rpc::testing::FamilyDatabase::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    // Declares the hardware classes whose objects the tests create later. An inventory object in a
    // test can use only attributes that are listed here, such as "sku" of COMPUTER_SYSTEM.
    hardware_config(
        "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'}, 'Values': ["
        "{'Kelm': 'vendor', 'Type': 'varchar(100)', 'Scope': 'g'},"
        "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'},"
        "{'Kelm': 'sku', 'Type': 'varchar(100)', 'Scope': 'g'}]},"
        "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'BASE_BOARD'}, 'Values': ["
        "{'Kelm': 'vendor', 'Type': 'varchar(100)', 'Scope': 'g'},"
        "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'}]},"
        "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'PCI_DEVICE'}, 'Values': ["
        "{'Kelm': 'vendorId', 'Type': 'varchar(4)', 'Scope': 'g'},"
        "{'Kelm': 'deviceId', 'Type': 'varchar(4)', 'Scope': 'g'},"
        "{'Kelm': 'vendor', 'Type': 'varchar(100)', 'Scope': 'g'},"
        "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},"
        "{'Kelm': 'busId', 'Type': 'varchar(20)', 'Scope': 'i'}]}");
    create_all();
    auto& backend = make_backend({&rpc::register_host_methods, &rpc::register_product_methods,
                                  &rpc::register_product_property_methods,
                                  &rpc::register_product_property_state_methods,
                                  &rpc::register_audit_hardware_on_host_methods, kDriverGroup.register_methods});
    // The rebuild takes its lock through this access, and the lock test uses the same one to hold
    // that lock against it.
    backend.services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('c1.test.local', 'KelmClient')");
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('win10', '1.0', '1', 'NetbootProduct')");
    // The last component equals the product id inserted above; the urls of driver sources begin
    // with it, as in "win10/drivers/drivers/net/nic".
    product_ = kelm::utils::fixed_path("/var/lib/kelm/depot/win10");
    // The versions come from this recorded output and not from the image, so the image files can
    // hold any text. The tests rely on it yielding x64 and 10.0.19041.
    stubs_.output("wimlib-imagex", recorded("wim_info_install.txt"));
    kelm::testing::write_file(product_ / "images/install.wim", "stub image");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp ended before reaching Redis; then there are no keys to
    // delete and no settings to reset. The base TearDown runs in both cases.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    rpc::testing::FamilyDatabase::TearDown();
  }

  void inf(const std::string& relative, const std::string& text) {
    kelm::testing::write_file(product_ / "drivers/drivers" / relative, text);
  }
  // The target of a link below "<p>/drivers", or "<no link>".
  std::string link(const std::string& relative) {
    std::error_code error;
    // The error_code overload turns a missing path, or one that is not a link, into the "<no
    // link>" text instead of an exception.
    const fs::path target = fs::read_symlink(product_ / "drivers" / relative, error);
    return error ? "<no link>" : target.string();
  }
  std::string drivers(const std::string& relative) { return (product_ / "drivers/drivers" / relative).string(); }
  std::string update() {
    // Goes through the RPC method, so errors are seen as a caller gets them: "<class>: <message>",
    // or "<no error>" on success.
    return rpc::testing::failure_of([&] { backend().call("driver_updateDatabase", {"win10"}); });
  }
  // The links below "<p>/drivers/<tree>", as "<relative path> -> <target>".
  std::vector<std::string> links(const std::string& tree) {
    std::vector<std::string> out;
    // Throws if the tree does not exist, so an empty result also proves that the folder was
    // created. Links to folders are listed but not entered, which matters for the id trees, whose
    // links point at driver folders.
    for (const auto& entry : fs::recursive_directory_iterator(product_ / "drivers" / tree)) {
      if (entry.is_symlink()) {
        out.push_back(entry.path().lexically_relative(product_ / "drivers").string() + " -> " +
                      fs::read_symlink(entry.path()).string());
      }
    }
    // Directory iteration has no defined order; sorting makes the exact comparisons possible.
    std::sort(out.begin(), out.end());
    return out;
  }

  utils::testing::StubSystem stubs_;
  // Set once the test server is in use; TearDown reads an empty value as nothing to clean up.
  std::string redis_prefix_;
  fs::path product_;
};

TEST_F(DriverDatabaseTest, BuildsTheLinkTreesFromTheInfFilesAndImageVersions) {
  // Both this file and the next one fit version 10.0.19041 and share the id 8086/15BB, so they
  // compete for one link, and 10.0 beats 6.3.
  inf("net/old/old.inf", inf_text({"NTamd64.6.3"}, "PCI\\VEN_8086&DEV_15BB, ACPI\\INT33A0, *PNP0303"));
  inf("net/new/new.inf", inf_text({"NTamd64.10.0"}, "PCI\\VEN_8086&DEV_15BB"));
  inf("usb/mouse.INF", inf_text({"NTamd64"}, "USB\\VID_046D&PID_C52B"));
  // Undecorated models are not taken for x64, so 1234/0001 is absent from the links expected
  // below.
  inf("plain/plain.inf", inf_text({""}, "PCI\\VEN_1234&DEV_0001"));
  // One bad id must not cost the file its other ids: ".." is dropped, 1234/0003 is still linked.
  inf("bad/bad.inf", inf_text({"NTamd64"}, "PCI\\VEN_..&DEV_0002, PCI\\VEN_1234&DEV_0003"));
  // The folders "additional" and "excluded" are left out of the database, so neither AAAA nor BBBB
  // may show up in a tree.
  inf("additional/extra/extra.inf", inf_text({"NTamd64"}, "PCI\\VEN_AAAA&DEV_0001"));
  inf("excluded/skip.inf", inf_text({"NTamd64"}, "PCI\\VEN_BBBB&DEV_0001"));
  // Stands for a folder beside the link trees that a rebuild has to leave alone.
  fs::create_directories(product_ / "drivers/other");

  ASSERT_EQ(update(), "<no error>");
  // Two images of one version give one version folder; the greater decoration wins; ACPI ids
  // ("INT" and "33A0" as the parser splits them) get no older link; the unsafe id is skipped.
  EXPECT_THAT(links("driver_db"),
              ElementsAre("driver_db/x64/10.0.19041/ACPI/INT/33A0 -> " + drivers("net/old/old.inf"),
                          "driver_db/x64/10.0.19041/PCI/1234/0003 -> " + drivers("bad/bad.inf"),
                          "driver_db/x64/10.0.19041/PCI/8086/15BB -> " + drivers("net/new/new.inf"),
                          "driver_db/x64/10.0.19041/USB/046D/C52B -> " + drivers("usb/mouse.INF")));
  // These trees point at the folder of the INF file, whereas driver_db points at the file itself.
  EXPECT_THAT(links("pciids"), ElementsAre("pciids/1234/0003 -> " + drivers("bad"),
                                           "pciids/8086/15BB -> " + drivers("net/new")));
  EXPECT_THAT(links("usbids"), ElementsAre("usbids/046D/C52B -> " + drivers("usb")));
  EXPECT_THAT(links("hdaudioids"), IsEmpty());
  EXPECT_TRUE(fs::is_directory(product_ / "drivers/other"));

  // A rebuild starts from empty trees.
  fs::remove_all(product_ / "drivers/drivers/net/new");
  ASSERT_EQ(update(), "<no error>");
  EXPECT_EQ(link("driver_db/x64/10.0.19041/PCI/8086/15BB"), drivers("net/old/old.inf"));
  EXPECT_EQ(link("pciids/8086/15BB"), drivers("net/old"));
}

TEST_F(DriverDatabaseTest, EqualDecorationsKeepTheFileVisitedFirst) {
  inf("a/one.inf", inf_text({"NTamd64.10.0"}, "PCI\\VEN_8086&DEV_15BB"));
  inf("b/two.inf", inf_text({"NTamd64.10.0"}, "PCI\\VEN_8086&DEV_15BB"));
  // Loses to the other two wherever it is visited, since 6.3 is the smaller decoration; the loop
  // below can therefore ignore "c".
  inf("c/three.inf", inf_text({"NTamd64.6.3"}, "PCI\\VEN_8086&DEV_15BB"));
  ASSERT_EQ(update(), "<no error>");
  // The visiting order is the listing order of the folder.
  std::string first;
  // Lists the same folder again to learn whether "a" or "b" comes first, as the order depends on
  // the file system and cannot be written down as a constant.
  for (const auto& entry : fs::directory_iterator(product_ / "drivers/drivers")) {
    const std::string name = entry.path().filename().string();
    if (name != "c" && first.empty()) first = name;
  }
  const std::string expected = drivers(first == "a" ? "a/one.inf" : "b/two.inf");
  EXPECT_EQ(link("driver_db/x64/10.0.19041/PCI/8086/15BB"), expected);
}

TEST_F(DriverDatabaseTest, FailuresBeforeAnythingChanges) {
  fs::remove(product_ / "images/install.wim");
  // A boot image alone does not count as a Windows image, so the search still ends with no WIM
  // files.
  kelm::testing::write_file(product_ / "installfiles/sources/boot.wim", "boot");
  EXPECT_EQ(update(), "BackendError: No WIM files found in '" + product_.string() + "'");

  kelm::testing::write_file(product_ / "installfiles/sources/install.wim", "image");
  // Now an image file is found, but the recorded boot image information gives no target version,
  // which leads to the second error.
  stubs_.output("wimlib-imagex", recorded("wim_info_boot.txt"));
  EXPECT_EQ(update(), "BackendError: No target OS versions found in images for product 'win10'");
  // No INF file was written in this test, so the folder could only come from the rebuild. Its
  // absence shows that images and versions are checked before any tree is made.
  EXPECT_FALSE(fs::exists(product_ / "drivers"));
}

TEST_F(DriverDatabaseTest, AProductWithoutDriversGetsFourEmptyTreesAndTheLockIsHeldDuringARebuild) {
  {
    redis::RedisLock held(*backend().services.redis, "driver-update-database", 1.0);
    try {
      // Called directly to pass a wait of 0.0; with the default of 300 seconds the test would
      // block on the lock held above.
      update_driver_database(backend(), "win10", 0.0);
      FAIL() << "no error";
    } catch (const kelm::exceptions::LockTimeoutError& error) {
      EXPECT_STREQ(error.what(), "Failed to acquire driver-update-database lock in 0.00 seconds");
    }
    // The lock is taken before the trees are touched, so a run that fails to get it leaves nothing
    // behind.
    EXPECT_FALSE(fs::exists(product_ / "drivers"));
  }
  // Succeeds only because `held` was released at the end of the block above. The product has no
  // "drivers/drivers" folder here, which is not an error.
  ASSERT_EQ(update(), "<no error>");
  for (const char* tree : {"driver_db", "pciids", "usbids", "hdaudioids"}) {
    EXPECT_TRUE(fs::is_directory(product_ / "drivers" / tree)) << tree;
    EXPECT_TRUE(fs::is_empty(product_ / "drivers" / tree)) << tree;
  }
  // Released after the run.
  redis::RedisLock after(*backend().services.redis, "driver-update-database", 0.0);
}

TEST_F(DriverDatabaseTest, SourcesOfAClientFromInventoryVendorModelAndAdditionalFolders) {
  inf("net/nic/nic.inf", inf_text({"NTamd64.10.0"}, "PCI\\VEN_8086&DEV_15BB"));
  // This vendor folder and the next both match the inventory's "Dell Inc.": trailing dots are
  // dropped and case is ignored. Each holds a differently named INF file, so the result tells
  // which folder was used.
  inf("additional/byAudit/Dell Inc./latitude 5490/sys.inf", inf_text({"NTamd64"}, "PCI\\VEN_1111&DEV_0001"));
  inf("additional/byAudit/dell inc/latitude 5490/other.inf", inf_text({"NTamd64"}, "PCI\\VEN_1111&DEV_0002"));
  inf("additional/extra/sub/extra.inf", inf_text({"NTamd64"}, "PCI\\VEN_2222&DEV_0001", "1/2/2021,1.2.3.4"));
  // An INF file with an unreadable date neither fails the call nor makes its folder a source; only
  // "extra/sub" is expected from "extra".
  inf("additional/extra/broken.inf", "[Version]\nDriverVer = not a date\n");
  fs::create_directories(product_ / "drivers/drivers/additional/empty");
  ASSERT_EQ(update(), "<no error>");
  // The model carries the sku in brackets, yet it has to match the folder "latitude 5490". The PCI
  // device has the ids of nic.inf, which is what leads to the hardware source.
  backend().call("auditHardwareOnHost_createObjects",
                 {Value(List{Value(Map{{"hostId", "c1.test.local"},
                                       {"hardwareClass", "COMPUTER_SYSTEM"},
                                       {"vendor", "Dell Inc."},
                                       {"model", "Latitude 5490 (ABC1)"},
                                       {"sku", "ABC1"}}),
                             Value(Map{{"hostId", "c1.test.local"},
                                       {"hardwareClass", "PCI_DEVICE"},
                                       {"vendorId", "8086"},
                                       {"deviceId", "15BB"},
                                       {"vendor", "Intel"},
                                       {"name", "NIC"},
                                       {"busId", "1"}})})});
  // Only "extra" gives a source. A folder without INF files, a missing one and a path leading out
  // of the additional folder add nothing and raise no error.
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` VALUES ('win10', 'additional_drivers', 'c1.test.local', "
          "'[\"extra\", \"empty\", \"missing\", \"../escape\"]')");

  const auto summary = [&](const Value& sources) {
    std::vector<std::string> out;
    for (const Value& source : sources.as_list()) {
      const Map& s = source.as_map();
      const Map& info = s.find("information")->as_map();
      out.push_back(s.find("url")->as_string() + " " + info.find("driver_integration_mode")->as_string() + " " +
                    info.find("inf_file")->as_string());
    }
    return out;
  };
  const Value sources = backend().call("driver_getSources", {"c1.test.local", "win10", "x64", "10.0.19041"});
  // The byAudit vendor folder listed first is the only one searched.
  std::string vendor_dir;
  for (const auto& entry : fs::directory_iterator(product_ / "drivers/drivers/additional/byAudit")) {
    if (vendor_dir.empty()) vendor_dir = entry.path().filename().string();
  }
  const std::string by_audit_inf = vendor_dir == "Dell Inc." ? "sys.inf" : "other.inf";
  // The order is part of the result: hardware matches first, then the vendor and model folder,
  // then the additional folders.
  EXPECT_THAT(summary(sources),
              ElementsAre("win10/drivers/drivers/net/nic hardware_info nic.inf",
                          "win10/drivers/drivers/additional/byAudit/" + vendor_dir + "/latitude 5490 system_info " +
                              by_audit_inf,
                          "win10/drivers/drivers/additional/extra/sub additional extra.inf"));
  const Map& nic = sources.as_list()[0].as_map();
  // Compares the encoded text, so the order of the keys is fixed too. Vendor and device names come
  // from the inventory, the inf_ values from the file: "01/02/2020,10.0.19041.1" is month first
  // and becomes "2020-01-02" and "10.0.19041.1".
  EXPECT_EQ(kelm::types::json_encode(Value(nic)),
            R"({"binary_type":"windows_driver","access_type":"depot","operation_type":"recursive_copy",)"
            R"("url":"win10/drivers/drivers/net/nic","information":{"driver_integration_mode":"hardware_info",)"
            R"("device_type":"PCI","vendor_id":"8086","device_id":"15BB","vendor_name":"Intel","device_name":"NIC",)"
            R"("inf_file":"nic.inf","inf_class":"Net","inf_provider":"Contoso","inf_date":"2020-01-02",)"
            R"("inf_version":"10.0.19041.1"}})");
  const Map& system_info = sources.as_list()[1].as_map().find("information")->as_map();
  // The inventory text in normalised form, without its final dot and with its own case, whichever
  // vendor folder was matched.
  EXPECT_EQ(*system_info.find("sys_vendor"), Value("Dell Inc"));
  EXPECT_EQ(*system_info.find("inf_date"), Value("2020-01-02"));
  EXPECT_EQ(*sources.as_list()[2].as_map().find("information")->as_map().find("inf_version"), Value("1.2.3.4"));

  // A version with fewer than three numbers finds nothing through the hardware.
  EXPECT_THAT(summary(backend().call("driver_getSources", {"c1.test.local", "win10", "x64", "10.0"})),
              ElementsAre("win10/drivers/drivers/additional/byAudit/" + vendor_dir + "/latitude 5490 system_info " +
                              by_audit_inf,
                          "win10/drivers/drivers/additional/extra/sub additional extra.inf"));
  // Without a target the installation image of the product tells it.
  kelm::testing::write_file(product_ / "installfiles/sources/install.wim", "image");
  EXPECT_EQ(summary(backend().call("driver_getSources", {"c1.test.local", "win10"})).size(), 3U);
}

// The checks run in a fixed order, so each step below removes the cause of one failure and meets
// the next: client, product, inventory, then the image.
TEST_F(DriverDatabaseTest, SourcesFailForMissingClientProductOrInventory) {
  const auto failure = [&](List args) {
    return rpc::testing::failure_of([&] { backend().call("driver_getSources", std::move(args)); });
  };
  EXPECT_EQ(failure({"c9.test.local", "win10", "x64", "10.0.19041"}),
            "BackendMissingDataError: Client 'c9.test.local' not found");
  EXPECT_EQ(failure({"c1.test.local", "win11", "x64", "10.0.19041"}),
            "BackendMissingDataError: Product 'win11' not found");
  EXPECT_EQ(failure({"c1.test.local", "win10", "x64", "10.0.19041"}),
            "BackendMissingDataError: No hardware information found for client 'c1.test.local'");
  // Any inventory object gets past the inventory check, even without a COMPUTER_SYSTEM entry.
  backend().call("auditHardwareOnHost_createObjects",
                 {Value(List{Value(Map{{"hostId", "c1.test.local"}, {"hardwareClass", "BASE_BOARD"},
                                       {"vendor", "X"}, {"model", "Y"}})})});
  EXPECT_EQ(failure({"c1.test.local", "win10"}),
            "BackendError: No matching WIM image found for 'win10' and 'c1.test.local'");
  // With the property set, the named image is used instead of the installation image, and a name
  // leading out of its folder ends in an error about that file. Only the start is compared, as a
  // path follows.
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` VALUES ('win10', 'image', 'c1.test.local', '[\"../x.wim:1\"]')");
  EXPECT_THAT(failure({"c1.test.local", "win10"}),
              ::testing::StartsWith("BackendError: Image file '"));
}

TEST(DriverPathsTest, SafeComponentsAndNormalisedTexts) {
  for (const char* id : {"8086", "15BB", "INT33A0"}) EXPECT_TRUE(is_safe_path_component(id)) << id;
  for (const char* id : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_safe_path_component(id)) << id;
  // The length is given because a view made from the bare literal would stop at the NUL and see
  // only "a", which is a valid component.
  EXPECT_FALSE(is_safe_path_component(std::string_view("a\0b", 3)));
  EXPECT_EQ(normalize_inventory_text("Dell Inc."), "Dell Inc");
  // The final "*" first becomes "_" and is then removed as a trailing underscore, so the result
  // ends in "I" and not "I_".
  EXPECT_EQ(normalize_inventory_text("A<B>C?D\"E:F|G\\H/I*"), "A_B_C_D_E_F_G_H_I");
  // Blank, dot and underscore are stripped in any mixture, not just one kind of them.
  EXPECT_EQ(normalize_inventory_text("Model_. "), "Model");
}

}  // namespace
}  // namespace vozarerid::backend::drivers
