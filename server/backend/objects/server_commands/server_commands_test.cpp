/*
 * Runs the SSHCommand_* methods against files in a scratch directory and checks both the answers
 * and the bytes left on disk. Most tests write a built-in or custom file, call methods through the
 * test backend, then compare listed() or the file text. They pin the merge order, the stored line
 * format, what updates reset or keep, that refused calls leave the file alone and that broken
 * lines drop out. The last test lets several threads change the same file to check the locking.
 */
#include "server/backend/objects/server_commands/server_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/family_test_support.hpp"

namespace vozarerid::backend::server_commands {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::testing::failure_of;

// The store needs no database: the stand-in's connection stays closed. The files lie below a
// scratch root.
class ServerCommandsTest : public ::testing::Test {
 protected:
  // The directories must exist beforehand, because opening the custom file creates the file but
  // not its parents.
  void SetUp() override {
    fs::create_directories(root_.path() / "etc/kelm");
    fs::create_directories(root_.path() / "var/lib/kelm");
    kSshCommandsGroup.register_methods(backend_, backend_.registry());
  }

  fs::path default_file() const { return root_.path() / "etc/kelm/server_commands_default.conf"; }
  fs::path custom_file() const { return root_.path() / "var/lib/kelm/server_commands_custom.conf"; }
  // "<menuText> <buildIn>" of each entry, in order.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const Value entries = backend_.call("SSHCommand_getObjects");
    for (const auto& entry : entries.as_list()) {
      // The menu text is kept exact, so "Restart Services " with its trailing blank appears with
      // two spaces before the flag.
      out.push_back(fmt::format("{} {}", entry.as_map().at("menuText").as_string(), entry.as_map().at("buildIn").as_bool()));
    }
    return out;
  }
  void built_in(const std::string& lines) { write_file(default_file(), lines); }

  // The order of these members matters. The root guard needs the directory's path and the backend
  // needs the connection, so each comes after what it uses; on destruction the guard is undone
  // before the directory goes.
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_guard_{root_.path().string()};
  mysql::MySQLConnection mysql_{mysql::MySQLSettings{}};
  rpc::testing::TestBackend backend_{mysql_};
};

// The second menu text ends in a blank on purpose: it must survive as the key while the id is
// trimmed. It also has no position, which reads back as null and not 0.
constexpr const char* kBuiltIn =
    R"({"menuText": "Show disk usage", "commands": ["df -h"], "position": 0})"
    "\n"
    R"({"menuText": "Restart Services ", "commands": ["systemctl restart a", "systemctl restart b"], "needSudo": true})"
    "\n";

TEST_F(ServerCommandsTest, NoFilesNoEntries) {
  kelm::testing::LogCapture log;
  EXPECT_EQ(backend_.call("SSHCommand_getObjects"), Value(List{}));
  // A missing file is reported as a notice for each of the two paths, not as an error.
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE,
                           fmt::format("SSH commands file '{}' not found", default_file().string())));
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE,
                           fmt::format("SSH commands file '{}' not found", custom_file().string())));
  EXPECT_TRUE(backend_.call("SSHCommand_getObject", {"anything"}).is_null());
}

TEST_F(ServerCommandsTest, MergedOrderFullAndFileForms) {
  built_in(kBuiltIn);
  // The custom file starts with a blank line and claims buildIn true for its first entry; the
  // blank line is skipped and the claim overridden.
  write_file(custom_file(), "\n"
                            R"({"menuText": "Show disk usage", "commands": ["df -hT"], "buildIn": true})"
                            "\n"
                            R"({"menuText": "Üptime", "commands": ["uptime"], "tooltipText": "Zeit ☃"})"
                            "\n");
  // The custom "Show disk usage" stands in the place of the built-in one, while the new entry goes
  // to the end.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Show disk usage false", "Restart Services  true", "Üptime false"}));
  EXPECT_EQ(kelm::types::json_encode(backend_.call("SSHCommand_getObject", {"Restart Services "})),
            R"({"menuText":"Restart Services ","commands":["systemctl restart a","systemctl restart b"],)"
            R"("id":"restart_services","position":null,"needSudo":true,"tooltipText":null,"parentMenuText":null,)"
            R"("buildIn":true})");

  // A change writes the custom entries in merged order, seven keys each, beyond ASCII escaped.
  backend_.call("SSHCommand_deleteObjects", {Value(List{"no such entry"})});
  EXPECT_EQ(read_file(custom_file()),
            R"({"menuText": "Show disk usage", "commands": ["df -hT"], "id": "show_disk_usage", "position": null, )"
            R"("needSudo": false, "tooltipText": null, "parentMenuText": null})"
            "\n"
            R"({"menuText": "\u00dcptime", "commands": ["uptime"], "id": "\u00fcptime", "position": null, )"
            R"("needSudo": false, "tooltipText": "Zeit \u2603", "parentMenuText": null})"
            "\n");
  EXPECT_EQ(read_file(default_file()), kBuiltIn);
}

TEST_F(ServerCommandsTest, CreateReplacesInPlaceAndUpdateResetsDefaults) {
  built_in(kBuiltIn);
  backend_.call("SSHCommand_createObjects",
                {Value(List{Map{{"menuText", "A"}, {"commands", List{"a"}}, {"parentMenuText", "Tools"}, {"position", "5"}},
                      Map{{"menuText", "B"}, {"commands", List{"b"}}, {"buildIn", true}}})});
  // B is missing because it was given with buildIn true, so it was never written to the custom
  // file.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Show disk usage true", "Restart Services  true", "A false"}));
  // The position was given as the text "5" and comes back as a number.
  EXPECT_EQ(backend_.call("SSHCommand_getObject", {"A"}).as_map().at("position"), Value(5));

  backend_.call("SSHCommand_createObject", {"Show disk usage", List{"du -sh"}});
  // Creating an entry under a built-in menu text keeps the position in the list and only turns the
  // flag to false.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Show disk usage false", "Restart Services  true", "A false"}));

  backend_.call("SSHCommand_updateObject", {"A", List{"a2"}}, Map{{"needSudo", true}, {"tooltipText", "tip"}});
  // Leaves out everything but the commands, so the needSudo and tooltipText set one call earlier
  // must fall back to false and an empty text. The parent "Tools" must survive, since its default
  // of null means "keep".
  backend_.call("SSHCommand_updateObject", {"A", List{"a3"}});
  EXPECT_EQ(kelm::types::json_encode(backend_.call("SSHCommand_getObject", {"A"})),
            R"({"menuText":"A","commands":["a3"],"id":"a","position":0,"needSudo":false,"tooltipText":"",)"
            R"("parentMenuText":"Tools","buildIn":false})");
  // An unknown menu text changes nothing.
  const std::string before = read_file(custom_file());
  backend_.call("SSHCommand_updateObject", {"Z", List{"z"}});
  EXPECT_EQ(read_file(custom_file()), before);

  // Updating a built-in entry makes a custom one in its place; the built-in file stays.
  backend_.call("SSHCommand_updateObjects", {Map{{"menuText", "Restart Services "}, {"needSudo", false}, {"commands", Value()}}});
  EXPECT_EQ(listed(), (std::vector<std::string>{"Show disk usage false", "Restart Services  false", "A false"}));
  // commands was given as null, which leaves the old commands in place; the same call does set
  // needSudo.
  EXPECT_EQ(backend_.call("SSHCommand_getObject", {"Restart Services "}).as_map().at("commands"),
            Value(List{"systemctl restart a", "systemctl restart b"}));
  EXPECT_EQ(read_file(default_file()), kBuiltIn);
}

TEST_F(ServerCommandsTest, DeletingBringsBuiltInEntriesBack) {
  built_in(kBuiltIn);
  backend_.call("SSHCommand_createObject", {"Show disk usage", List{"du -sh"}});
  backend_.call("SSHCommand_deleteObject", {"Show disk usage"});
  // With the custom entry gone, the built-in one of the same name shows through again.
  EXPECT_EQ(backend_.call("SSHCommand_getObject", {"Show disk usage"}).as_map().at("commands"), Value(List{"df -h"}));
  // Deleting an entry that exists only in the built-in file is accepted but changes nothing that
  // lasts.
  backend_.call("SSHCommand_deleteObject", {"Restart Services "});
  EXPECT_EQ(listed(), (std::vector<std::string>{"Show disk usage true", "Restart Services  true"}));
  // No custom entry is left, so the file is emptied, not removed.
  EXPECT_EQ(read_file(custom_file()), "");
}

TEST_F(ServerCommandsTest, RefusalsWriteNothing) {
  // Gives the file some content first, so that a refusal that truncated or rewrote it would show.
  backend_.call("SSHCommand_createObject", {"Keep", List{"k"}});
  const std::string before = read_file(custom_file());
  struct Case {
    std::string method;
    List args;
    std::string expected;
  };
  // The cases stop at different points. Some fail while the arguments are checked, before the file
  // is opened; the update of "Keep" with an empty list and the deletion of "Unknown" fail inside
  // the callback, under the lock. The createObjects case puts a valid entry before the bad one to
  // show that neither is stored.
  const Case cases[] = {
      {"SSHCommand_createObject", {"New", List{}}, "ValueError: SSH command field 'commands': 'commands' has to be a non empty list"},
      {"SSHCommand_createObject", {"", List{"x"}}, "ValueError: SSH command field 'menuText': menuText must not be empty"},
      {"SSHCommand_createObject",
       {"  ", List{"x"}},
       R"(ValueError: Missing 'id' in command {"menuText":"  ","commands":["x"],"id":"","position":0,"needSudo":false,"tooltipText":"","parentMenuText":null,"buildIn":false})"},
      {"SSHCommand_createObjects",
       {Value(List{Map{{"menuText", "Ok"}, {"commands", List{"o"}}}, Map{{"menuText", "Bad"}, {"commands", "not a list"}}})},
       "ValueError: SSH command field 'commands': 'commands' has to be a non empty list"},
      {"SSHCommand_createObjects", {Map{{"menuText", "P"}, {"commands", List{"p"}}, {"position", "five"}}},
       "ValueError: SSH command field 'position': must be a whole number or null"},
      {"SSHCommand_updateObject", {"Keep", List{}}, "ValueError: SSH command field 'commands': 'commands' has to be a non empty list"},
      {"SSHCommand_updateObjects", {Value(List{Map{{"commands", List{"x"}}}})}, "ValueError: Key 'menuText' missing"},
      {"SSHCommand_updateObjects", {Map{{"menuText", "Keep"}, {"commands", List{}}}},
       "ValueError: SSH command field 'commands': 'commands' has to be a non empty list"},
      {"SSHCommand_deleteObject", {"Unknown"}, "ValueError: Command menuText=Unknown does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { backend_.call(c.method, c.args); }), c.expected) << c.method;
    // Compared after each case, so a write is blamed on the call that made it.
    EXPECT_EQ(read_file(custom_file()), before) << c.method;
  }
}

TEST_F(ServerCommandsTest, BrokenLinesAreLoggedAndDropped) {
  write_file(custom_file(), R"({"menuText": "A", "commands": ["a"]})"
                            "\nnot json\n\n"
                            R"({"menuText": "B"})"
                            "\n"
                            R"({"menuText": "C", "commands": ["c"]})"
                            "\n");
  kelm::testing::LogCapture log;
  EXPECT_EQ(listed(), (std::vector<std::string>{"A false", "C false"}));
  bool line_2 = false;
  bool line_4 = false;
  for (const auto& record : log.at_least(kelm::logging::ERROR)) {
    const std::string prefix = "Failed to read entry on line number ";
    // Only the start of each message is compared, since the reason after the colon comes from the
    // parser or the field check.
    line_2 |= record.message.starts_with(prefix + "2 in SSH commands file '" + custom_file().string() + "': ");
    line_4 |= record.message.starts_with(prefix + "4 in SSH commands file '" + custom_file().string() + "': ");
  }
  EXPECT_TRUE(line_2 && line_4);
  backend_.call("SSHCommand_deleteObjects", {"nothing"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"A false", "C false"}));
  // The deletion matched nothing but rewrote the file from the parsed entries, so the broken lines
  // are now gone from disk as well.
  EXPECT_EQ(kelm::utils::split_lines(read_file(custom_file())).size(), 2u);
}

// Changes from several threads (each with its own open of the file, as separate processes have)
// exclude each other: none is lost and no reader meets a half-written file.
TEST_F(ServerCommandsTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> short_reads{0};
  for (int writer = 0; writer < kWriters; ++writer) {
    // The threads count short reads in an atomic and leave the expectations to the main thread
    // after the joins.
    threads.emplace_back([this, writer, &short_reads] {
      for (int n = 0; n < kEach; ++n) {
        backend_.call("SSHCommand_createObject", {fmt::format("entry {} {}", writer, n), List{"true"}});
        // After its own write number n a thread must see at least its n + 1 entries, whatever the
        // others have added. A half-written file would drop entries and a failed read would give
        // an empty list, so both count as short.
        if (static_cast<int>(read_commands(command_files()).size()) < n + 1) ++short_reads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each name holds writer and number, so no entry replaces another and all 4 * 15 = 60 must be
  // there; a lost update would leave fewer.
  EXPECT_EQ(backend_.call("SSHCommand_getObjects").as_list().size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(short_reads, 0);
}

}  // namespace
}  // namespace vozarerid::backend::server_commands
