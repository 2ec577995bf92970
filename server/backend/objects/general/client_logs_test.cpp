/*
 * Drives log_write and log_read through a backend on a temporary system root and compares the
 * files on disk, the returned values and the events. The fixture builds the options and registers
 * the general methods; the tests then write through its helper or call the backend directly and
 * look into the log directories themselves. Options and the client's name are changed between
 * calls, which works because both are read when a method is called.
 */
#include "server/backend/objects/general/client_logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/general/general_methods.hpp"
#include "server/config/config.hpp"

namespace vozarerid::backend::rpc {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Names one client as the caller's host (a client session), else none.
class ClientAccess : public acl::PlainAccess {
 public:
  // The context is ignored: each call counts as coming from `client`, and nullopt means that the
  // caller is no client session.
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return client; }
  std::optional<std::string> client;
};

// Empty when the process's group ID has no entry in the group database.
std::string own_group_name() {
  const group* entry = ::getgrgid(::getgid());
  return entry == nullptr ? std::string() : std::string(entry->gr_name);
}

// The log methods need no database: the stand-in's connection stays closed.
class ClientLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "etc/kelm");
    config::ConfigSources sources;
    sources.global = &global_;
    // No environment variable reaches the options, so a value set in the shell of the test run
    // can't shift the limits.
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    options_ = std::make_unique<config::Config>(std::move(sources));
    // The backend gets a bare pointer; the fixture keeps ownership and declares options_ before
    // backend_, so it outlives it.
    backend_.services.config = options_.get();
    backend_.settings.admin_group = own_group_name();
    register_general_methods(backend_, backend_.registry());
  }

  fs::path log(const std::string& name) const { return root_.path() / "var/log/kelm" / name; }
  // The files of the instlog directory, sorted.
  std::vector<std::string> instlogs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(log("instlog"))) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, and the tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The arguments go in the method's order: type, data, object ID, append. An error of the call
  // passes through the helper, which the test of foreign logs relies on.
  void write(const std::string& data, bool append = false, const std::string& id = "c1.test.local") {
    EXPECT_TRUE(backend_.call("log_write", {"instlog", data, id, append}).is_null());
  }

  TempDir root_;
  // Initialized from root_ and therefore declared behind it; destruction runs the other way, so
  // the guard ends while root_ still exists.
  kelm::testing::ScopedSystemRoot root_guard_{root_.path().string()};
  kelm::testing::ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  kelm::config::KelmConfig global_{false};
  std::unique_ptr<config::Config> options_;
  std::shared_ptr<ClientAccess> access_ = std::make_shared<ClientAccess>();
  mysql::MySQLConnection mysql_{mysql::MySQLSettings{}};
  testing::TestBackend backend_{mysql_, access_};
};

TEST_F(ClientLogsTest, OverwritesRotateAndAppendsGrowUntilTheLimit) {
  write("first\n");
  EXPECT_THAT(instlogs(), ElementsAre("c1.test.local.log"));
  write("second\n");
  EXPECT_THAT(instlogs(), ElementsAre("c1.test.local.log", "c1.test.local.log.1"));
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log")), "second\n");
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log.1")), "first\n");

  // The option counts in units of 1,000,000 bytes. The file holds 7 bytes, so adding 4 gives 11
  // and stays below 11.5, while the next 4 would give 15.
  options_->set("max-log-size", 0.0000115);  // 11.5 bytes
  write("abcd", true);
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log")), "second\nabcd");
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log.1")), "first\n");
  write("efgh", true);  // would pass the limit: rotates, the new file holds this text alone
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log")), "efgh");
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log.1")), "second\nabcd");

  // With 0 every append to an existing file rotates, unless nothing at all is added to nothing.
  options_->set("max-log-size", 0.0);
  write("x", true);
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log")), "x");
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log.1")), "efgh");
  // The overwrite rotates "x" and leaves an empty file. Appending nothing to that gives 0 bytes,
  // which does not pass a limit of 0, so copy 1 still holds "x" and not the empty text.
  write("");
  write("", true);
  EXPECT_EQ(read_file(log("instlog/c1.test.local.log.1")), "x");
}

TEST_F(ClientLogsTest, KeptCopiesFollowTheOption) {
  struct Case {
    std::int64_t keep;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {0, {"c1.test.local.log"}},
      {1, {"c1.test.local.log", "c1.test.local.log.1"}},
      {3, {"c1.test.local.log", "c1.test.local.log.1", "c1.test.local.log.2", "c1.test.local.log.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    // Copies left by the case before would mix with those of this one.
    fs::remove_all(log("instlog"));
    fs::create_directories(log("instlog"));
    // Strays: a non-number suffix and a copy beyond the kept number go; another client's stay.
    write_file(log("instlog/c1.test.local.log.old"), "stray");
    write_file(log("instlog/c1.test.local.log.9"), "old copy");
    write_file(log("instlog/c2.test.local.log.9"), "other client");
    options_->set("keep-rotated-logs", c.keep);
    // Every write after the first rotates. With 3 kept, the current file ends as 5 and copies 1 to
    // 3 hold 4, 3 and 2; text 1 has dropped out.
    for (int i = 1; i <= 5; ++i) write(fmt::format("{}\n", i));
    std::vector<std::string> expected = c.files;
    // The c2 name sorts behind all c1 names, so appending it keeps the order that instlogs
    // returns.
    expected.push_back("c2.test.local.log.9");
    EXPECT_EQ(instlogs(), expected);
    EXPECT_EQ(read_file(log("instlog/c1.test.local.log")), "5\n");
    for (std::int64_t k = 1; k <= c.keep; ++k) {
      EXPECT_EQ(read_file(log(fmt::format("instlog/c1.test.local.log.{}", k))), fmt::format("{}\n", 5 - k));
    }
  }
}

TEST_F(ClientLogsTest, FilesAndDirectoryGetTheAdminGroupAndModes) {
  write("x\n");
  // The second write produces the rotated copy, whose mode and group are checked as well.
  write("y\n");
  struct stat info {};
  ASSERT_EQ(::stat(log("instlog").c_str(), &info), 0);
  // With the set-group-ID bit, files created in the directory take over its group.
  EXPECT_NE(info.st_mode & S_ISGID, 0U);
  EXPECT_EQ(info.st_mode & 0007, 0U);
  for (const char* name : {"instlog/c1.test.local.log", "instlog/c1.test.local.log.1"}) {
    ASSERT_EQ(::stat(log(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U) << name;
    EXPECT_EQ(info.st_gid, ::getgid()) << name;
  }
}

TEST_F(ClientLogsTest, DataAboveTheHardLimitIsCut) {
  // One byte too many and no newline to cut behind: exactly the limit remains.
  const std::string flat(10000001, 'a');
  write(flat);
  EXPECT_EQ(fs::file_size(log("instlog/c1.test.local.log")), 10000000U);
  std::string lines(10000010, 'b');
  lines[5] = '\n';
  // The last newline within the first 10,000,000 bytes is this one, so 9,999,991 bytes stay. The
  // one at 10,000,005 lies past the limit, and a cut behind the one at 5 would leave only 6 bytes.
  lines[9999990] = '\n';
  lines[10000005] = '\n';
  write(lines);
  EXPECT_EQ(fs::file_size(log("instlog/c1.test.local.log")), 9999991U);
}

TEST_F(ClientLogsTest, ArgumentsAndTheEvent) {
  // The file name uses the trimmed, lower-case ID, while the event repeats the ID as the caller
  // passed it.
  EXPECT_TRUE(backend_.call("log_write", {"instlog", "x", "  C1.Test.Local "}).is_null());
  EXPECT_TRUE(fs::exists(log("instlog/c1.test.local.log")));
  EXPECT_THAT(backend_.events,
              ElementsAre(R"(log_updated {"type":"instlog","object_id":"  C1.Test.Local "})"));
  const struct {
    List args;
    std::string error;
  } failures[] = {
      {{"nolog", "x", "c1"}, "Unknown log type 'nolog'"},
      {{"instlog", "x"}, "Writing instlog log requires an objectId"},
      {{"vozarerid", "x", ""}, "Writing vozarerid log requires an objectId"},
      {{"instlog", "x", "../c1"}, "Bad object id"},
      {{"instlog", "x", "a/b"}, "Bad object id"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(kelm::testing::error_of([&] { backend_.call("log_write", c.args); }), HasSubstr(c.error));
  }
  // Still the one event of the successful write: a refused call announces nothing.
  EXPECT_EQ(backend_.events.size(), 1U);
}

TEST_F(ClientLogsTest, AClientWritesItsOwnLogsOnly) {
  access_->client = "c1.test.local";
  // Upper and lower case don't matter when the ID is compared with the client's own.
  write("mine", false, "C1.test.local");
  try {
    write("theirs", false, "c2.test.local");
    ADD_FAILURE() << "a client wrote another client's log";
  } catch (const kelm::exceptions::BackendPermissionDeniedError& error) {
    EXPECT_EQ(error.message(), "No permission for method 'log_write'");
  }
  // The refusal comes before a file is created.
  EXPECT_FALSE(fs::exists(log("instlog/c2.test.local.log")));
}

TEST_F(ClientLogsTest, ReadCutsToCharactersAtALineEnd) {
  write("abcde\nfghij\nklmno");
  // The first 10 characters end in "fghi" and are cut behind the newline before it, which leaves
  // 6. The first 4 hold no newline and come back whole.
  EXPECT_EQ(backend_.call("log_read", {"instlog", "c1.test.local", 10}), Value("abcde\n"));
  EXPECT_EQ(backend_.call("log_read", {"instlog", "c1.test.local", 0}), Value("abcde\nfghij\nklmno"));
  EXPECT_EQ(backend_.call("log_read", {"instlog", "c1.test.local", 4}), Value("abcd"));
  // Characters, not bytes; invalid bytes read as U+FFFD.
  write_file(log("instlog/c3.test.local.log"), "\xc3\xa4\xc3\xb6\xff\n\xc3\xbc");
  // These three characters take five bytes in the file: two for each of the first two and one for
  // the invalid byte, which grows to three bytes in the answer. The fourth character is the
  // newline.
  EXPECT_EQ(backend_.call("log_read", {"instlog", "c3.test.local", 3}), Value("\xc3\xa4\xc3\xb6\xef\xbf\xbd"));
  EXPECT_EQ(backend_.call("log_read", {"instlog", "c3.test.local", 4}), Value("\xc3\xa4\xc3\xb6\xef\xbf\xbd\n"));
  EXPECT_EQ(backend_.call("log_read", {"instlog", "missing.test.local"}), Value(""));

  // This type can be read without an object ID and then uses the file named after the type;
  // instlog has no such default.
  write_file(log("vozarerid/vozarerid.log"), "daemon\n");
  write_file(log("vozarerid/10.1.2.3.log"), "peer\n");
  EXPECT_EQ(backend_.call("log_read", {"vozarerid"}), Value("daemon\n"));
  EXPECT_EQ(backend_.call("log_read", {"vozarerid", "10.1.2.3"}), Value("peer\n"));
  EXPECT_THAT(kelm::testing::error_of([&] { backend_.call("log_read", {"instlog"}); }),
              HasSubstr("Log type 'instlog' requires objectId"));
  EXPECT_THAT(kelm::testing::error_of([&] { backend_.call("log_read", {"nolog", "c1"}); }),
              HasSubstr("Unknown log type 'nolog'"));
  EXPECT_THROW(backend_.call("log_read", {"instlog", "c1.test.local", "many"}), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
