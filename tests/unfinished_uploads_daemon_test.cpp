// What transfers leave when the daemon dies under them, met by its next start: an upload into the
// file-transfer store whose body never ended (its partial file, and the empty data file and
// metadata that earlier versions made first) and the hidden file of a WebDAV upload. The daemon
// never serves such an entry and removes all of it when it starts; complete entries and files stay.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/ranges.h>

#include "common/testing/eventually.hpp"
#include "server/filetransfer/file_store.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vozarerid::e2e::DaemonLoginTest;

class UnfinishedUploadsDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    // The store and the shares below a root of the test's own.
    root_ = dir_.path() / "root";
    for (const char* dir : {"var/lib/vozarerid", "var/lib/kelm/tmp/file-transfer", "var/lib/kelm/depot/product",
                            "etc/kelm"}) {
      fs::create_directories(root_ / dir);
    }
    for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root_ / shared);
    fixed_path_root_ = root_.string();
  }

  fs::path store() const { return root_ / "var/lib/kelm/tmp/file-transfer"; }

  // A file as a process that died a minute ago left it.
  static void plant(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    fs::last_write_time(path, fs::file_time_type::clock::now() - 1min);
  }

  // An unexpired entry of the administrator.
  void plant_meta(const std::string& id) {
    vozarerid::filetransfer::FileMetaData meta;
    meta.file_id = id;
    meta.created = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    meta.expires = meta.created + 86400;
    meta.username = "adminuser";
    plant(meta.meta_path(store()), meta.to_json());
  }

  int status_of_get(const std::string& id) {
    const auto output = kelm::system::execute(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
         "-u", "adminuser:admin-secret", fmt::format("https://localhost:{}/file-transfer/{}", port_, id)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    return std::stoi("0" + output.standard_output);
  }

  fs::path root_;
};

TEST_F(UnfinishedUploadsDaemonTest, AStartRemovesWhatUnfinishedUploadsLeftAndServesNoneOfIt) {
  // Earlier versions made the empty data file before the body came; now only the metadata is there.
  const std::string with_empty_data = "11111111-1111-4111-8111-111111111111";
  const std::string without_data = "22222222-2222-4222-8222-222222222222";
  const std::string complete = "33333333-3333-4333-8333-333333333333";
  plant_meta(with_empty_data);
  plant(store() / with_empty_data, "");
  plant(store() / (with_empty_data + ".part"), "the first half of a bo");
  plant_meta(without_data);
  plant(store() / (without_data + ".part"), "the first half");
  plant_meta(complete);
  plant(store() / complete, "the whole body");
  const fs::path depot = root_ / "var/lib/kelm/depot/product";
  plant(depot / ".~upload-0f8fad5b-d9cb-469f-a165-70867728950e", "half a package");
  plant(depot / "setup.exe", "setup");

  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  for (const std::string& id : {with_empty_data, without_data}) EXPECT_EQ(status_of_get(id), 404) << id;
  EXPECT_EQ(status_of_get(complete), 200);
  const std::set<std::string> kept = {complete, complete + ".meta"};
  std::set<std::string> names;
  EXPECT_TRUE(kelm::testing::eventually([&] {
    names.clear();
    for (const auto& entry : fs::directory_iterator(store())) names.insert(entry.path().filename().string());
    return names == kept && !fs::exists(depot / ".~upload-0f8fad5b-d9cb-469f-a165-70867728950e");
  }, 30s))
      << fmt::format("{}", fmt::join(names, " ")) << "\n" << log();
  EXPECT_TRUE(fs::exists(depot / "setup.exe"));
}

}  // namespace
