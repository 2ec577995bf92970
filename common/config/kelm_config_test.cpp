/*
 * Runs the configuration class and the lookups in older files against a temporary directory that
 * stands in for the system root. A test writes its fixture files, builds a KelmConfig on them, and
 * compares both the returned values and the text left on disk. Instances without a path follow the
 * fixed-path root set by the fixture; those given conf() and false skip the upgrade and so leave
 * the file alone until a persistent set. The root and the environment are shared by the process,
 * so the fixture resets them around each test.
 */
#include "common/config/kelm_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "common/config/legacy_sources.hpp"
#include "common/config/toml_document.hpp"
#include "common/exceptions/errors.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::config {
namespace {

namespace fs = std::filesystem;
using types::Value;

// A temporary system root holding the fixture files; the real /etc is never touched.
class KelmConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir_template[] = "/tmp/kelm-config-XXXXXX";
    root_ = ::mkdtemp(dir_template);
    fs::create_directories(root_ / "etc/kelm/backends");
    fs::create_directories(root_ / "etc/kelm/backendManager");
    // From here fixed paths resolve below root_, and the variables are cleared because a host id
    // can come from them.
    kelm::utils::set_fixed_path_root(root_.string());
    ::unsetenv("KELM_HOST_ID");
    ::unsetenv("KELM_HOSTNAME");
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("/");
    ::unsetenv("KELM_HOST_ID");
    ::unsetenv("KELM_HOSTNAME");
    fs::remove_all(root_);
  }

  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path conf() const { return root_ / "etc/kelm/kelm.conf"; }
  // Makes the next change of the file visible to the modification-time check.
  void touch_later(const fs::path& path) {
    // Two writes in quick succession may get the same timestamp; two seconds more make them
    // differ.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
  }

  fs::path root_;
};

TEST_F(KelmConfigTest, NewServerGetsItsIdentityFromTheOlderFiles) {
  write("etc/kelm/global.conf", "[global]\n  hostname = Server.Example.ORG  # old\n");
  KelmConfig config;
  // The first access finds no kelm.conf, so the upgrade creates it and fills in role, id and
  // address.
  EXPECT_EQ(config.get_text("host", "server-role"), "configserver");
  EXPECT_EQ(config.get_text("host", "id"), "server.example.org");
  // A key that is not found stays empty without failing the upgrade.
  EXPECT_EQ(config.get_text("host", "key"), "");  // no mysql.conf
  EXPECT_EQ(config.get_text("service", "url"), "https://localhost:4447");
  EXPECT_EQ(config.get_text("groups", "admingroup"), "kelmadmin");

  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  // Compares the exact mode, which the umask must not narrow.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  TomlDocument written(read("etc/kelm/kelm.conf"));
  EXPECT_EQ(written.get("host", "id"), std::optional<Value>("server.example.org"));
  EXPECT_EQ(written.get("service", "url"), std::optional<Value>("https://localhost:4447"));
}

TEST_F(KelmConfigTest, DepotServerTakesItsSettingsFromJsonrpcConf) {
  // With this rule in place the role comes out as depotserver, and jsonrpc.conf then supplies id,
  // key and address.
  write("etc/kelm/backendManager/dispatch.conf", "# rules\n.* : jsonrpc\n");
  write("etc/kelm/backends/jsonrpc.conf",
        "config = {\n  \"address\": \"Config.Example.org/rpc?x=1\",\n  \"username\": \"depot.example.org\",\n"
        "  \"password\": \"0123456789abcdef0123456789abcdef\",\n}\n");
  KelmConfig config;
  EXPECT_EQ(config.get_text("host", "server-role"), "depotserver");
  EXPECT_EQ(config.get_text("host", "id"), "depot.example.org");
  EXPECT_EQ(config.get_text("host", "key"), "0123456789abcdef0123456789abcdef");
  // From "Config.Example.org/rpc?x=1" the host remains, in lower case, and https and port 4447 are
  // added.
  EXPECT_EQ(config.get_text("service", "url"), "https://config.example.org:4447");
}

TEST_F(KelmConfigTest, ServiceUrlOfADepotKeepsItsPortAndScheme) {
  const struct {
    const char* address;
    const char* expected;
  } cases[] = {
      {"https://cs.example.org:4448/rpc", "https://cs.example.org:4448"},
      {"cs.example.org", "https://cs.example.org:4447"},
      {"http://[fd00::1]/rpc", "http://[fd00::1]:4447"},
      {"", ""},
  };
  // Calls the lookup directly, so no KelmConfig takes part. Port 4448 and the http scheme are
  // kept, the path is dropped, a missing port becomes 4447 behind the bracketed IPv6 address, and
  // an empty address stays empty.
  for (const auto& c : cases) {
    write("etc/kelm/backends/jsonrpc.conf", std::string("config = {\"address\": \"") + c.address + "\"}\n");
    EXPECT_EQ(get_service_url("depotserver"), c.expected) << c.address;
  }
}

TEST_F(KelmConfigTest, HostIdFromTheEnvironmentWhenTheGlobalFileHasNone) {
  write("etc/kelm/global.conf", "hostname = not_valid\n");
  ::setenv("KELM_HOST_ID", "", 1);
  ::setenv("KELM_HOSTNAME", "env.example.org", 1);
  // Neither the name in global.conf nor the empty KELM_HOST_ID is used, so KELM_HOSTNAME decides.
  EXPECT_EQ(get_host_id("configserver"), "env.example.org");
}

TEST_F(KelmConfigTest, HostKeyOfAConfigServerComesFromTheDatabaseWithoutCredentialsOnTheCommandLine) {
  write("etc/kelm/backends/mysql.conf",
        "config = {\"address\": \"db.example.org\", \"database\": \"kelm\", \"username\": \"kelm\", "
        "\"password\": \"p#ss w\\\"rd\"}\n");
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // Stands in for the mysql client: it records its arguments one per line and its standard input,
  // then prints the key between blanks.
  write("bin/mysql", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + bin.string() + "/args'\ncat > '" + bin.string() +
                         "/stdin'\necho ' 0123456789abcdef0123456789abcdef '\n");
  fs::permissions(bin / "mysql", fs::perms::owner_all);
  // The fake directory goes in front of PATH so that its mysql is found first; the old value is
  // put back before the checks.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const std::string key = get_host_key("configserver");
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(key, "0123456789abcdef0123456789abcdef");
  // User and password are absent here because arguments can be seen by other users in the process
  // list.
  EXPECT_EQ(read("bin/args"),
            "--defaults-file=/dev/stdin\n--skip-column-names\n-h\ndb.example.org\n-D\nkelm\n-e\n"
            "SELECT kelmHostKey FROM HOST WHERE type='KelmConfigserver'\n");
  // The JSON escape \" has become a plain quote, and the single quotes keep "#" from starting a
  // comment in the option file.
  EXPECT_EQ(read("bin/stdin"), "[client]\nuser=kelm\npassword='p#ss w\"rd'\n");
}

TEST_F(KelmConfigTest, OlderFileIsNormalisedIntoToml) {
  // Identity and address are complete, so normalisation is the sole reason for the upgrade to
  // write.
  write("etc/kelm/kelm.conf",
        "[host]\nid = cs.example.org\nkey = 0123456789abcdef0123456789abcdef\nserver-role = configserver\n"
        "[service]\nurl = https://localhost:4447\n[groups]\nadmingroup = KelmAdmins\n[packages]\nuse_pigz = True\n");
  KelmConfig config;
  // Reading lowers group names in memory; the file compared below keeps "KelmAdmins".
  EXPECT_EQ(config.get("groups", "admingroup"), Value("kelmadmins"));
  EXPECT_EQ(config.get("packages", "use_pigz"), Value(true));
  EXPECT_EQ(read("etc/kelm/kelm.conf"),
            "[host]\nid = \"cs.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = \"configserver\"\n"
            "[service]\nurl = \"https://localhost:4447\"\n[groups]\nadmingroup = \"KelmAdmins\"\n[packages]\n"
            "use_pigz = true\n");
}

TEST_F(KelmConfigTest, LegacyNormalisation) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"a = True", "a = true"},
      {"a=FALSE  ", "a=false  "},
      {"a = plain text", "a = \"plain text\""},
      {"a = say \"hi\" \\o/", "a = \"say \\\"hi\\\" \\\\o/\""},  // quotes and backslashes escaped
      {"a = \"C:\\temp\"", "a = \"C:\\\\temp\""},                  // a lone backslash doubled
      {"a = \"x\\\\y\"", "a = \"x\\\\y\""},                        // an escaped backslash stays
      {"a = \"a\\b\\c\"", "a = \"a\\\\b\\c\""},                    // matches do not overlap
      {"a =", "a =\"\""},
      {"a = x\r", "a = \"x\"\r"},
      {"[host]", "[host]"},
      {"# no assignment", "# no assignment"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_legacy_config_text(c.line), c.expected) << c.line;
  // Every normalised value reads back as the value that was written.
  const std::string weird = "a = say \"x\" and \\back\\slashes\\";
  // The value ends in a backslash, which would escape the closing quote if it were not doubled
  // itself.
  TomlDocument document("[t]\n" + normalise_legacy_config_text(weird) + "\n");
  EXPECT_EQ(document.get("t", "a"), std::optional<Value>("say \"x\" and \\back\\slashes\\"));
}

TEST_F(KelmConfigTest, FileThatIsTomlAlreadyIsNotNormalised) {
  // Literal strings, numbers and arrays are valid TOML, so the probe in the upgrade succeeds; with
  // role, id, key and address present the text is not touched.
  const std::string original = "[host]\nid = 'cs.example.org'\nkey = \"k\"\nserver-role = \"configserver\"\n"
                               "[service]\nurl = \"u\"\n[agent]\ncount = 3\nports = [1, 2]\n";
  write("etc/kelm/kelm.conf", original);
  KelmConfig config(true, conf());
  EXPECT_EQ(config.get("host", "id"), Value("cs.example.org"));
  EXPECT_EQ(read("etc/kelm/kelm.conf"), original);
}

TEST_F(KelmConfigTest, BlankInGroupNameFailsEveryRead) {
  write("etc/kelm/kelm.conf", "[host]\nid = \"a.b.c\"\nkey = \"k\"\nserver-role = \"configserver\"\n"
                              "[service]\nurl = \"u\"\n[groups]\nadmingroup = \"kelm admins\"\n");
  KelmConfig config;
  // The second round shows that a refused file is not remembered as read: the next access parses
  // it again and fails the same way, even for a host value.
  for (int i = 0; i < 2; ++i) {
    try {
      config.get("host", "id");
      ADD_FAILURE() << "read succeeded";
    } catch (const exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "Group names do not allow spaces. Please remove spaces from group names in the config file.");
    }
  }
}

TEST_F(KelmConfigTest, GetAndSetCheckNamesAndTypes) {
  // No file exists and the upgrade is off, so values set here live in memory; repeated reads find
  // nothing to merge over them.
  KelmConfig config(false, conf());
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { config.get("nohost", "id"); }, "Invalid category 'nohost'"},
      {[&] { config.get("nohost"); }, "Invalid category 'nohost'"},
      {[&] { config.get("host", "name"); }, "Invalid config 'name' for category 'host'"},
      {[&] { config.set("host", "id", 5); }, "Wrong type 'int' for config 'id' ('str') in category 'host'"},
      {[&] { config.set("packages", "use_pigz", "yes"); }, "Wrong type 'str' for config 'use_pigz' ('bool') in category 'packages'"},
  };
  // Types are compared, not converted: 5 is refused for a text and "yes" for a boolean.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  config.set("host", "id", Value());
  EXPECT_EQ(config.get("host", "id"), Value(""));
  config.set("host", "id", "x.y.z");
  EXPECT_EQ(types::repr(Value(config.get("host"))), "{'id': 'x.y.z', 'key': '', 'server-role': ''}");
  EXPECT_FALSE(fs::exists(conf())) << "set without persistent writes nothing";
}

TEST_F(KelmConfigTest, PersistentSetKeepsCommentsAndOtherProgramsEntries) {
  const std::string original =
      "# Managed by hand\n[host]\nid = \"cs.example.org\"   # keep me\nkey = \"k\"\nserver-role = \"configserver\"\n\n"
      "[service]\nurl = \"https://localhost:4447\"\n\n[agent]\nsetting = 'theirs'\n";
  write("etc/kelm/kelm.conf", original);
  ::chmod(conf().c_str(), 0640);
  KelmConfig config(true, conf());
  // The new value replaces the old one within its line, so the comment behind it survives.
  config.set("host", "id", "new.example.org", true);
  config.set("ldap_auth", "use_member_of_rdn", true, true);

  const std::string text = read("etc/kelm/kelm.conf");
  EXPECT_TRUE(text.starts_with("# Managed by hand\n[host]\nid = \"new.example.org\"   # keep me\nkey")) << text;
  EXPECT_NE(text.find("[agent]\nsetting = 'theirs'\n"), std::string::npos) << text;
  TomlDocument written(text);
  EXPECT_EQ(written.get("ldap_auth", "use_member_of_rdn"), std::optional<Value>(true));
  // Writing covers the held defaults too, so tables the file lacked are appended.
  EXPECT_EQ(written.get("groups", "admingroup"), std::optional<Value>("kelmadmin"));
  EXPECT_EQ(written.get("depot_user", "home"), std::optional<Value>("/var/lib/kelm"));
  struct stat st {};
  ::stat(conf().c_str(), &st);
  // The existing file's mode wins over the 0660 used for new files.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A second instance sees the file as written.
  KelmConfig other(false, conf());
  EXPECT_EQ(other.get("host", "id"), Value("new.example.org"));
  EXPECT_EQ(other.get("ldap_auth", "use_member_of_rdn"), Value(true));
}

TEST_F(KelmConfigTest, ChangesByOtherProgramsShowAtTheNextGet) {
  write("etc/kelm/kelm.conf", "[groups]\nreadonly = \"viewers\"\n");
  KelmConfig config(false, conf());
  EXPECT_EQ(config.get("groups", "readonly"), Value("viewers"));
  write("etc/kelm/kelm.conf", "[groups]\nreadonly = \"Auditors\"\n");
  touch_later(conf());
  EXPECT_EQ(config.get("groups", "readonly"), Value("auditors"));
  // A key that disappears keeps its last value.
  write("etc/kelm/kelm.conf", "[host]\nid = \"a.b.c\"\n");
  // The recorded time already lies two seconds ahead of the previous write, so the same step could
  // land on it again; a larger one is needed to be sure of a difference.
  fs::last_write_time(conf(), fs::last_write_time(conf()) + std::chrono::seconds(4));
  EXPECT_EQ(config.get("groups", "readonly"), Value("auditors"));
}

TEST_F(KelmConfigTest, MissingFileWithoutUpgradeKeepsTheDefaults) {
  KelmConfig config(false, conf());
  EXPECT_EQ(config.get("depot_user", "username"), Value("wexfold"));
  EXPECT_EQ(config.get("packages", "use_pigz"), Value(true));
  EXPECT_FALSE(fs::exists(conf()));
}

TEST_F(KelmConfigTest, DefaultPathLiesBelowTheSystemRoot) {
  KelmConfig config(false);
  EXPECT_EQ(config.config_file(), conf());
  EXPECT_EQ(kCommonLibraryVersion, "4.3.55.1");
}

TEST_F(KelmConfigTest, RunAsUserOfTheDaemonConfiguration) {
  EXPECT_EQ(get_vozarerid_user(), "vozarerid");
  // The answer is kept per root: another root gives the fixture with the setting.
  write("other/etc/kelm/vozarerid.conf", "# run-as-user = nobody\nworkers = 2\n run-as-user = kelmd \n");
  // The commented line is ignored, and the blanks around the indented setting are dropped.
  kelm::utils::set_fixed_path_root((root_ / "other").string());
  EXPECT_EQ(get_vozarerid_user(), "kelmd");
}

}  // namespace
}  // namespace kelm::config
