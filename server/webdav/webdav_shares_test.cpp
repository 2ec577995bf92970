/*
 * Checks which mounts `webdav_setup` makes for the directories that exist, how share paths resolve
 * with and without case folding, which modes new entries get, and what the virtual root lists or
 * refuses. The tests run against real files in a temporary directory that stands in for the system
 * root. They call the setup function and the providers directly, so no request passes through an
 * engine or the bridge.
 */
#include "server/webdav/webdav_shares.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"

namespace vozarerid::webdav {
namespace {

namespace fs = std::filesystem;

// The fixed-path root outlives a test, so it is set before each one and put back to "/"
// afterwards; otherwise later tests would resolve paths below a deleted directory.
class WebdavSharesTest : public ::testing::Test {
 protected:
  void SetUp() override { kelm::utils::set_fixed_path_root(dir_.path().string()); }
  void TearDown() override { kelm::utils::set_fixed_path_root("/"); }

  fs::path kelm() const { return dir_.path() / "var/lib/kelm"; }

  // Also checks on the way that each route streams its body, so every test that compares paths
  // covers that too.
  static std::vector<std::string> paths_of(const application::VozareridApp& app) {
    std::vector<std::string> paths;
    for (const auto& route : app.routes) {
      EXPECT_TRUE(route.streamed_body) << route.path;
      paths.push_back(route.path);
    }
    return paths;
  }

  // The pool stays empty because no test here serves a request. Each call for a lock store yields
  // a separate in-memory one, enough for building the engines.
  WebdavSettings settings(std::function<std::string()> depot_id = [] { return std::string("depot.example.org"); }) {
    WebdavSettings s;
    s.depot_id = std::move(depot_id);
    s.lock_store = [](std::string_view) { return std::make_shared<MemoryLockStore>(); };
    return s;
  }

  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  Environ environ_;
};

TEST_F(WebdavSharesTest, MountsThePresentSharesAndTheRoot) {
  // The workbench directory is left out on purpose: it must be missing from the routes below, and
  // "/dav" must come last.
  for (const char* share : {"repository", "depot", "public"}) fs::create_directories(kelm() / share);
  application::VozareridApp app;
  const auto mounts = webdav_setup(app, settings());
  EXPECT_EQ(paths_of(app), (std::vector<std::string>{"/repository", "/depot", "/public", "/dav"}));
  EXPECT_EQ(mounts->shares, (std::vector<std::string>{"repository", "depot", "public"}));

  application::VozareridApp without_public;
  WebdavSettings disabled = settings();
  disabled.disabled_features = {"public-folder"};
  webdav_setup(without_public, disabled);
  EXPECT_EQ(paths_of(without_public), (std::vector<std::string>{"/repository", "/depot", "/dav"}));

  // A `depot_id` that throws must not escape from `webdav_setup`; the result is an app without any
  // route, not even "/dav".
  application::VozareridApp no_role;
  webdav_setup(no_role, settings([]() -> std::string { throw std::runtime_error("No server role"); }));
  EXPECT_TRUE(no_role.routes.empty());
}

TEST_F(WebdavSharesTest, CaseInsensitiveLookupPrefersTheExactName) {
  fs::create_directories(kelm() / "depot" / "Editor");
  std::ofstream(kelm() / "depot" / "Editor" / "setup.exe") << "lower";
  const VozareridFilesystemProvider depot((kelm() / "depot").string(), false, true);
  const std::string root = fs::canonical(kelm() / "depot").string();
  EXPECT_EQ(depot.resolve("/editor/SETUP.EXE", environ_), root + "/Editor/setup.exe");
  // When nothing matches, the path comes back as requested: "editor" is not corrected to the
  // existing "Editor".
  EXPECT_EQ(depot.resolve("/editor/missing", environ_), root + "/editor/missing");
  std::ofstream(kelm() / "depot" / "Editor" / "Setup.exe") << "upper";
  EXPECT_EQ(depot.resolve("/Editor/Setup.exe", environ_), root + "/Editor/Setup.exe");
  EXPECT_EQ(depot.resolve("/Editor/setup.exe", environ_), root + "/Editor/setup.exe");
  // Both spellings exist and neither equals the request, so the result depends on the directory's
  // order and either is accepted.
  const std::string either = depot.resolve("/EDITOR/SETUP.EXE", environ_);
  EXPECT_TRUE(either == root + "/Editor/Setup.exe" || either == root + "/Editor/setup.exe") << either;

  const VozareridFilesystemProvider workbench((kelm() / "depot").string(), false, false);
  EXPECT_EQ(workbench.resolve("/editor/SETUP.EXE", environ_), root + "/editor/SETUP.EXE");
}

TEST_F(WebdavSharesTest, NewEntriesModes) {
  fs::create_directories(kelm() / "workbench");
  VozareridFilesystemProvider workbench((kelm() / "workbench").string(), false, false);
  // The umask belongs to the whole process, so the old one is kept and restored before the checks.
  const mode_t old_mask = ::umask(0);
  workbench.open_write("/new.txt", environ_)->commit();
  workbench.make_collection("/folder", environ_);
  ::umask(0077);
  workbench.open_write("/private.txt", environ_)->commit();
  workbench.make_collection("/private", environ_);
  ::umask(old_mask);
  const auto mode = [&](const char* name) {
    struct stat st{};
    ::stat((kelm() / "workbench" / name).c_str(), &st);
    return st.st_mode & 07777;
  };
  // Under umask 0077 a new file loses group read, then gains group write: 0600 + 0020 = 0620.
  // Folders end at 0770 under both masks.
  EXPECT_EQ(mode("new.txt"), 0660U);
  EXPECT_EQ(mode("private.txt"), 0620U);
  EXPECT_EQ(mode("folder"), 0770U);
  EXPECT_EQ(mode("private"), 0770U);
}

TEST_F(WebdavSharesTest, VirtualRootListsItsShares) {
  fs::create_directories(kelm() / "depot");
  fs::create_directories(kelm() / "public");
  ShareProviders shares{
      {"/depot", std::make_shared<VozareridFilesystemProvider>((kelm() / "depot").string(), false, true)},
      {"/public", std::make_shared<VozareridFilesystemProvider>((kelm() / "public").string(), true, false)}};
  VirtualRootFilesystemProvider root(shares);
  EXPECT_TRUE(root.read_only());
  EXPECT_EQ(root.members("/", environ_), (std::vector<std::string>{"depot", "public"}));
  EXPECT_TRUE(root.info("/depot", environ_)->collection);
  // The status matters here, not just the type, so the exception is caught by hand; reaching the
  // next line without one is a failure.
  try {
    root.info("/other", environ_);
    ADD_FAILURE();
  } catch (const DavError& error) {
    EXPECT_EQ(error.status(), 403);
  }
  EXPECT_THROW(root.make_collection("/new", environ_), DavError);
}

}  // namespace
}  // namespace vozarerid::webdav
