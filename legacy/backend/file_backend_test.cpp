/*
 * Checks the file backend against a small installation written to a temporary directory. A fixture
 * lays out the INI files, control files and host keys afresh for each test, so tests may overwrite
 * or delete parts of the tree to provoke errors. Most reads go through call() with a method name,
 * and the results are reduced to "type ident" strings whose order is compared as well. Other tests
 * check the value escaping, the file name match, the attribute mappings, the creation and removal
 * of the tree and the file chosen for a class.
 */
#include "legacy/backend/file_backend.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"

namespace kelm::legacy::backend {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::write_file;
using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

// The id matches the file depots/config.test.local.ini in the fixture; that match is what turns
// this depot into the configuration server.
constexpr std::string_view kServerId = "config.test.local";
// The two keys differ so that a key given to the wrong host would show up in the host test.
constexpr std::string_view kServerKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kClientKey = "fedcba9876543210fedcba9876543210";

// The backend looks up the configured user and group by name, so the tests use those of the
// running process, which exist wherever the tests run.
std::string own_user() { return ::getpwuid(::geteuid())->pw_name; }
std::string own_group() { return ::getgrgid(::getegid())->gr_name; }

// The literal texts of a small installation: two depots (one of them the configuration server),
// three clients, configs, groups, two versions of a localboot product and a netboot product.
const std::map<std::string, std::string>& fixture_files() {
  // Built once and not modified; tests change the copies on disk. Several entries are there to be
  // rejected: "readme.txt" and "notes.txt" by suffix, "nodot.ini" as a host id and
  // "broken.localboot" by its file name. The file of client2 uses an older section name so that a
  // read has something to convert.
  static const std::map<std::string, std::string> files = {
      {"config.ini",
       "[product_sort_algorithm]\n"
       "type = UnicodeConfig\n"
       "description = How products are sorted\n"
       "editable = false\n"
       "multivalue = false\n"
       "possiblevalues = [\"algorithm1\", \"algorithm2\"]\n"
       "defaultvalues = [\"algorithm1\"]\n"
       "\n"
       "[license-management.use]\n"
       "type = UnicodeConfig\n"
       "editable = false\n"
       "multivalue = false\n"
       "possiblevalues = [true, false]\n"
       "defaultvalues = [false]\n"
       "\n"
       "[clientconfig.label]\n"
       "description = no possible values\n"},
      {"depots/config.test.local.ini",
       "[depotserver]\n"
       "description = The configuration server\n"
       "network = 192.168.1.0/24\n"
       "ismasterdepot = true\n"
       "ipaddress = 192.168.1.1\n"
       "\n"
       "[depotshare]\n"
       "remoteurl = smb://config/kelm_depot\n"
       "localurl = file:///var/lib/kelm/depot\n"
       "\n"
       "[repository]\n"
       "maxbandwidth = 100\n"
       "\n"
       "[generalconfig]\n"
       "product_sort_algorithm = [\"algorithm1\"]\n"
       "\n"
       "[tool-state]\n"
       "producttype = LocalbootProduct\n"
       "productversion = 1.0\n"
       "packageversion = 1\n"
       "locked = False\n"
       "\n"
       "[tool-install]\n"
       "lang = [\"de\"]\n"},
      {"depots/depot2.test.local.ini",
       "[depotserver]\n"
       "description = Branch office\n"
       "masterdepotid = config.test.local\n"
       "\n"
       "[tool-state]\n"
       "producttype = LocalbootProduct\n"
       "productversion = 2.0\n"
       "packageversion = 1\n"},
      {"clients/client1.test.local.ini",
       "[info]\n"
       "description = First\\; with a semicolon\n"
       "notes = line one\\nline two 100%%\n"
       "hardwareaddress = 00:11:22:33:44:55\n"
       "ipaddress = 192.168.1.10\n"
       "\n"
       "[generalconfig]\n"
       "product_sort_algorithm = [\"algorithm2\"]\n"
       "\n"
       "[localboot_product_states]\n"
       "tool = installed:none\n"
       "\n"
       "[tool-state]\n"
       "producttype = LocalbootProduct\n"
       "productversion = 1.0\n"
       "packageversion = 1\n"
       "lastaction = setup\n"
       "actionresult = successful\n"
       "\n"
       "[boot-state]\n"
       "producttype = NetbootProduct\n"
       "\n"
       "[tool-install]\n"
       "lang = [\"en\"]\n"},
      {"clients/client2.test.local.ini",
       "[info]\n"
       "description = Second\n"
       "\n"
       "[LocalbootProduct_product_states]\n"
       "tool = not_installed:setup\n"
       "\n"
       "[tool-state]\n"
       "producttype = LocalbootProduct\n"},
      {"clients/client3.test.local.ini", "[info]\n"},
      {"clients/readme.txt", "not a client\n"},
      {"clients/nodot.ini", "[info]\n"},
      {"clientgroups.ini",
       "[room1]\n"
       "description = Room one\n"
       "client1.test.local = 1\n"
       "client2.test.local = 0\n"
       "client3.test.local = yes\n"
       "not a host = 1\n"},
      {"productgroups.ini",
       "[tools]\n"
       "description = Tools\n"
       "tool = 1\n"
       "boot = false\n"},
      {"products/tool_1.0-1.localboot",
       "[Package]\nversion: 1\ndepends:\n\n"
       "[Product]\ntype: localboot\nid: tool\nname: Tool\ndescription: first\n second\nversion: 1.0\npriority: 5\n"
       "productClasses: office\n\n"
       "[ProductDependency]\naction: setup\nrequiredProduct: boot\nrequiredStatus: installed\n\n"
       "[ProductProperty]\ntype: unicode\nname: lang\nmultivalue: False\neditable: False\nvalues: [\"de\", \"en\"]\n"
       "default: [\"de\"]\n\n"
       "[ProductProperty]\ntype: bool\nname: reboot\ndefault: False\n"},
      {"products/tool_2.0-1.localboot",
       "[Package]\nversion: 1\n\n[Product]\ntype: localboot\nid: tool\nname: Tool 2\nversion: 2.0\n"},
      {"products/boot_1.0-1.netboot",
       "[Package]\nversion: 1\n\n[Product]\ntype: netboot\nid: boot\nname: Boot\nversion: 1.0\n"
       "pxeConfigTemplate: special\n"},
      {"products/broken.localboot", "not read\n"},
      {"products/notes.txt", "not read\n"},
  };
  return files;
}

// GoogleTest creates a new fixture object for each test, so a file that one test removes is back
// for the next.
class FileBackendTest : public ::testing::Test {
 protected:
  // The member dir_ is initialized before this body runs, although it is declared last, so base()
  // can be used here.
  FileBackendTest() {
    for (const auto& [name, text] : fixture_files()) {
      // Parent directories are created from the file names; creating one that already exists is
      // not an error.
      fs::create_directories((base() / name).parent_path());
      write_file(base() / name, text);
    }
    // No fixture file lies in this directory, so the loop above does not create it.
    fs::create_directories(base() / "audit");
    // The key file has one "id:key" line per host and leaves out depot2, client2 and client3,
    // which lets the tests see a host without a key.
    write_file(host_keys(), fmt::format("{}:{}\nclient1.test.local:{}\n", kServerId, kServerKey, kClientKey));
  }

  fs::path base() const { return dir_ / "tree"; }
  // Lies beside the tree and not inside it, so the tests can tell the handling of the base
  // directory from that of the key file.
  fs::path host_keys() const { return dir_ / "pckeys"; }

  // Returned by value so that a test can replace one entry and keep the rest.
  Map options() const {
    return Map{{"baseDir", base().string()},
               {"hostKeyFile", host_keys().string()},
               {"fileUserName", own_user()},
               {"fileGroupName", own_group()},
               {"depotId", std::string(kServerId)}};
  }

  // Each call builds a new backend over the same files. The callback supplies the server id, which
  // here equals the depot id in the options.
  FileBackend backend() const {
    return FileBackend(options(), [] { return std::string(kServerId); });
  }

  // Puts type and ident into one string, such as "ConfigState
  // product_sort_algorithm;config.test.local", so that one comparison covers class, ident, order
  // and number of the results.
  static std::vector<std::string> ids(const ObjectList& objects) {
    std::vector<std::string> out;
    for (const ObjectPtr& object : objects) out.push_back(std::string(object->getType()) + " " + object->getIdent());
    return out;
  }

  kelm::testing::TempDir dir_;
};

// Each case is checked in both directions, so a change to one of the two functions without the
// other fails here.
TEST(FileBackendValues, EscapingRoundTrips) {
  struct Case {
    std::string text;
    std::string stored;
  };
  // A percent sign is doubled, ";" and "#" get a backslash in front, and a line break becomes a
  // backslash and "n". A lone backslash stays single. The last case combines them: two percent
  // signs become four, followed by the three escaped characters.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"100%", "100%%"},
      {"a;b#c", "a\\;b\\#c"},
      {"two\nlines", "two\\nlines"},
      {"back\\slash", "back\\slash"},
      {"%%;\n#", "%%%%\\;\\n\\#"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_value(c.text), c.stored) << c.text;
    EXPECT_EQ(unescape_value(c.stored), c.text) << c.stored;
  }
  // A backslash followed by "n" in a stored value is a line break.
  EXPECT_EQ(unescape_value("C:\\new"), "C:\new");
}

TEST(FileBackendValues, ProductFileNamesAndPlaceholders) {
  std::string parts[4];
  // The id itself may contain underscores, so the split falls at the last one: "my_tool" is the
  // id, "1.0" the product version and "2" the package version. The fourth part is the text before
  // "boot".
  ASSERT_TRUE(match_product_file_name("my_tool_1.0-2.localboot", parts));
  EXPECT_EQ(parts[0] + "|" + parts[1] + "|" + parts[2] + "|" + parts[3], "my_tool|1.0|2|local");
  // Digits, hyphens and underscores in the id do not confuse the match; "20.1" and "3" are still
  // found at the end.
  ASSERT_TRUE(match_product_file_name("win-10_x64_20.1-3.netboot", parts));
  EXPECT_EQ(parts[0] + "|" + parts[1] + "|" + parts[2], "win-10_x64|20.1|3");
  // In turn these lack the product version, have a wrong suffix, go on after the suffix and
  // contain a space in the id.
  for (const char* bad : {"tool-1.localboot", "tool_1.0-1.local", "tool_1.0-1.localboot.bak", "to ol_1-1.netboot"}) {
    EXPECT_FALSE(match_product_file_name(bad, parts)) << bad;
  }
  const PlaceholderText section("<productType>_product_states");
  // The placeholder is replaced as it stands, so the result still has the long product type;
  // shortening it to "localboot" is done in the read code.
  EXPECT_EQ(section.fill(Map{{"productType", "LocalbootProduct"}}), "LocalbootProduct_product_states");
  // A text without placeholders comes back unchanged and needs no values.
  EXPECT_EQ(PlaceholderText("info").fill(Map{}), "info");

  const std::vector<FileMapping>* client = file_mappings("KelmClient");
  ASSERT_NE(client, nullptr);
  // The host key is the first mapping of a client, so a full client read needs the key file before
  // the client's own file.
  EXPECT_EQ(client->front().kind, FileKind::key);
  EXPECT_EQ(file_mappings("LocalbootProduct")->front().attribute, "userLoginScript");
  // Comparing the pointers checks that repeated calls return the same table and not a newly built
  // one.
  EXPECT_EQ(file_mappings("BoolConfig"), file_mappings("BoolConfig"));
  // A null mapping makes read_into refuse the class with an error.
  EXPECT_EQ(file_mappings("AuditSoftware"), nullptr);
}

TEST_F(FileBackendTest, ConstructionOptionsAndServerId) {
  // Moves the default paths below the temporary directory, so that the test does not depend on the
  // real system directories.
  kelm::testing::ScopedSystemRoot root(dir_.path().string());
  std::string host_id = "config.test.local";
  const FileBackend defaults(
      Map{{"fileusername", own_user()}, {"FILEGROUPNAME", own_group()}, {"depotId", "d.test.local"}},
      [&] { return host_id; });
  EXPECT_EQ(defaults.base_dir(), dir_.path().string() + "/var/lib/kelm/config");
  EXPECT_EQ(defaults.host_key_file(), dir_.path().string() + "/etc/kelm/pckeys");
  EXPECT_EQ(defaults.file_uid(), ::geteuid());
  EXPECT_EQ(defaults.server_id(), "config.test.local");
  EXPECT_EQ(defaults.depot_id(), "d.test.local");
  // The callback captures host_id by reference and would now return the new name. The id staying
  // as it was shows that the backend keeps the first value.
  host_id = "other.test.local";
  EXPECT_EQ(defaults.server_id(), "config.test.local");
  // Without a depot id of its own the config-data backend takes the server id.
  const FileBackend no_depot(Map{{"fileUserName", own_user()}, {"fileGroupName", own_group()}},
                             [] { return std::string("Server.Test.Local"); });
  // The id is normalized to lower case, and the depot id falls back to this normalized form.
  EXPECT_EQ(no_depot.server_id(), "server.test.local");
  EXPECT_EQ(no_depot.depot_id(), "server.test.local");

  Map no_user = options();
  no_user.insert_or_assign("fileUserName", "no-such-user-here");
  // An unknown name is refused in the constructor already, before a file is touched with it.
  EXPECT_EQ(kelm::testing::error_of([&] { FileBackend(no_user, [] { return std::string(kServerId); }); }),
            "Unknown user 'no-such-user-here'");
  Map no_group = options();
  no_group.insert_or_assign("fileGroupName", "no-such-group-here");
  EXPECT_EQ(kelm::testing::error_of([&] { FileBackend(no_group, [] { return std::string(kServerId); }); }),
            "Unknown group 'no-such-group-here'");

  FileBackend file_backend = backend();
  // getData is refused with a configuration error by this backend; the argument plays no part in
  // the expected message.
  EXPECT_EQ(kelm::testing::error_of([&] { file_backend.call("getData", {Value("select 1")}); }),
            "Backend configuration error: You have tried to execute a method, that will not work with filebackend.");
}

TEST_F(FileBackendTest, CreatesAndRemovesTheTreeWithItsRights) {
  Map fresh = options();
  const fs::path tree = dir_ / "fresh";
  fresh.insert_or_assign("baseDir", tree.string());
  // The key file is put in a directory outside the tree, so the removal at the end can show that
  // the file goes while its directory stays.
  fresh.insert_or_assign("hostKeyFile", (dir_ / "keys" / "pckeys").string());
  fs::create_directories(dir_ / "keys");
  const FileBackend created(fresh, [] { return std::string(kServerId); });
  created.backend_createBase();

  // Masks with 07777 rather than 0777 so that an unexpected set-id or sticky bit would fail the
  // comparison too. The lambda returns a value, so it has to use EXPECT; the ASSERT macros work
  // just in functions that return void.
  const auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // The empty name stands for the tree itself, since joining an empty path leaves the same
  // directory.
  for (const char* name : {"", "clients", "depots", "products", "audit", "templates"}) {
    EXPECT_TRUE(fs::is_directory(tree / name)) << name;
    EXPECT_EQ(mode_of(tree / name), 0770u) << name;
  }
  for (const fs::path& file :
       std::vector<fs::path>{tree / "templates/pcproto.ini", tree / "config.ini", dir_ / "keys/pckeys",
                             tree / "clientgroups.ini", tree / "productgroups.ini"}) {
    // New files are empty, and their rights are compared exactly, so the result must not depend on
    // the umask of the process.
    EXPECT_EQ(read_file(file), "") << file;
    EXPECT_EQ(mode_of(file), 0660u) << file;
    struct stat info {};
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_gid, ::getegid());
  }

  // On an existing tree nothing is created anew; only the rights are set again.
  write_file(tree / "config.ini", "[a]\n");
  // Narrows the file to 0600 and the directory to 0700, so that the second call has something to
  // repair.
  fs::permissions(tree / "config.ini", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(tree / "clients", fs::perms::owner_all);
  created.backend_createBase();
  // The content written above must survive, while the rights return to 0660 and 0770.
  EXPECT_EQ(read_file(tree / "config.ini"), "[a]\n");
  EXPECT_EQ(mode_of(tree / "config.ini"), 0660u);
  EXPECT_EQ(mode_of(tree / "clients"), 0770u);

  created.backend_deleteBase();
  // Removal covers the whole tree and the key file outside it, but not the directory that holds
  // the key file.
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(fs::exists(dir_ / "keys/pckeys"));
  EXPECT_TRUE(fs::exists(dir_ / "keys"));
}

TEST_F(FileBackendTest, ResolvesTheFileOfEveryClass) {
  const FileBackend file_backend = backend();
  // Gives the server id a file in the clients directory as well. The ConfigState case for that id
  // below then shows that the depots directory takes precedence.
  write_file(base() / "clients/config.test.local.ini", "[info]\n");
  const std::string b = base().string();
  struct Case {
    std::string type;
    Map ident;
    FileKind kind;
    std::string file;  // or the error
  };
  // Some classes get a path built from the ident, whether or not the file exists: the
  // LocalbootProduct case names version 3.0, which is not in the fixture. Others need an existing
  // file, so the client "gone" and the dependency for version 9 end in an error. A generic Product
  // ident does not tell localboot from netboot, and the file on disk settles it.
  const std::vector<Case> cases = {
      {"KelmClient", {{"id", "client1.test.local"}}, FileKind::key, host_keys().string()},
      {"Config", {{"id", "x"}}, FileKind::ini, b + "/config.ini"},
      {"BoolConfig", {{"id", "x"}}, FileKind::ini, b + "/config.ini"},
      {"KelmClient", {{"id", "client1.test.local"}}, FileKind::ini, b + "/clients/client1.test.local.ini"},
      {"KelmConfigserver", {{"id", "config.test.local"}}, FileKind::ini, b + "/depots/config.test.local.ini"},
      {"KelmDepotserver", {{"id", "depot2.test.local"}}, FileKind::ini, b + "/depots/depot2.test.local.ini"},
      {"ConfigState",
       {{"configId", "c"}, {"objectId", "config.test.local"}},
       FileKind::ini,
       b + "/depots/config.test.local.ini"},
      {"ProductPropertyState",
       {{"productId", "tool"}, {"propertyId", "p"}, {"objectId", "client2.test.local"}},
       FileKind::ini,
       b + "/clients/client2.test.local.ini"},
      {"ProductOnDepot",
       {{"productId", "tool"}, {"depotId", "depot2.test.local"}},
       FileKind::ini,
       b + "/depots/depot2.test.local.ini"},
      {"ProductOnClient",
       {{"productId", "tool"}, {"clientId", "client3.test.local"}},
       FileKind::ini,
       b + "/clients/client3.test.local.ini"},
      {"ProductOnClient",
       {{"productId", "tool"}, {"clientId", "gone.test.local"}},
       FileKind::ini,
       "Backend I/O error: ProductOnClient needs existing file '" + b +
           "/clients/gone.test.local.ini' ident '{'productId': 'tool', 'clientId': 'gone.test.local'}', fileType "
           "'ini'"},
      {"ProductGroup", {{"id", "g"}}, FileKind::ini, b + "/productgroups.ini"},
      {"HostGroup", {{"id", "g"}}, FileKind::ini, b + "/clientgroups.ini"},
      {"Group", {{"id", "g"}, {"type", "HostGroup"}}, FileKind::ini, b + "/clientgroups.ini"},
      {"ObjectToGroup", {{"groupType", "ProductGroup"}, {"groupId", "g"}}, FileKind::ini, b + "/productgroups.ini"},
      {"ObjectToGroup",
       {{"groupType", List{"ProductGroup", "HostGroup"}}},
       FileKind::ini,
       "Backend unaccomplishable error: Unable to determine config file for object type 'ObjectToGroup' and ident "
       "{'groupType': ['ProductGroup', "
       "'HostGroup']}"},
      {"LocalbootProduct",
       {{"id", "tool"}, {"productVersion", "3.0"}, {"packageVersion", "1"}},
       FileKind::pro,
       b + "/products/tool_3.0-1.localboot"},
      {"NetbootProduct",
       {{"id", "boot"}, {"productVersion", "1.0"}, {"packageVersion", "1"}},
       FileKind::pro,
       b + "/products/boot_1.0-1.netboot"},
      {"Product",
       {{"id", "boot"}, {"productVersion", "1.0"}, {"packageVersion", "1"}},
       FileKind::pro,
       b + "/products/boot_1.0-1.netboot"},
      {"UnicodeProductProperty",
       {{"productId", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"}},
       FileKind::pro,
       b + "/products/tool_1.0-1.localboot"},
      {"ProductDependency",
       {{"productId", "tool"}, {"productVersion", "9"}, {"packageVersion", "1"}},
       FileKind::pro,
       "Backend error: No config-file returned! objType 'ProductDependency', ident '{'productId': 'tool', "
       "'productVersion': '9', "
       "'packageVersion': '1'}', fileType 'pro'"},
      {"AuditSoftware", {}, FileKind::sw, b + "/audit/global.sw"},
      {"AuditSoftwareOnClient", {{"clientId", "client1.test.local"}}, FileKind::sw, b + "/audit/client1.test.local.sw"},
      {"AuditHardware", {}, FileKind::hw, b + "/audit/global.hw"},
      {"AuditHardwareOnHost", {{"hostId", "client1.test.local"}}, FileKind::hw, b + "/audit/client1.test.local.hw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string got;
    // The error text takes the place of the path, so one comparison serves both kinds of case, and
    // an unexpected exception shows up as a mismatch with its message.
    try {
      got = file_backend.getConfigFile(c.type, c.ident, c.kind);
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.file);
  }
  // A localboot and a netboot file of the same product and versions: the localboot one.
  write_file(base() / "products/boot_1.0-1.localboot", "");
  EXPECT_EQ(file_backend.getConfigFile("ProductProperty",
                                       Map{{"productId", "boot"}, {"productVersion", "1.0"}, {"packageVersion", "1"}},
                                       FileKind::pro),
            b + "/products/boot_1.0-1.localboot");
}

TEST_F(FileBackendTest, ReadsHostsWithTheConfigurationServerInItsDepotsPlace) {
  // Installed before the read, as the messages checked further down are logged during it.
  kelm::testing::LogCapture log("kelm.general");
  FileBackend file_backend = backend();
  const ObjectList hosts = file_backend.call("host_getObjects").objects();
  // Depots come first in sorted order, then clients. The configuration server appears once, in the
  // place of its depot, and as the more specific class.
  EXPECT_EQ(ids(hosts), (std::vector<std::string>{"KelmConfigserver config.test.local",
                                                  "KelmDepotserver depot2.test.local", "KelmClient client1.test.local",
                                                  "KelmClient client2.test.local", "KelmClient client3.test.local"}));
  const ObjectPtr& server = hosts[0];
  // Each of these values comes from a different place: the key file, and several sections of the
  // depot file whose option names differ from the attribute names, such as "network" for
  // networkAddress.
  EXPECT_EQ(server->get("kelmHostKey"), Value(std::string(kServerKey)));
  EXPECT_EQ(server->get("isMasterDepot"), Value(true));
  EXPECT_EQ(server->get("networkAddress"), Value("192.168.1.0/24"));
  EXPECT_EQ(server->get("depotRemoteUrl"), Value("smb://config/kelm_depot"));
  // Stored as the text "100" and compared with a number, so the conversion while building the
  // object is covered.
  EXPECT_EQ(server->get("maxBandwidth"), Value(100));
  EXPECT_EQ(hosts[1]->get("masterDepotId"), Value("config.test.local"));
  // The key file has no line for depot2, and the attribute is null instead of the read failing.
  EXPECT_EQ(hosts[1]->get("kelmHostKey"), Value());
  EXPECT_EQ(hosts[2]->get("description"), Value("First; with a semicolon"));
  // The file holds a backslash with "n" and a doubled percent sign; reading turns them into a line
  // break and a single "%".
  EXPECT_EQ(hosts[2]->get("notes"), Value("line one\nline two 100%"));
  EXPECT_EQ(hosts[2]->get("hardwareAddress"), Value("00:11:22:33:44:55"));
  EXPECT_EQ(hosts[2]->get("kelmHostKey"), Value(std::string(kClientKey)));
  // The two levels differ: a file with the ".ini" suffix but no valid host id is a warning, a file
  // with another suffix just a trace message.
  EXPECT_TRUE(log.contains(logging::WARNING, "Ignoring invalid client file 'nodot.ini'"));
  EXPECT_TRUE(log.contains(logging::TRACE, "Ignoring invalid client file 'readme.txt'"));

  struct Case {
    Map filter;
    std::vector<std::string> found;
  };
  // A filter on KelmDepotserver also returns the configuration server, as that is a subclass,
  // while the reverse filter returns the server alone. Ids may be given with a wildcard or as a
  // list. The description is not part of an ident and can be matched just after the file has been
  // read.
  const std::vector<Case> cases = {
      {{{"type", "KelmConfigserver"}}, {"KelmConfigserver config.test.local"}},
      {{{"type", "KelmDepotserver"}}, {"KelmConfigserver config.test.local", "KelmDepotserver depot2.test.local"}},
      {{{"type", "KelmClient"}, {"id", "client*"}},
       {"KelmClient client1.test.local", "KelmClient client2.test.local", "KelmClient client3.test.local"}},
      {{{"id", List{"client2.test.local", "depot2.test.local"}}},
       {"KelmDepotserver depot2.test.local", "KelmClient client2.test.local"}},
      {{{"description", "Second"}}, {"KelmClient client2.test.local"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(file_backend.call("host_getObjects", {}, c.filter).objects()), c.found)
        << types::repr(Value(c.filter));
  }

  // Only the ids: no host file is opened, so a file that no parser takes does not matter.
  write_file(base() / "clients/client3.test.local.ini", "no section here\n");
  const ObjectList only_ids = file_backend.call("host_getObjects", {Value(List{"id"})}).objects();
  EXPECT_EQ(only_ids.size(), 5u);
  EXPECT_EQ(only_ids[2]->get("description"), Value());
  // The same tree without the attribute limit has to open the damaged file and fails, which shows
  // that the id read above succeeded because it left the file closed.
  EXPECT_NE(kelm::testing::error_of([&] { file_backend.call("host_getObjects"); }).find("Failed to parse ini file"),
            std::string::npos);
}

TEST_F(FileBackendTest, ReadsConfigsAndConfigStates) {
  FileBackend file_backend = backend();
  const ObjectList configs = file_backend.call("config_getObjects").objects();
  // The result follows the order of the sections in the file. The second config is marked "type =
  // UnicodeConfig" but has the values true and false, so it is a BoolConfig; the third has no
  // possible values and stays a Config.
  EXPECT_EQ(ids(configs), (std::vector<std::string>{"UnicodeConfig product_sort_algorithm",
                                                    "BoolConfig license-management.use", "Config clientconfig.label"}));
  EXPECT_EQ(configs[0]->get("possibleValues"), Value(List{"algorithm1", "algorithm2"}));
  EXPECT_EQ(configs[0]->get("description"), Value("How products are sorted"));
  // Comparing with a list of a real boolean checks that the value was decoded as JSON and not kept
  // as text.
  EXPECT_EQ(configs[1]->get("defaultValues"), Value(List{false}));

  const ObjectList states = file_backend.call("configState_getObjects").objects();
  // Depot files are read before client files, so the server's state comes first.
  EXPECT_EQ(ids(states), (std::vector<std::string>{"ConfigState product_sort_algorithm;config.test.local",
                                                   "ConfigState product_sort_algorithm;client1.test.local"}));
  EXPECT_EQ(states[1]->get("values"), Value(List{"algorithm2"}));
  // The wildcard is tested against the host id taken from the file name, so the depot files are
  // left out before they are opened.
  EXPECT_EQ(ids(file_backend.call("configState_getObjects", {}, Map{{"objectId", "client*"}}).objects()),
            (std::vector<std::string>{"ConfigState product_sort_algorithm;client1.test.local"}));
  // An attribute that the class does not have is an error, not a silently empty column.
  EXPECT_EQ(kelm::testing::error_of<exceptions::BackendBadValueError>(
                [&] { file_backend.call("config_getObjects", {Value(List{"nonsense"})}); }),
            "Backend bad value error: Class Config has no attribute 'nonsense'");
}

TEST_F(FileBackendTest, ReadsProductsPropertiesAndDependencies) {
  FileBackend file_backend = backend();
  kelm::testing::LogCapture log("kelm.general");
  const ObjectList products = file_backend.call("product_getObjects").objects();
  // The localboot products come first even though "boot_1.0-1.netboot" would sort before the
  // "tool" files by name.
  EXPECT_EQ(ids(products), (std::vector<std::string>{"LocalbootProduct tool;1.0;1", "LocalbootProduct tool;2.0;1",
                                                     "NetbootProduct boot;1.0;1"}));
  // The description continues on an indented second line in the control file; the two are joined
  // by a line break, without the indent.
  EXPECT_EQ(products[0]->get("description"), Value("first\nsecond"));
  EXPECT_EQ(products[0]->get("priority"), Value(5));
  EXPECT_EQ(products[2]->get("pxeConfigTemplate"), Value("special"));
  // A requested attribute of the control file opens it.
  const ObjectList classes = file_backend.call("product_getObjects", {Value(List{"productClassIds"})}).objects();
  EXPECT_EQ(classes[0]->get("productClassIds"), Value(List{"office"}));
  // The name was in the same parsed control file, but it was not requested and must not reach the
  // result.
  EXPECT_EQ(classes[0]->get("name"), Value());
  EXPECT_TRUE(log.contains(logging::WARNING, "Ignoring invalid product file 'broken.localboot'"));
  // The version filter accepts a comparison: 2.0 satisfies ">=2", 1.0 does not.
  EXPECT_EQ(ids(file_backend.call("product_getObjects", {}, Map{{"productVersion", ">=2"}}).objects()),
            (std::vector<std::string>{"LocalbootProduct tool;2.0;1"}));
  EXPECT_EQ(ids(file_backend.call("product_getObjects", {}, Map{{"type", "NetbootProduct"}}).objects()),
            (std::vector<std::string>{"NetbootProduct boot;1.0;1"}));

  const ObjectList properties = file_backend.call("productProperty_getObjects").objects();
  // Only version 1.0 of the tool defines properties, so the other two control files contribute
  // nothing. The classes differ by the kind of values: a list of texts for "lang", a flag for
  // "reboot".
  EXPECT_EQ(ids(properties), (std::vector<std::string>{"UnicodeProductProperty tool;1.0;1;lang",
                                                       "BoolProductProperty tool;1.0;1;reboot"}));
  EXPECT_EQ(properties[0]->get("defaultValues"), Value(List{"de"}));
  // A property id is not part of the file name, so this filter takes effect on the idents taken
  // from the control files.
  EXPECT_EQ(ids(file_backend.call("productProperty_getObjects", {}, Map{{"propertyId", "reboot"}}).objects()),
            (std::vector<std::string>{"BoolProductProperty tool;1.0;1;reboot"}));

  const ObjectList dependencies = file_backend.call("productDependency_getObjects").objects();
  EXPECT_EQ(ids(dependencies), (std::vector<std::string>{"ProductDependency tool;1.0;1;setup;boot"}));
  // The control file calls this value "requiredStatus"; the object carries it under its longer
  // attribute name.
  EXPECT_EQ(dependencies[0]->get("requiredInstallationStatus"), Value("installed"));
}

TEST_F(FileBackendTest, ReadsProductStatesAndConvertsOlderSections) {
  FileBackend file_backend = backend();
  const ObjectList on_depots = file_backend.call("productOnDepot_getObjects").objects();
  // The same product is listed for each depot with the version that depot holds, 1.0 and 2.0,
  // since versions belong to the ident here.
  EXPECT_EQ(ids(on_depots), (std::vector<std::string>{"ProductOnDepot tool;LocalbootProduct;1.0;1;config.test.local",
                                                      "ProductOnDepot tool;LocalbootProduct;2.0;1;depot2.test.local"}));
  EXPECT_EQ(on_depots[1]->get("productVersion"), Value("2.0"));
  // The file holds the text "False", which has to arrive as a boolean.
  EXPECT_EQ(on_depots[0]->get("locked"), Value(false));

  const ObjectList on_clients = file_backend.call("productOnClient_getObjects").objects();
  std::vector<std::string> states;
  for (const ObjectPtr& state : on_clients) {
    // Combines ident and both states in one string, as the two are stored together in the file and
    // can go wrong together.
    states.push_back(state->getIdent() + " " + types::to_text(state->get("installationStatus")) + ":" +
                     types::to_text(state->get("actionRequest")));
  }
  // The entry "boot" has a "boot-state" section but no stored state, so it shows the defaults
  // not_installed and none. The state of client2 comes from the section that was converted during
  // this read.
  EXPECT_EQ(states, (std::vector<std::string>{"tool;LocalbootProduct;client1.test.local installed:none",
                                              "boot;NetbootProduct;client1.test.local not_installed:none",
                                              "tool;LocalbootProduct;client2.test.local not_installed:setup"}));
  // Comes from the "tool-state" section, in contrast to the two states above.
  EXPECT_EQ(on_clients[0]->get("lastAction"), Value("setup"));
  // The older section was renamed in the file during the read; sections sorted by name.
  EXPECT_EQ(read_file(base() / "clients/client2.test.local.ini"),
            "[info]\ndescription = Second\n\n[localboot_product_states]\ntool = not_installed:setup\n\n"
            "[tool-state]\nproducttype = LocalbootProduct\n\n");

  const ObjectList property_states = file_backend.call("productPropertyState_getObjects").objects();
  // Again depots before clients; depot2 and client2 have no section ending in "-install" and give
  // no states.
  EXPECT_EQ(ids(property_states), (std::vector<std::string>{"ProductPropertyState tool;lang;config.test.local",
                                                            "ProductPropertyState tool;lang;client1.test.local"}));
  EXPECT_EQ(property_states[1]->get("values"), Value(List{"en"}));

  // The value "installed" has no colon, so it cannot be divided into status and request.
  write_file(base() / "clients/client3.test.local.ini",
             "[localboot_product_states]\ntool = installed\n[tool-state]\nproducttype = LocalbootProduct\n");
  // The whole message is compared because its section, option and path are what leads a user to
  // the bad line. The section appears under its short name, the form used for the lookup.
  EXPECT_EQ(kelm::testing::error_of<exceptions::BackendBadValueError>(
                [&] { file_backend.call("productOnClient_getObjects"); }),
            "Backend bad value error: No ':' found in section 'localboot_product_states' in option 'tool' in '" +
                base().string() + "/clients/client3.test.local.ini'");
}

TEST_F(FileBackendTest, ReadsGroupsAndMemberships) {
  FileBackend file_backend = backend();
  kelm::testing::LogCapture log("kelm.general");
  const ObjectList groups = file_backend.call("group_getObjects").objects();
  // Product groups precede host groups because the reader takes the files in that order when no
  // type is given.
  EXPECT_EQ(ids(groups), (std::vector<std::string>{"ProductGroup tools", "HostGroup room1"}));
  EXPECT_EQ(groups[1]->get("description"), Value("Room one"));
  EXPECT_EQ(ids(file_backend.call("group_getObjects", {}, Map{{"type", "HostGroup"}}).objects()),
            (std::vector<std::string>{"HostGroup room1"}));

  // Three entries must be missing: "client2.test.local = 0" and "boot = false" are switched off,
  // and "not a host" is no valid host id. The "yes" of client3 counts as true, and the
  // descriptions are not taken for members.
  EXPECT_EQ(ids(file_backend.call("objectToGroup_getObjects").objects()),
            (std::vector<std::string>{"ObjectToGroup ProductGroup;tools;tool",
                                      "ObjectToGroup HostGroup;room1;client1.test.local",
                                      "ObjectToGroup HostGroup;room1;client3.test.local"}));
  // A member that is switched off is reported at debug level, so the absence can be traced in the
  // log.
  EXPECT_TRUE(log.contains(logging::DEBUG, "Skipping 'client2.test.local' in section 'room1' with False-value '0'"));
  // Only the host groups file is read.
  fs::remove(base() / "productgroups.ini");
  EXPECT_EQ(ids(file_backend.call("objectToGroup_getObjects", {}, Map{{"groupType", "HostGroup"}, {"objectId", "*3*"}})
                    .objects()),
            (std::vector<std::string>{"ObjectToGroup HostGroup;room1;client3.test.local"}));
  // A list of types is not turned into two reads; it fails while the file is being chosen, even
  // though both names in it are valid.
  EXPECT_NE(kelm::testing::error_of([&] {
              file_backend.call("objectToGroup_getObjects", {}, Map{{"groupType", List{"HostGroup", "ProductGroup"}}});
            }).find("Unable to determine config file for object type 'ObjectToGroup'"),
            std::string::npos);
}

TEST_F(FileBackendTest, NoConfigurationServerWithoutItsDepotFile) {
  // The tree is unchanged, but the server id now names a host that has no depot file.
  FileBackend other(options(), [] { return std::string("elsewhere.test.local"); });
  EXPECT_TRUE(other.call("host_getObjects", {}, Map{{"type", "KelmConfigserver"}}).objects().empty());
  // The depot that was the server in the other tests is now an ordinary KelmDepotserver, so the
  // role comes from the server id and not from the file's content.
  EXPECT_EQ(ids(other.call("host_getObjects", {Value(List{"id"})}, Map{{"type", "KelmDepotserver"}}).objects()),
            (std::vector<std::string>{"KelmDepotserver config.test.local", "KelmDepotserver depot2.test.local"}));
}

TEST_F(FileBackendTest, MissingPiecesOfTheTree) {
  FileBackend file_backend = backend();
  fs::remove_all(base() / "depots");
  EXPECT_EQ(kelm::testing::error_of<exceptions::BackendMissingDataError>([&] {
              // The type filter leads straight to the depots directory, whose absence is reported
              // under the backend's own error type.
              file_backend.call("host_getObjects", {}, Map{{"type", "KelmDepotserver"}});
            }),
            "Backend missing data error: Directory " + base().string() + "/depots does not exist");
  // Works without the depots directory, since the type filter ends both depot reads before they
  // list it.
  EXPECT_EQ(ids(file_backend.call("host_getObjects", {}, Map{{"type", "KelmClient"}, {"id", "client3*"}}).objects()),
            (std::vector<std::string>{"KelmClient client3.test.local"}));
  fs::remove(base() / "config.ini");
  // A missing config.ini reads as an installation without configs.
  EXPECT_TRUE(file_backend.call("config_getObjects").objects().empty());
  fs::remove(host_keys());
  // The key file is different: client reads need it for the key attribute, so its absence is an
  // error and not an empty result.
  EXPECT_THROW(file_backend.call("host_getObjects", {}, Map{{"type", "KelmClient"}}), fs::filesystem_error);
}

// Group files and the products directory that are not there hold nothing; an empty parent group
// is none.
TEST_F(FileBackendTest, MissingGroupFilesAndProductsReadAsEmpty) {
  FileBackend file_backend = backend();
  // Replaces the fixture's host groups with one group that has an empty parent and one that has a
  // real parent.
  write_file(base() / "clientgroups.ini", "[room1]\nparentgroupid = \nclient1.test.local = 1\n\n[room2]\nparentgroupid = room1\n");
  const ObjectList groups = file_backend.call("group_getObjects", {}, Map{{"type", "HostGroup"}}).objects();
  EXPECT_EQ(ids(groups), (std::vector<std::string>{"HostGroup room1", "HostGroup room2"}));
  // ASSERT stops the test here, because the lines below index both elements and would read out of
  // bounds with fewer.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0]->get("parentGroupId").is_null());
  EXPECT_EQ(groups[1]->get("parentGroupId"), Value("room1"));
  // The two are client1 in room1 and the fixture's "tool" in the product group. The parent options
  // must not be counted as members.
  EXPECT_EQ(file_backend.call("objectToGroup_getObjects").objects().size(), 2u);

  fs::remove(base() / "clientgroups.ini");
  fs::remove(base() / "productgroups.ini");
  fs::remove_all(base() / "products");
  // Calls the method of each affected class in turn; none of them may throw now that the files and
  // the directory are gone.
  for (const char* prefix : {"group", "objectToGroup", "product", "productProperty", "productDependency"}) {
    EXPECT_TRUE(file_backend.call(std::string(prefix) + "_getObjects").objects().empty()) << prefix;
  }
}

}  // namespace
}  // namespace kelm::legacy::backend
