/*
 * Runs the depot's package installation, removal and workbench methods against a real test
 * database, a Redis test server and a temporary directory tree that stands in for the fixed system
 * paths. A test builds a small package from a control text and a map of files, calls the backend
 * method by name, then compares the depot's files and the database records. The fixture has to
 * redirect the paths and provide Redis and the rights registry before a package method is called.
 * Expected failures are compared as "<class>: <message>" strings, so the wording and the wrapping
 * of errors are part of what is tested.
 */
#include "server/backend/objects/depot/package_manager.hpp"

#include <grp.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/system/execute.hpp"
#include "common/system/file_rights.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::depot {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The same id is written out in the fixture's HOST row, in SQL values and in expected messages, so
// changing it here alone breaks the tests.
constexpr std::string_view kDepot = "config.test.local";

// The control file of the fixture product: a fixed-choice property "choice" (a, b; default a), a
// free one and a product dependency; `extra` is appended.
std::string control(const std::string& id, const std::string& version, const std::string& package_version,
                    const std::string& type = "localboot", const std::string& depends = "",
                    const std::string& extra = "") {
  // The package version fills the first placeholder although it is the third parameter:
  // control("prod", "1.0", "1") yields the ident "prod;1.0;1". `depends` is put between the
  // brackets as it is, so it must be TOML inline tables; being an argument, its braces are not
  // read as placeholders.
  return fmt::format(
      "[Package]\nversion = \"{}\"\ndepends = [{}]\n\n"
      "[Product]\ntype = \"{}\"\nid = \"{}\"\nname = \"The product\"\nversion = \"{}\"\n\n"
      "[[ProductProperty]]\ntype = \"UnicodeProductProperty\"\nname = \"choice\"\ndefault = [\"a\"]\n"
      "values = [\"a\", \"b\"]\nmultivalue = false\neditable = false\n\n"
      "[[ProductProperty]]\ntype = \"UnicodeProductProperty\"\nname = \"free\"\ndefault = [\"x\"]\n"
      "values = []\nmultivalue = false\neditable = true\n\n"
      "[[ProductDependency]]\nrequiredProduct = \"javavm\"\naction = \"setup\"\nrequirementType = \"before\"\n"
      "requiredStatus = \"installed\"\n{}",
      package_version, depends, type, id, version, extra);
}

// Each test gets its own directory tree and backend with this server registered as a depot and two
// clients that are not yet assigned to it.
class PackageManagerTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base ends only the base's function, so it has to be tested here. Leaving now
    // keeps `redis_prefix_` empty, which the teardown relies on.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    // From here on `at()` leads below the temporary directory; the directories created next and
    // the package calls depend on that.
    kelm::utils::set_fixed_path_root(root_.path().string());
    for (const char* dir : {"var/lib/kelm/depot", "var/lib/kelm/repository", "var/lib/kelm/tmp",
                            "var/lib/kelm/workbench", "tftpboot", "tmp",
                            "etc", "outside"}) {
      // "outside" belongs to none of the accepted directories; the refusal tests place packages,
      // sources and link targets there. "etc" serves both as a refused target and as the place of
      // the gzip marker.
      fs::create_directories(root_.path() / dir);
    }
    auto& backend = make_backend({});
    // The package methods call other object methods by name through the registry, so registering
    // their own group would not be enough. A group may come without a registration function.
    for (const rpc::MethodGroup& group : main::method_groups()) {
      if (group.register_methods != nullptr) group.register_methods(backend, backend.registry());
    }
    // The package manager requires both services: Redis for the product lock, and the registry for
    // file rights.
    backend.services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
    backend.services.rights = std::make_shared<kelm::system::PermissionRegistry>();
    // The configuration server counts as a depot too; without this row an installation ends with
    // "Not a depotserver".
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient')");
  }
  void TearDown() override {
    // The root is set through a free function and not held by the fixture, so it would otherwise
    // still point to this test's directory afterwards.
    kelm::utils::set_fixed_path_root("");
    // An empty prefix means that the setup ended before the test server was chosen, so there are
    // no keys to delete and no settings to reset.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  std::string at(std::string_view path) const { return kelm::utils::fixed_path(path); }
  std::string depot(std::string_view name) const { return at("/var/lib/kelm/depot/") + std::string(name); }

  // Builds a package from a source directory with `files` (relative path to content) beside the
  // control file and returns its path in the repository.
  std::string build(const std::string& control_text, const std::map<std::string, std::string>& files = {}) {
    // The source directory lasts only for this call; the archive remains because it is written to
    // the repository.
    kelm::testing::TempDir source;
    write_file(source / "KELM/control.toml", control_text);
    // Files below "KELM/" are made executable because they include the package's scripts, while
    // content files get plain 0644.
    for (const auto& [path, content] : files) write_file(source / path, content, path.starts_with("KELM/") ? 0755 : 0644);
    kelm::package::CreatePackageOptions options;
    // The repository is one of the places from which an installation accepts packages; a file
    // elsewhere is refused for its path.
    options.destination = fs::path(at("/var/lib/kelm/repository"));
    return kelm::package::KelmPackage().create_package_archive(source.path(), options).string();
  }

  // A product-on-depot record (with its product) of this depot.
  void on_depot(const std::string& product, const std::string& version, const std::string& package_version,
                bool locked = false) {
    // IGNORE keeps a product row that already exists instead of failing on the duplicate key.
    execute(fmt::format("INSERT IGNORE INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) "
                        "VALUES ('{}', '{}', '{}', 'LocalbootProduct')", product, version, package_version));
    // `locked` set to true imitates the record that an installation leaves when it stops halfway.
    backend().call("productOnDepot_create", {product, "LocalbootProduct", version, package_version, std::string(kDepot)},
                   {{"locked", locked}});
  }

  // Errors pass through unchanged, so callers either expect a null result or wrap the call in
  // `failure`.
  Value install(const std::string& file, Map kwargs = {}) {
    return backend().call("depot_installPackage", {file}, std::move(kwargs));
  }
  // "<class>: <message>" of the error `call` raises, or "<no error>".
  static std::string failure(const std::function<void()>& call) {
    // KelmError is caught first so that its own class name and message are used; other standard
    // exceptions get their name from `error_class_name`, as in "RuntimeError: Not a depotserver".
    try {
      call();
    } catch (const kelm::exceptions::KelmError& error) {
      return fmt::format("{}: {}", error.class_name(), error.message());
    } catch (const std::exception& error) {
      return fmt::format("{}: {}", kelm::exceptions::error_class_name(error), error.what());
    }
    return "<no error>";
  }

  // "<productId>;<productVersion>;<packageVersion>;<locked>" of the depot's records.
  std::vector<std::string> depot_records() {
    // The records keep the backend's order, so a test with several products looks for one entry
    // instead of comparing the whole list.
    std::vector<std::string> out;
    const Value records = backend().call("productOnDepot_getObjects");
    for (const Value& row : records.as_list()) {
      const Map& map = row.as_map();
      out.push_back(fmt::format("{};{};{};{}", map.find("productId")->as_string(), map.find("productVersion")->as_string(),
                                map.find("packageVersion")->as_string(), map.find("locked")->truthy()));
    }
    return out;
  }
  // The result is nested by object id, product id and property id, with the value list innermost.
  Value depot_values(const std::string& product, const std::string& property) {
    return backend().call("productPropertyState_getValues", {List{product}, List{property}, List{std::string(kDepot)}});
  }
  std::vector<std::string> idents(const std::string& method, Map filter = {}) {
    std::vector<std::string> out;
    const Value all = backend().call(method, {"str"}, std::move(filter));
    for (const Value& ident : all.as_list()) out.push_back(ident.as_string());
    // Sorting makes the comparisons independent of the order in which the backend returns the
    // objects.
    std::sort(out.begin(), out.end());
    return out;
  }

  // As a member it outlives TearDown, so the tree still exists while the base fixture cleans up.
  kelm::testing::TempDir root_;
  std::string redis_prefix_;
};

TEST_F(PackageManagerTest, InstallsReinstallsAndRemoves) {
  // The postinst script writes its environment into $CLIENT_DATA_DIR. Finding that file below the
  // product's depot directory proves that the variable points there and that the script ran once
  // the directory existed.
  const std::string file =
      build(control("prod", "1.0", "1"),
            {{"CLIENT_DATA/files/a.txt", "a"},
             {"KELM/preinst", "#!/bin/sh\necho \"pre $PRODUCT_ID $OLD_PRODUCT_VERSION\"\n"},
             {"KELM/postinst", "#!/bin/sh\nenv > \"$CLIENT_DATA_DIR/postinst.env\"\n"}});
  EXPECT_TRUE(install(file).is_null());
  EXPECT_EQ(depot_records(), (std::vector<std::string>{"prod;1.0;1;false"}));
  EXPECT_EQ(read_file(depot("prod/files/a.txt")), "a");
  const std::string env = read_file(depot("prod/postinst.env"));
  EXPECT_THAT(env, ::testing::HasSubstr("DEPOT_ID=config.test.local\n"));
  // The script sees the plain "/tftpboot", without the temporary root in front.
  EXPECT_THAT(env, ::testing::HasSubstr("BOOT_DIR=/tftpboot\n"));
  // The match stops after the third field, leaving the rest of the entry open.
  EXPECT_THAT(read_file(depot("prod/prod.files")), ::testing::HasSubstr("f 'files/a.txt' 1 "));
  EXPECT_EQ(idents("product_getIdents"), (std::vector<std::string>{"prod;1.0;1"}));
  EXPECT_EQ(idents("productDependency_getIdents"), (std::vector<std::string>{"prod;1.0;1;setup;javavm"}));
  EXPECT_EQ(idents("productProperty_getIdents"), (std::vector<std::string>{"prod;1.0;1;choice", "prod;1.0;1;free"}));
  // With no values from the caller, the depot gets the property's default from the control file.
  EXPECT_EQ(depot_values("prod", "choice"), Value(Map{{"config.test.local", Map{{"prod", Map{{"choice", List{"a"}}}}}}}));
  // The time depends on the clock, so only its presence is checked.
  EXPECT_EQ(rows("SELECT `installationTime` IS NOT NULL AS `stamped` FROM `PRODUCT_ON_DEPOT`"),
            (std::vector<std::string>{"{\"stamped\":1}"}));

  // A second run replaces the files and takes the caller's values where they are allowed.
  write_file(depot("prod/stale.txt"), "old");
  struct Case {
    Value given;
    Value expected;
  };
  // "choice" is not editable and allows a and b. From [c] nothing allowed remains, so the default
  // [a] is used; from [b, c] the c is dropped and [b] stays. "free" is editable and takes y as
  // given.
  for (const Case& c : {Case{List{"c"}, List{"a"}}, Case{List{"b", "c"}, List{"b"}}}) {
    // No force is needed, because the previous successful run left the record unlocked.
    EXPECT_TRUE(install(file, {{"propertyDefaultValues", Map{{"choice", c.given}, {"free", List{"y"}}}}}).is_null());
    EXPECT_EQ(depot_values("prod", "choice"),
              Value(Map{{"config.test.local", Map{{"prod", Map{{"choice", c.expected}}}}}}));
    EXPECT_EQ(depot_values("prod", "free"), Value(Map{{"config.test.local", Map{{"prod", Map{{"free", List{"y"}}}}}}}));
  }
  // The file was added by hand after the first installation; its absence shows that the product
  // directory is replaced and not merged.
  EXPECT_FALSE(fs::exists(depot("prod/stale.txt")));

  // Version 2 without the free property and the dependency: version 1 leaves the database.
  const std::string file2 = build(
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"prod\"\nname = \"P\"\n"
      "version = \"2.0\"\n");
  EXPECT_TRUE(install(file2).is_null());
  EXPECT_EQ(idents("product_getIdents"), (std::vector<std::string>{"prod;2.0;1"}));
  EXPECT_EQ(idents("productProperty_getIdents"), (std::vector<std::string>{}));

  // Removal: the directory under any case of the id goes with the record.
  fs::rename(depot("prod"), depot("PROD"));
  EXPECT_TRUE(backend().call("depot_uninstallPackage", {"prod"}).is_null());
  EXPECT_FALSE(fs::exists(depot("PROD")));
  EXPECT_TRUE(depot_records().empty());
  // A second removal finds no record. The inner error's text is kept inside the outer message,
  // which names the product and the depot.
  EXPECT_EQ(failure([&] { backend().call("depot_uninstallPackage", {"prod"}); }),
            "BackendError: Failed to uninstall product 'prod' on depot 'config.test.local': Backend bad value error: "
            "Product 'prod' is not installed on depot 'config.test.local'");
}

TEST_F(PackageManagerTest, LockedProductsNeedForce) {
  const std::string file = build(control("prod", "1.0", "1"));
  on_depot("prod", "0.9", "1", true);
  EXPECT_EQ(failure([&] { install(file); }),
            "BackendError: Failed to install package '" + file +
                "' on depot 'config.test.local': Backend temporary error: Product 'prod' currently locked on depot "
                "'config.test.local', use argument 'force' to ignore");
  // The new version was created all the same; the record is unchanged.
  EXPECT_THAT(idents("product_getIdents"), ::testing::Contains("prod;1.0;1"));
  // The product is created before the lock is tested, but the record is changed only after the
  // test has passed, so it still names 0.9.
  EXPECT_EQ(depot_records(), (std::vector<std::string>{"prod;0.9;1;true"}));
  EXPECT_THAT(failure([&] { backend().call("depot_uninstallPackage", {"prod"}); }),
              ::testing::HasSubstr("Backend temporary error: Product 'prod' currently locked on depot"));
  // Force passes over the existing lock, and the successful run clears it at the end.
  EXPECT_TRUE(install(file, {{"force", true}}).is_null());
  EXPECT_EQ(depot_records(), (std::vector<std::string>{"prod;1.0;1;false"}));
}

// Each refusal of the installation leaves the state its step leaves.
TEST_F(PackageManagerTest, FailuresOfTheInstallation) {
  // The version in a dependency joins product and package version: "2.0-1" is product version 2.0,
  // package version 1.
  const std::string needs_base = build(control("needy", "1.0", "1", "localboot",
                                               "{ package = \"base\", version = \"2.0-1\", condition = \">=\" }"));
  EXPECT_THAT(failure([&] { install(needs_base); }),
              ::testing::HasSubstr("Backend unaccomplishable error: Dependent package 'base' not installed"));
  // The record is written and locked before the dependencies are checked, and the failure leaves
  // it locked.
  EXPECT_EQ(depot_records(), (std::vector<std::string>{"needy;1.0;1;true"}));
  // Version 1.0-1 is present but below the required 2.0-1, which leads to the second kind of
  // refusal.
  on_depot("base", "1.0", "1");
  // Force is needed here because the first attempt left "needy" locked. It does not lift the
  // dependency check.
  EXPECT_THAT(failure([&] { install(needs_base, {{"force", true}}); }),
              ::testing::HasSubstr("Backend unaccomplishable error: Unfulfilled package dependency "
                                   "<PackageDependency(package='base', version='2.0-1', condition='>=')> "
                                   "(available version: 1.0-1)"));

  const std::string failing =
      build(control("bad", "1.0", "1"), {{"KELM/preinst", "#!/bin/sh\necho oops >&2\nexit 1\n"}});
  // The message carries the script's exit status and what it wrote to standard error.
  EXPECT_THAT(failure([&] { install(failing); }),
              ::testing::AllOf(::testing::StartsWith("BackendError: Failed to install package '" + failing + "'"),
                               ::testing::HasSubstr("returned non-zero exit status 1. - oops")));
  EXPECT_THAT(depot_records(), ::testing::Contains("bad;1.0;1;true"));
  // The preinst script runs before the client data is put in place, so its failure leaves no
  // product directory.
  EXPECT_FALSE(fs::exists(depot("bad")));

  // The path lies in the accepted repository, so the error concerns the absent file and not its
  // location.
  const std::string missing = at("/var/lib/kelm/repository/none_1.0-1.kelm");
  EXPECT_EQ(failure([&] { install(missing); }),
            "BackendError: Failed to install package '" + missing +
                "' on depot 'config.test.local': Backend I/O error: Package file '" + missing +
                "' does not exist or can not be accessed.");
  // Only the depot directories hold packages and temporary directories.
  write_file(root_.path() / "outside/p_1.0-1.kelm", read_file(failing));
  const std::string outside = (root_.path() / "outside/p_1.0-1.kelm").string();
  EXPECT_EQ(failure([&] { install(outside); }),
            "BackendError: Failed to install package '" + outside + "' on depot 'config.test.local': Path '" + outside +
                "' is outside the depot directories");
  // "bad" is still locked and its preinst would fail, yet the error names the directory: the
  // temporary directory is checked before both.
  EXPECT_THAT(failure([&] { install(failing, {{"tempDir", (root_.path() / "outside").string()}}); }),
              ::testing::HasSubstr("is outside the depot directories"));
  // This server must be a depot.
  execute("DELETE FROM `HOST` WHERE `hostId` = 'config.test.local'");
  // This error comes without the "Failed to install package" wrapping, unlike the failures above.
  EXPECT_EQ(failure([&] { install(failing); }), "RuntimeError: Not a depotserver");
}

TEST_F(PackageManagerTest, ForcedProductIdAndNetbootProducts) {
  const std::string file =
      build(control("net", "1.0", "1", "netboot"), {{"CLIENT_DATA/boot.img", "img"}});
  // The forced id replaces "net" throughout: in the depot directory, the properties and the
  // dependencies.
  EXPECT_TRUE(install(file, {{"forceProductId", "other"}}).is_null());
  EXPECT_EQ(read_file(depot("other/boot.img")), "img");
  // A netboot product gets no content file, whereas the localboot product of the first test has
  // its "prod.files".
  EXPECT_FALSE(fs::exists(depot("other/other.files")));
  EXPECT_FALSE(fs::exists(depot("net")));
  EXPECT_EQ(idents("productProperty_getIdents"), (std::vector<std::string>{"other;1.0;1;choice", "other;1.0;1;free"}));
  EXPECT_EQ(idents("productDependency_getIdents"), (std::vector<std::string>{"other;1.0;1;setup;javavm"}));
  // A package without client data gets an empty depot directory.
  EXPECT_TRUE(fs::is_directory(depot("other")));
}

TEST_F(PackageManagerTest, ClientValuesFollowTheChoices) {
  // This configuration state assigns both clients to the depot; the values of its clients are
  // adjusted during the installation.
  execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"config.test.local\"]'), "
          "('clientconfig.depot.id', 'c2.test.local', '[\"config.test.local\"]')");
  // The states exist before the product does. For c1, "B" matches the choice b regardless of case,
  // so its values become [a, b]. For c2, "maybe" matches no choice.
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES "
          "('prod', 'choice', 'c1.test.local', '[\"B\", \"a\"]'), ('prod', 'choice', 'c2.test.local', '[\"maybe\"]')");
  EXPECT_TRUE(install(build(control("prod", "1.0", "1"))).is_null());
  // c2 still reports [a]: its own state is gone, so the depot's value applies.
  EXPECT_EQ(backend().call("productPropertyState_getValues", {List{"prod"}, List{"choice"}, List{"c1.test.local", "c2.test.local"}}),
            Value(Map{{"c1.test.local", Map{{"prod", Map{{"choice", List{"a", "b"}}}}}},
                      {"c2.test.local", Map{{"prod", Map{{"choice", List{"a"}}}}}}}));
  // In LIKE the underscore stands for exactly one character, so the pattern finds c1 and c2 but
  // not the depot's own rows.
  EXPECT_EQ(rows("SELECT `objectId` FROM `PRODUCT_PROPERTY_STATE` WHERE `objectId` LIKE 'c_.test.local'"),
            (std::vector<std::string>{"{\"objectId\":\"c1.test.local\"}"}));
}

// The steps build on each other: the first failed removal already changes the client record that
// the later message counts.
TEST_F(PackageManagerTest, RemovalInUse) {
  execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"config.test.local\"]')");
  backend().call("productOnClient_create", {}, {{"productId", "prod"}, {"productType", "LocalbootProduct"},
                                               {"clientId", "c1.test.local"}, {"installationStatus", "installed"},
                                               {"actionRequest", "setup"}});
  // Allowed by default: the action request is reset, even when the depot lacks the product.
  EXPECT_THAT(failure([&] { backend().call("depot_uninstallPackage", {"prod"}); }),
              ::testing::HasSubstr("Backend bad value error"));
  // The request is reset before the missing depot record is noticed, so the change stays although
  // the call fails.
  EXPECT_EQ(rows("SELECT `actionRequest` FROM `PRODUCT_ON_CLIENT`"),
            (std::vector<std::string>{"{\"actionRequest\":\"none\"}"}));
  backend().call("config_createBool", {}, {{"id", "allow_to_remove_package_in_use"}, {"defaultValues", List{false}}});
  on_depot("prod", "1.0", "1");
  // The client counts as installed, but its "setup" request was reset by the first call, hence 1
  // client installed and 0 requests.
  EXPECT_THAT(failure([&] { backend().call("depot_uninstallPackage", {"prod"}); }),
              ::testing::HasSubstr("Backend referential integrity error: Product 'prod' currently installed on 1 "
                                   "clients action requests set on 0 clients, use argument 'force' to ignore"));
  // The second positional argument is `force`; it overrides the setting that forbids removing a
  // product in use.
  EXPECT_TRUE(backend().call("depot_uninstallPackage", {"prod", true}).is_null());
  EXPECT_TRUE(depot_records().empty());
}

TEST_F(PackageManagerTest, ServerDataGoesOnlyToAllowedDirectories) {
  kelm::testing::TempDir data;
  // Both this path and the next, with "$BOOT_DIR", end up below the boot directory, as
  // linux/pxelinux.cfg/default and x/y.
  write_file(data / "tftpboot/linux/pxelinux.cfg/default", "boot");
  write_file(data / "$BOOT_DIR/x/y", "y");
  // The unusual mode 0640 makes it visible that the source's permissions are carried over.
  write_file(data / "var/lib/kelm/new/file", "kept", 0640);
  write_file(data / "etc/x.conf", "no");
  // The file system resolves the "..", so the file lies at etc/climb in the source and is reported
  // as "/etc/climb".
  write_file(data / "tmp/../etc/climb", "no");
  // In the source "via-link" is a real directory; only at the target is it a link, so the path has
  // to be resolved there to be refused.
  write_file(data / "tmp/via-link/file", "no");
  // A link planted below an allowed directory that leads outside.
  fs::create_symlink(root_.path() / "outside", root_.path() / "tmp/via-link");
  // Refused files do not stop the copy: the allowed ones are written, and the refused targets are
  // returned without the temporary root.
  const auto refused = copy_server_data(data.path());
  EXPECT_EQ(read_file(root_.path() / "tftpboot/linux/pxelinux.cfg/default"), "boot");
  EXPECT_EQ(read_file(root_.path() / "tftpboot/x/y"), "y");
  EXPECT_EQ(read_file(root_.path() / "var/lib/kelm/new/file"), "kept");
  EXPECT_EQ(fs::status(root_.path() / "var/lib/kelm/new/file").permissions(), fs::perms(0640));
  // Directory iteration has no fixed order, so the targets are compared as a set.
  EXPECT_THAT(refused, ::testing::UnorderedElementsAre("/etc/climb", "/etc/x.conf", "/tmp/via-link/file"));
  EXPECT_FALSE(fs::exists(root_.path() / "etc/x.conf"));
  EXPECT_FALSE(fs::exists(root_.path() / "outside/file"));
}

// The write goes below the resolved allowed directory without following links, so a link
// swapped in after the check (here: planted as the file itself, pointing at an allowed place
// that resolves differently) does not redirect it.
TEST_F(PackageManagerTest, ServerDataNeverWritesThroughALink) {
  kelm::testing::TempDir data;
  write_file(data / "tmp/dir/file", "new");
  fs::create_directories(root_.path() / "tmp/real");
  fs::create_directory_symlink(root_.path() / "tmp/real", root_.path() / "tmp/dir");
  // The link resolves inside "/tmp": the file lands in the link's target, reached by its resolved
  // path, and the link itself stays a link.
  EXPECT_TRUE(copy_server_data(data.path()).empty());
  // The check accepts the link because its target also lies below "/tmp".
  EXPECT_EQ(read_file(root_.path() / "tmp/real/file"), "new");
  EXPECT_TRUE(fs::is_symlink(root_.path() / "tmp/dir"));

  // A link that does not resolve yet (as one swapped in after the check would look) passes the
  // check as a new file; the write refuses to follow it and nothing appears outside.
  kelm::testing::TempDir planted;
  // The target of the link created next does not exist, so following it on writing would create
  // the file "outside/evil".
  write_file(planted / "tmp/planted", "evil");
  fs::create_symlink(root_.path() / "outside/evil", root_.path() / "tmp/planted");
  // This refusal happens at the write, after the check, and is therefore an exception and not an
  // entry in the returned list.
  EXPECT_THROW(copy_server_data(planted.path()), std::system_error);
  EXPECT_FALSE(fs::exists(root_.path() / "outside/evil"));
}

// "<member> ..." of a package file.
std::string members(const std::string& package_file) {
  // `tar -t` lists the outer archive only, so the names show the compression of the inner archives
  // by their suffix.
  return kelm::system::execute({"tar", "-tf", package_file}).standard_output;
}

TEST_F(PackageManagerTest, WorkbenchBuildsAndInstalls) {
  // The process's own group is one it may give its files to without special privileges.
  backend().settings.file_admin_group = ::getgrgid(::getegid())->gr_name;
  const fs::path workbench = at("/var/lib/kelm/workbench");
  write_file(workbench / "wb/KELM/control.toml", control("wb", "1.0", "3"));
  write_file(workbench / "wb/CLIENT_DATA/setup.sh", "echo");
  // A relative name is taken from the workbench directory, not from the process's working
  // directory.
  const std::string built = backend().call("workbench_buildPackage", {"wb"}).as_string();
  // The method returns the resolved path, so the expected one is resolved as well in case the
  // temporary directory is reached through a link.
  EXPECT_EQ(built, (fs::weakly_canonical(workbench) / "wb/wb_1.0-3.kelm").string());
  EXPECT_THAT(members(built), ::testing::HasSubstr("CLIENT_DATA.tar.zstd"));
  // An MD5 sum in hexadecimal has 32 digits, so the file holds nothing else, not even a line end.
  EXPECT_EQ(read_file(built + ".md5").size(), 32U);
  EXPECT_TRUE(fs::exists(built + ".zsync"));

  // With the marker the inner archives are gzip; building again overwrites all three files.
  write_file(root_.path() / "etc/kelm/makepackage_marker_use_gz", "");
  // The planted text would survive if the second build kept the existing checksum file.
  write_file(built + ".md5", "stale");
  // An absolute path inside the workbench is accepted too and gives the same package file.
  EXPECT_EQ(backend().call("workbench_buildPackage", {(workbench / "wb").string()}).as_string(), built);
  EXPECT_THAT(members(built), ::testing::HasSubstr("CLIENT_DATA.tar.gz"));
  EXPECT_NE(read_file(built + ".md5"), "stale");

  fs::create_directories(root_.path() / "outside/src");
  fs::create_directory_symlink(root_.path() / "outside/src", workbench / "link");
  // Three ways to leave the workbench: an absolute path, climbing with "..", and a link inside it
  // that leads out. The errors quote the path as it was given.
  for (const std::string& path : {(root_.path() / "outside/src").string(), std::string("../../../outside/src"),
                                  std::string("link")}) {
    EXPECT_EQ(failure([&] { backend().call("workbench_buildPackage", {path}); }),
              "ValueError: Invalid package dir '" + path + "'");
    EXPECT_EQ(failure([&] { backend().call("workbench_installPackage", {path}); }),
              "ValueError: Invalid package file '" + path + "'");
  }
  // A missing directory inside the workbench gives an I/O error, distinct from the refusal of an
  // outside path.
  EXPECT_EQ(failure([&] { backend().call("workbench_buildPackage", {"none"}); }),
            "BackendIOError: Package source dir 'none' does not exist");

  // Installing a source directory builds it first; a package file is installed as it is.
  fs::remove(built);
  // The package file was removed just before, so its presence afterwards proves that this call
  // built it.
  EXPECT_TRUE(backend().call("workbench_installPackage", {"wb"}).is_null());
  EXPECT_TRUE(fs::exists(built));
  EXPECT_EQ(read_file(depot("wb/setup.sh")), "echo");
  EXPECT_EQ(depot_records(), (std::vector<std::string>{"wb;1.0;3;false"}));
  fs::remove_all(depot("wb"));
  // The product directory was deleted before this call, so finding the script again shows that the
  // package file itself was installed.
  EXPECT_TRUE(backend().call("workbench_installPackage", {"wb/wb_1.0-3.kelm"}).is_null());
  EXPECT_EQ(read_file(depot("wb/setup.sh")), "echo");
}

}  // namespace
}  // namespace vozarerid::backend::depot
