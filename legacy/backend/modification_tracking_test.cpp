/*
 * Checks the event order, the handling of failing listeners and the removal of listeners against a
 * real FileBackend in a temporary directory. The fixture builds the file tree and wraps it in a
 * tracking backend; each test registers Recorder objects that append to the one shared log_.
 * Because the recorders share that log, comparing it as a whole proves the order across listeners
 * as well as the events of each one.
 */
#include "legacy/backend/modification_tracking.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/file_backend.hpp"

namespace kelm::legacy::backend {
namespace tracking_tests {

namespace fs = std::filesystem;
using types::List;
using types::Map;
using types::Value;

constexpr std::string_view kServer = "config.test.local";

// Writes every event it hears as one line "<tag> <event> <value>" into a shared log.
class Recorder : public BackendModificationListener {
 public:
  // Keeps a reference to `log`, which has to outlive the recorder; the fixture's log_ does, since
  // recorders are locals of a test.
  Recorder(std::string tag, std::vector<std::string>& log, bool fail_on_insert = false)
      : tag_(std::move(tag)), log_(log), fail_on_insert_(fail_on_insert) {}
  void objectInserted(ModificationTrackingBackend&, const Value& obj) override {
    // Recorded before the throw, so the log still shows that the failing listener was reached.
    record("inserted", obj);
    if (fail_on_insert_) throw std::runtime_error("listener broke");
  }
  void objectUpdated(ModificationTrackingBackend&, const Value& obj) override { record("updated", obj); }
  void objectsDeleted(ModificationTrackingBackend&, const Value& objs) override { record("deleted", objs); }
  void backendModified(ModificationTrackingBackend&) override { log_.push_back(tag_ + " modified"); }

 private:
  void record(const char* event, const Value& value) {
    log_.push_back(tag_ + " " + event + " " + types::json_encode(value));
  }
  std::string tag_;
  std::vector<std::string>& log_;
  bool fail_on_insert_;
};

// A file backend on a fresh tree holding the configuration server, tracked.
class ModificationTrackingTest : public ::testing::Test {
 protected:
  // The options place the host key file under etc, so that directory is made before the backend is
  // used. The server object goes straight into files_, because the setup is not what the tests
  // observe.
  ModificationTrackingTest() {
    fs::create_directories(dir_.path() / "etc");
    files_.backend_createBase();
    files_.call("host_insertObject", {Value(Map{{"type", "KelmConfigserver"},
                                                {"id", std::string(kServer)},
                                                {"kelmHostKey", "0123456789abcdef0123456789abcdef"}})});
  }
  // Runs while files_ is being initialized, so it may use only members declared before files_,
  // here dir_. User and group are those of the running process, so the test needs no other
  // account.
  Map options() const {
    return Map{{"baseDir", (dir_.path() / "tree").string()},
               {"hostKeyFile", (dir_.path() / "etc/pckeys").string()},
               {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
               {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
               {"depotId", std::string(kServer)}};
  }
  static Value client(std::string_view id, std::string_view description = "") {
    return Map{{"type", "KelmClient"}, {"id", std::string(id)}, {"description", std::string(description)}};
  }

  // The declaration order matters: files_ reads the path of dir_, and tracked_ refers to files_.
  // Destruction runs the other way round, so the directory goes after the backends that use it.
  kelm::testing::TempDir dir_;
  FileBackend files_{options(), [] { return std::string(kServer); }};
  ModificationTrackingBackend tracked_{files_};
  std::vector<std::string> log_;
};

TEST_F(ModificationTrackingTest, InsertsUpdatesAndDeletesReachEveryListenerInOrder) {
  Recorder first("first", log_);
  Recorder second("second", log_);
  tracked_.addBackendChangeListener(first);
  tracked_.addBackendChangeListener(second);
  tracked_.addBackendChangeListener(first);  // held once

  const Value inserted = client("client1.test.local");
  tracked_.call("host_insertObject", {inserted});
  tracked_.call("host_updateObject", {client("client1.test.local", "room 1")});
  // Reads and the operations that are no single insert, update or list delete stay silent.
  EXPECT_EQ(tracked_.call("host_getObjects", {}, Map{{"id", "client1.test.local"}}).objects().size(), 1u);
  // The action here is "getOptions", which is not tracked, so the expected log has no line for it.
  tracked_.call("backend_getOptions");
  // The list is passed as one argument, so the event value is the whole list and is recorded as a
  // JSON array holding one client.
  const Value deleted = List{client("client1.test.local", "room 1")};
  tracked_.call("host_deleteObjects", {deleted});

  // Encoded from the value handed to the call, since listeners get the caller's object and not
  // what the backend stored.
  const std::string obj = types::json_encode(inserted);
  const std::string updated = types::json_encode(client("client1.test.local", "room 1"));
  // Three operations with two listeners and two events each make twelve lines. Both listeners hear
  // the specific event before either hears "modified", and the repeated registration of `first`
  // adds no lines.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "first inserted " + obj, "second inserted " + obj, "first modified", "second modified",
                      "first updated " + updated, "second updated " + updated, "first modified", "second modified",
                      "first deleted " + types::json_encode(deleted), "second deleted " + types::json_encode(deleted),
                      "first modified", "second modified"}));
  // Asks the backend itself, to show that the delete was carried out and not just announced.
  EXPECT_TRUE(tracked_.call("host_getObjects", {}, Map{{"id", "client1.test.local"}}).objects().empty());
}

TEST_F(ModificationTrackingTest, AFailingListenerIsLoggedAndTheOthersStillHear) {
  kelm::testing::LogCapture capture;
  Recorder broken("broken", log_, true);
  Recorder next("next", log_);
  tracked_.addBackendChangeListener(broken);
  tracked_.addBackendChangeListener(next);
  const Value obj = client("client2.test.local");
  tracked_.call("host_insertObject", {obj});
  // The broken listener still hears "modified": a failure ends one handler call and does not
  // unregister the listener.
  EXPECT_EQ(log_, (std::vector<std::string>{"broken inserted " + types::json_encode(obj),
                                            "next inserted " + types::json_encode(obj), "broken modified",
                                            "next modified"}));
  EXPECT_TRUE(capture.contains(logging::ERROR, "Failed to fire event objectInserted on listener: listener broke"));
  // Asked of files_ directly: the object was stored before the listeners ran, so their failure
  // does not undo the insert.
  EXPECT_EQ(files_.call("host_getObjects", {}, Map{{"id", "client2.test.local"}}).objects().size(), 1u);
}

TEST_F(ModificationTrackingTest, AFailedOperationAndARemovedListenerHearNothing) {
  Recorder removed("removed", log_);
  Recorder stays("stays", log_);
  tracked_.addBackendChangeListener(removed);
  tracked_.addBackendChangeListener(stays);
  tracked_.removeBackendChangeListener(removed);
  Recorder never("never", log_);
  tracked_.removeBackendChangeListener(never);  // not registered: nothing changes

  EXPECT_ANY_THROW(tracked_.call("host_deleteObjects", {Value("not a host")}));
  // This client has no id, so the insert fails and no event may follow.
  EXPECT_ANY_THROW(tracked_.call("host_insertObject", {Value(Map{{"type", "KelmClient"}})}));
  EXPECT_TRUE(log_.empty());
  tracked_.call("host_insertObject", {client("client3.test.local")});
  // One insert gives the remaining listener two lines, inserted and modified; with `removed` still
  // registered there would be four.
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_.back(), "stays modified");
}

}  // namespace tracking_tests
}  // namespace kelm::legacy::backend
