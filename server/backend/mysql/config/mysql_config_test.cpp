/*
 * Checks the settings reader and both rewrites of mysql.conf, partly on plain strings and partly
 * on real files in a temporary directory. The reading tests follow the layers from defaults over
 * the file to the URL, including which values a URL leaves alone. The rewrite tests compare whole
 * texts, so a lost blank, comment or comma fails them. The last test joins both halves by reading
 * back what the rewrites wrote.
 */
#include "server/backend/mysql/config/mysql_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::backend::mysql {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;

// Mixes camel-case and snake-case keys, and numbers and booleans given as text, to show that all
// these spellings reach the same settings. The unknown key foo is only logged, and the read goes
// on.
TEST(MySQLConfigFileTest, ReadsTheFileKeysIntoSettings) {
  TempDir dir;
  write_file(dir / "mysql.conf",
             "config = {\n"
             "    \"address\": \"db.example.org\",\n"
             "    \"port\": \"3307\",\n"
             "    \"database\": \"kelmdb\",\n"
             "    \"username\": \"kelm\",\n"
             "    \"password\": \"s3cret-pw\",\n"
             "    \"databaseCharset\": \"UTF-8\",\n"
             "    \"connectionPoolSize\": 20,\n"
             "    \"connection_pool_max_overflow\": 4,\n"
             "    \"connectionPoolTimeout\": 5,\n"
             "    \"uniqueHardwareAddresses\": \"false\",\n"
             "    \"uniqueSystemUuids\": \"1\",\n"
             "    \"sslCa\": \"/etc/ca.pem\",\n"
             "    \"sslCheckHostname\": \"TRUE\",\n"
             "    \"foo\": 1,\n"
             "}\n");
  // Must exist before the read, since the warning about foo is logged while the file is being
  // applied.
  kelm::testing::LogCapture logs;
  const MySQLSettings settings = read_mysql_settings(dir / "mysql.conf", {}, 2);
  EXPECT_EQ(settings.address, "db.example.org");
  EXPECT_EQ(settings.port, 3307);
  EXPECT_EQ(settings.database, "kelmdb");
  EXPECT_EQ(settings.password, "s3cret-pw");
  EXPECT_EQ(settings.database_charset, "utf8mb4");
  EXPECT_EQ(settings.connection_pool_size, 20);
  EXPECT_EQ(settings.connection_pool_max_overflow, 4);
  // The file's 20 connections are for the whole server. With the 2 workers passed above, each
  // process gets 20 / 2 = 10.
  EXPECT_EQ(settings.pool_size_per_process(), 10);
  EXPECT_DOUBLE_EQ(settings.connection_pool_timeout, 5);
  EXPECT_FALSE(settings.unique_hardware_addresses);
  EXPECT_TRUE(settings.unique_system_uuids);
  EXPECT_EQ(settings.ssl_ca, "/etc/ca.pem");
  EXPECT_TRUE(settings.ssl_check_hostname);
  EXPECT_TRUE(logs.contains(kelm::logging::WARNING, "Skipping invalid config option foo"));
  // Reading alone is enough to register the password: no connection has been made here, yet the
  // text is masked.
  EXPECT_EQ(kelm::logging::secret_filter().masked("pw is s3cret-pw"), "pw is ***secret***");
}

// The first read runs before any file is written, so its values are the built-in defaults. The
// later writes replace the same file with a port that is no number and then with text that is no
// settings assignment.
TEST(MySQLConfigFileTest, MissingFileKeepsTheDefaultsAndBadValuesAreRefused) {
  TempDir dir;
  const MySQLSettings defaults = read_mysql_settings(dir / "mysql.conf");
  EXPECT_EQ(defaults.address, "localhost");
  EXPECT_EQ(defaults.port, 3306);
  EXPECT_EQ(defaults.username, "kelm");
  EXPECT_EQ(defaults.database, "kelm");
  EXPECT_TRUE(defaults.unique_hardware_addresses);

  write_file(dir / "mysql.conf", "config = {\"port\": \"many\"}\n");
  EXPECT_THROW(read_mysql_settings(dir / "mysql.conf"), kelm::exceptions::BackendConfigurationError);
  write_file(dir / "mysql.conf", "import os\n");
  EXPECT_THROW(read_mysql_settings(dir / "mysql.conf"), kelm::exceptions::BackendConfigurationError);
}

TEST(MySQLConfigFileTest, InternalUrlOverridesTheFile) {
  TempDir dir;
  write_file(dir / "mysql.conf", "config = {\"address\": \"filehost\", \"port\": 3310, \"database\": \"filedb\"}\n");
  // The URL carries escaped characters in the user name and password: %40 stands for @ and %3A for
  // a colon, which would otherwise be taken as separators. The brackets of the IPv6 address stay
  // part of the address.
  const MySQLSettings settings = read_mysql_settings(
      dir / "mysql.conf", "mysql+otherdriver://us%40er:p%40ss%3Aword@[::1]:3311/urldb?databaseCharset=latin1&ssl=true&ssl=false");
  EXPECT_EQ(settings.driver, "otherdriver");
  EXPECT_EQ(settings.address, "[::1]");
  EXPECT_EQ(settings.port, 3311);
  EXPECT_EQ(settings.database, "urldb");
  EXPECT_EQ(settings.username, "us@er");
  EXPECT_EQ(settings.password, "p@ss:word");
  EXPECT_EQ(settings.database_charset, "latin1");
  EXPECT_TRUE(settings.ssl);  // the first value of a repeated key counts
  // The password is also masked in the percent-encoded form in which it stood in the URL, not just
  // in its decoded form.
  EXPECT_EQ(kelm::logging::secret_filter().masked("p%40ss%3Aword"), "***secret***");

  const MySQLSettings plain = read_mysql_settings(dir / "mysql.conf", "mysql://dbhost");
  EXPECT_EQ(plain.address, "dbhost");
  EXPECT_EQ(plain.port, 3310);  // no port in the URL keeps the file's
  EXPECT_EQ(plain.database, "filedb");
  // The user name behaves differently from port and database: a URL without one empties it instead
  // of keeping the earlier value, which would be the default kelm here.
  EXPECT_EQ(plain.username, "");

  // A URL of another database scheme is refused with an error, not ignored in favour of the file.
  EXPECT_THROW(read_mysql_settings(dir / "mysql.conf", "redis://localhost"), kelm::exceptions::ValueError);
}

TEST(MySQLConfigFileTest, UpdateWritesTheCurrentConnectionValues) {
  MySQLSettings settings;
  settings.address = "db";
  settings.port = 3307;
  settings.database = "kelm2";
  settings.username = "user";
  settings.password = "pa\"ss";
  // Each line tests a different layout: a blank before the colon, none after it, a trailing
  // comment, single quotes, and an escaped quote inside the old password. The pool line is there
  // to show that other keys are left alone.
  const std::string text =
      "# -*- coding: utf-8 -*-\n"
      "config = {\n"
      "    \"address\" : \"localhost\",\n"
      "    \"port\":3306,\n"
      "    \"database\": \"kelm\",  # the database\n"
      "    \"username\": 'kelm',\n"
      "    \"password\": \"old\\\"pw\",\n"
      "    \"connectionPoolSize\": 20,\n"
      "}\n";
  // The single-quoted user name comes back in double quotes, because values are always written in
  // one form, while the blanks around the colon and the trailing comment stay.
  EXPECT_EQ(update_config_text(text, settings),
            "# -*- coding: utf-8 -*-\n"
            "config = {\n"
            "    \"address\" : \"db\",\n"
            "    \"port\":3307,\n"
            "    \"database\": \"kelm2\",  # the database\n"
            "    \"username\": \"user\",\n"
            "    \"password\": \"pa\\\"ss\",\n"
            "    \"connectionPoolSize\": 20,\n"
            "}\n");
}

// With 2 workers, 50 becomes 100 and 3 becomes 6. The second setting has no comma in the input:
// its new line has none either, but the commented copy of the old line always ends in one.
TEST(MySQLConfigFileTest, UpgradeMakesPoolSettingsPerServer) {
  bool changed = false;
  EXPECT_EQ(upgrade_config_text("config = {\n    \"connectionPoolSize\": 50,\n    \"connectionPoolMaxOverflow\" : 3\n}\n", 2,
                                &changed),
            "config = {\n"
            "    # connectionPoolSize was automatically converted to connection_pool_size, which is now per server "
            "instead of per worker.\n"
            "    # \"connectionPoolSize\": 50,\n"
            "    \"connection_pool_size\": 100,\n"
            "    # connectionPoolMaxOverflow was automatically converted to connection_pool_max_overflow, which is now "
            "per server instead of per worker.\n"
            "    # \"connectionPoolMaxOverflow\" : 3,\n"
            "    \"connection_pool_max_overflow\" : 6\n"
            "}\n");
  EXPECT_TRUE(changed);
  const std::string upgraded = "config = {\n    \"connection_pool_size\": 100,\n}\n";
  // The flag is still true from the call above, so the check below proves that the function also
  // writes false when nothing was converted.
  EXPECT_EQ(upgrade_config_text(upgraded, 2, &changed), upgraded);
  EXPECT_FALSE(changed);
}

TEST(MySQLConfigFileTest, ConfigFileRewritesReadBack) {
  TempDir dir;
  MySQLSettings settings;
  settings.config_file = dir / "mysql.conf";
  settings.workers = 2;
  kelm::testing::LogCapture logs;
  // No file exists yet, so this call must log and return before it tries to read anything.
  upgrade_config_file(settings);
  EXPECT_TRUE(logs.contains(kelm::logging::INFO,
                            "MySQL config file '" + settings.config_file.string() + "' does not exist, skipping upgrade"));
  write_file(settings.config_file, "config = {\n    \"connectionPoolSize\": 50,\n}\n");
  upgrade_config_file(settings);
  EXPECT_NE(read_file(settings.config_file).find("\"connection_pool_size\": 100,"), std::string::npos);
  // Read back with the default of one worker. The size is 100 all the same, since the stored value
  // is the server's total and the worker count matters only when it is divided.
  EXPECT_EQ(read_mysql_settings(settings.config_file).connection_pool_size, 100);
  settings.password = "new-password";
  // The file holds just the pool setting by now. The update replaces values in existing lines and
  // adds none, so the new password is not stored.
  update_config_file(settings);
  EXPECT_EQ(read_mysql_settings(settings.config_file).password, "");  // no password line to update
}

}  // namespace
}  // namespace vozarerid::backend::mysql
