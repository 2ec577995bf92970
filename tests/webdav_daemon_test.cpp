// The WebDAV shares of a running configuration server, reached with curl. The daemon runs in a
// mount namespace of its own in which a scratch directory of the test stands for "/var/lib/kelm",
// so its shares are the test's directories and the machine's own stay untouched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/client/dav_listing.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vozarerid::e2e::DaemonLoginTest;
using vozarerid::e2e::env_or_empty;

class WebdavDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon's shares need a mount namespace (root)";
    if (!kept_) {
      // A read-only group, read by the daemon at its start, and users beside the administrator:
      // one in the file-admin group, one in the read-only group.
      std::ofstream(dir_.path() / "kelm.conf", std::ios::app) << "\n[groups]\nreadonly = \"kelmreadonly\"\n";
      for (const auto& [id, group] : {std::pair{"fileadminuser", "kelmfileadmins"}, std::pair{"readonlyuser", "kelmreadonly"}}) {
        (void)backend_->registry().call(
            vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
            {kelm::types::Value(kelm::types::Map{{"type", "User"},
                                                 {"id", id},
                                                 {"passwordHash", kelm::testing::light_password_hash("user-secret")},
                                                 {"groups", kelm::types::List{"kelmadmin", group}}})});
      }
    }
    // The shares' files are made anew for each test. A daemon kept from the suite's previous test
    // holds the shares' directories open, so they stay and only their contents go.
    for (const char* dir : {"repository", "depot", "workbench", "public", "tmp"}) {
      fs::create_directories(kelm() / dir);
      for (const auto& entry : fs::directory_iterator(kelm() / dir)) fs::remove_all(entry.path());
    }
    fs::create_directories(kelm() / "depot" / "editor");
    std::ofstream(kelm() / "depot" / "editor" / "setup.exe") << "setup";
    std::ofstream(kelm() / "public" / "hello.txt") << "hello";
    std::ofstream(dir_.path() / "secret.txt") << "secret";
    fs::create_symlink(dir_.path() / "secret.txt", kelm() / "depot" / "out-link");
    fs::create_symlink("/var/lib/kelm/depot/editor", kelm() / "depot" / "in-link");
    set_workers(worker_count());
    start_in_namespace();
    ASSERT_TRUE(wait_for_workers());
  }

  fs::path kelm() const { return dir_.path() / "kelm"; }
  virtual std::size_t worker_count() const { return 1; }

  // The daemon, with the scratch directory mounted over "/var/lib/kelm" for it alone.
  void start_in_namespace() {
    kelm::system::ProcessOptions options;
    options.args = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                    "mount --bind \"$0\" /var/lib/kelm && exec \"$@\"", kelm().string(), binary_.string()};
    for (const std::string& arg :
         daemon_args({"--mysql-internal-url", mysql_url(), "--static-dir",
                      env_or_empty("VOZARERID_SOURCE_DIR") + "/data/static"})) {
      options.args.push_back(arg);
    }
    options.env = environment();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::pipe;
    launch(std::move(options));
  }

  struct Reply {
    int status = 0;
    std::string body;
    std::string uploaded;
  };

  // curl with `extra` arguments; the status, the body and the bytes uploaded.
  Reply dav(const std::string& method, const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"curl", "-sS", "--path-as-is", "--cacert",
                                     (dir_.path() / "ssl" / "ca-cert.pem").string(), "-X", method, "-o",
                                     (dir_.path() / "answer").string(), "-w", "%{http_code} %{size_upload}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    Reply reply;
    std::istringstream in(output.standard_output);
    in >> reply.status >> reply.uploaded;
    std::ifstream answer(dir_.path() / "answer");
    reply.body.assign(std::istreambuf_iterator<char>(answer), {});
    return reply;
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The unfinished uploads below `dir` (hidden files of PUTs that have not ended yet).
  static std::vector<std::string> uploads_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".~upload-")) names.push_back(entry.path().filename());
    }
    return names;
  }

  static std::vector<std::string> admin() { return {"-u", "adminuser:admin-secret"}; }
  static std::vector<std::string> file_admin() { return {"-u", "fileadminuser:user-secret"}; }
  static std::vector<std::string> read_only() { return {"-u", "readonlyuser:user-secret"}; }
  static std::vector<std::string> client() {
    return {"-u", "client1.example.org:" + std::string(kClientKey)};
  }
  static std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  }
};

TEST_F(WebdavDaemonTest, WorkbenchRoundTrip) {
  std::ofstream(dir_.path() / "upload.txt") << "uploaded content";
  EXPECT_EQ(dav("PUT", "/workbench/f.txt", with(admin(), {"-T", (dir_.path() / "upload.txt").string()})).status, 201);
  EXPECT_EQ(fs::status(kelm() / "workbench" / "f.txt").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(dav("GET", "/workbench/f.txt", admin()).body, "uploaded content");
  EXPECT_EQ(dav("GET", "/workbench/f.txt", with(admin(), {"-r", "9-15"})).body, "content");
  EXPECT_EQ(dav("MKCOL", "/workbench/dir", admin()).status, 201);
  EXPECT_EQ(fs::status(kelm() / "workbench" / "dir").permissions(), static_cast<fs::perms>(0770));
  EXPECT_EQ(dav("COPY", "/workbench/f.txt",
                with(admin(), {"-H", fmt::format("Destination: https://localhost:{}/workbench/dir/g.txt", port_)}))
                .status,
            201);
  EXPECT_EQ(dav("MOVE", "/workbench/dir", with(admin(), {"-H", "Destination: /workbench/moved"})).status, 201);
  EXPECT_EQ(dav("GET", "/workbench/moved/g.txt", admin()).body, "uploaded content");
  const Reply listing = dav("PROPFIND", "/workbench/", with(admin(), {"-H", "Depth: 1"}));
  EXPECT_EQ(listing.status, 207);
  std::vector<std::string> paths;
  for (const auto& info : kelm::client::get_file_infos_from_dav_xml(listing.body)) paths.push_back(info.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/workbench", "/workbench/f.txt", "/workbench/moved"}));
  // A name outside ASCII travels through the bridge's Latin-1 paths unchanged.
  EXPECT_EQ(dav("PUT", "/workbench/%C3%A4%20b.txt", with(admin(), {"--data-binary", "umlaut"})).status, 201);
  EXPECT_TRUE(fs::exists(kelm() / "workbench" / "\xc3\xa4 b.txt"));
  EXPECT_EQ(dav("GET", "/workbench/%C3%A4%20b.txt", admin()).body, "umlaut");
  EXPECT_EQ(dav("DELETE", "/workbench/moved", admin()).status, 204);
  EXPECT_FALSE(fs::exists(kelm() / "workbench" / "moved"));
  const Reply page = dav("GET", "/workbench/", admin());
  EXPECT_NE(page.body.find("?davmount"), std::string::npos);
  EXPECT_NE(page.body.find("f.txt"), std::string::npos);
}

TEST_F(WebdavDaemonTest, AccessRules) {
  // Public reading without a session; no writing at all.
  EXPECT_EQ(dav("GET", "/public/hello.txt").body, "hello");
  EXPECT_EQ(dav("GET", "/dav/public/hello.txt").body, "hello");
  EXPECT_EQ(dav("PUT", "/public/new.txt", with(admin(), {"--data-binary", "x"})).status, 403);
  EXPECT_EQ(dav("MKCOL", "/public/new", admin()).status, 403);
  EXPECT_FALSE(fs::exists(kelm() / "public" / "new.txt"));
  // The depot: read by clients (ignoring case), written only by file administrators.
  EXPECT_EQ(dav("GET", "/depot/Editor/Setup.EXE", client()).body, "setup");
  EXPECT_EQ(dav("GET", "/depot/editor/setup.exe").status, 401);
  // The session layer refuses writers that are not file administrators (a permission error,
  // answered with 401).
  EXPECT_EQ(dav("PUT", "/depot/editor/x", with(client(), {"--data-binary", "x"})).status, 401);
  EXPECT_EQ(dav("PUT", "/depot/editor/x", with(admin(), {"--data-binary", "x"})).status, 401);
  EXPECT_FALSE(fs::exists(kelm() / "depot" / "editor" / "x"));
  // Only the depot ignores case.
  std::ofstream(kelm() / "workbench" / "lower.txt") << "l";
  EXPECT_EQ(dav("GET", "/workbench/LOWER.txt", admin()).status, 404);
  EXPECT_EQ(dav("GET", "/workbench/", client()).status, 401);
  EXPECT_EQ(dav("GET", "/workbench/").status, 401);
}

// COPY and MOVE need the right to write at their Destination as well: a public source opens
// nothing else. "/dav/depot" carries the depot's file-administrator rule, and read-only
// administrators read the shares without changing them.
TEST_F(WebdavDaemonTest, EveryPathARequestNamesIsJudged) {
  const auto destination = [this](const std::string& path) {
    return std::vector<std::string>{"-H", fmt::format("Destination: https://localhost:{}{}", port_, path)};
  };
  const struct {
    std::vector<std::string> who;
    std::string method;
    std::string path;
    std::string destination;
    int status;
  } cases[] = {
      {{}, "COPY", "/dav/public/hello.txt", "/dav/depot/hello.txt", 401},
      {{}, "COPY", "/dav/public/hello.txt", "/dav/workbench/hello.txt", 401},
      {{}, "COPY", "/dav/public/hello.txt", "/dav/repository/hello.txt", 401},
      {{}, "COPY", "/dav/public/hello.txt", "/dav/%64epot/hello.txt", 401},
      {{}, "COPY", "/dav/public/", "/dav/depot/editor", 401},
      {{}, "MOVE", "/dav/public/hello.txt", "/dav/depot/hello.txt", 401},
      {client(), "COPY", "/dav/public/hello.txt", "/dav/depot/hello.txt", 403},
      {admin(), "COPY", "/dav/public/hello.txt", "/dav/depot/hello.txt", 403},
      {admin(), "PUT", "/dav/depot/editor/x", "", 401},
      {admin(), "PUT", "/dav/%64epot/editor/x", "", 401},
      {admin(), "GET", "/dav/depot/editor/setup.exe", "", 200},
      {read_only(), "GET", "/dav/depot/editor/setup.exe", "", 200},
      {read_only(), "PROPFIND", "/dav/", "", 207},
      {read_only(), "PUT", "/dav/workbench/x", "", 403},
      {read_only(), "PUT", "/workbench/x", "", 403},
      {read_only(), "COPY", "/dav/public/hello.txt", "/dav/workbench/hello.txt", 403},
      {read_only(), "DELETE", "/dav/depot/editor", "", 403},
      {file_admin(), "PUT", "/dav/depot/editor/x", "", 201},
      {file_admin(), "COPY", "/dav/public/hello.txt", "/dav/depot/hello.txt", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} -> {}", c.who.empty() ? "anonymous" : c.who[1], c.method, c.path, c.destination));
    std::vector<std::string> extra = c.who;
    if (!c.destination.empty()) extra = with(extra, destination(c.destination));
    if (c.method == "PUT") extra = with(extra, {"--data-binary", "x"});
    const Reply reply = dav(c.method, c.path, extra);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  // Nothing refused was touched: the product folder stands, nothing new is in the shares.
  EXPECT_EQ(read_text(kelm() / "depot" / "editor" / "setup.exe"), "setup");
  EXPECT_EQ(read_text(kelm() / "public" / "hello.txt"), "hello");
  EXPECT_FALSE(fs::exists(kelm() / "workbench" / "hello.txt"));
  EXPECT_FALSE(fs::exists(kelm() / "repository" / "hello.txt"));
  EXPECT_FALSE(fs::exists(kelm() / "workbench" / "x"));
  // Only the file administrator's writes arrived.
  EXPECT_EQ(read_text(kelm() / "depot" / "editor" / "x"), "x");
  EXPECT_EQ(read_text(kelm() / "depot" / "hello.txt"), "hello");
}

// A name longer than the file system holds is the client's error, and the answer does not show
// where the share lies on the server.
TEST_F(WebdavDaemonTest, OverlongNameIsAClientError) {
  const std::string name(300, 'n');
  for (const std::string method : {"PUT", "GET", "MKCOL"}) {
    const Reply reply =
        dav(method, "/workbench/" + name, method == "PUT" ? with(admin(), {"--data-binary", "x"}) : admin());
    EXPECT_EQ(reply.status, 400) << method << " " << reply.body;
    EXPECT_EQ(reply.body.find(kelm().string()), std::string::npos) << method << " " << reply.body;
    EXPECT_EQ(reply.body.find("/var/lib/kelm"), std::string::npos) << method << " " << reply.body;
  }
}

TEST_F(WebdavDaemonTest, PathsStayInTheirShare) {
  for (const std::string path : {"/dav/public/../workbench/lower.txt", "/dav/public/%2e%2e/workbench/lower.txt",
                                 "/dav/public/..%2Fworkbench/lower.txt", "/public/%2E%2E/%2E%2E/secret.txt"}) {
    const Reply reply = dav("GET", path);
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_NE(reply.body.find("Access to '" + path + "' denied"), std::string::npos) << path << " " << reply.body;
  }
  const Reply out = dav("GET", "/depot/out-link", client());
  EXPECT_EQ(out.status, 403);
  EXPECT_NE(out.body.find("Access to '/depot/out-link' denied"), std::string::npos) << out.body;
  EXPECT_EQ(dav("GET", "/depot/in-link/setup.exe", client()).body, "setup");
}

TEST_F(WebdavDaemonTest, VirtualRoot) {
  const Reply root = dav("PROPFIND", "/dav/", with(admin(), {"-H", "Depth: 1"}));
  ASSERT_EQ(root.status, 207) << root.body;
  std::vector<std::string> paths;
  for (const auto& info : kelm::client::get_file_infos_from_dav_xml(root.body)) paths.push_back(info.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dav", "/dav/repository", "/dav/depot", "/dav/workbench", "/dav/public"}));
  EXPECT_EQ(dav("GET", "/dav/depot/editor/setup.exe", admin()).body, "setup");
  EXPECT_EQ(dav("GET", "/dav/other", admin()).status, 403);
  EXPECT_EQ(dav("MKCOL", "/dav/newshare", admin()).status, 403);
  EXPECT_EQ(dav("PUT", "/dav/workbench/via-dav.txt", with(admin(), {"--data-binary", "d"})).status, 201);
  EXPECT_TRUE(fs::exists(kelm() / "workbench" / "via-dav.txt"));
}

TEST_F(WebdavDaemonTest, RefusedUploadAnswersBeforeItsBody) {
  // 64 MiB that the read-only share refuses: the answer comes before the body is sent.
  {
    std::ofstream big(dir_.path() / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) big << block;
  }
  const Reply reply = dav("PUT", "/public/big.bin",
                          with(admin(), {"-H", "Expect: 100-continue", "--expect100-timeout", "60", "-T",
                                         (dir_.path() / "big.bin").string()}));
  EXPECT_EQ(reply.status, 403);
  EXPECT_LT(std::stoull(reply.uploaded), 64ULL << 20);
  // The same upload to the workbench passes through the queues whole.
  const Reply stored = dav("PUT", "/workbench/big.bin", with(admin(), {"-T", (dir_.path() / "big.bin").string()}));
  EXPECT_EQ(stored.status, 201);
  EXPECT_EQ(fs::file_size(kelm() / "workbench" / "big.bin"), 64ULL << 20);
}

// The listing page in a browser: headless Chromium loads the public share's page with its entries
// and the mount link, rendered from the page template of the static directory.
TEST_F(WebdavDaemonTest, BrowserPage) {
  if (!fs::exists("/usr/bin/chromium")) FAIL() << "chromium is not installed (scripts/install-deps installs it)";
  fs::create_directories(kelm() / "public" / "sub folder");
  const auto output = kelm::system::execute(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
       "--user-data-dir=" + (dir_.path() / "chromium").string(), "--dump-dom",
       fmt::format("https://localhost:{}/public/", port_)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
  const std::string& dom = output.standard_output;
  EXPECT_NE(dom.find("<h1>Index of /public/</h1>"), std::string::npos) << dom << output.standard_error;
  EXPECT_NE(dom.find(R"(<a id="mount" href="/public/?davmount">)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<a href="/public/hello.txt">hello.txt</a>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<a href="/public/sub%20folder/">sub folder/</a>)"), std::string::npos) << dom;
  // The mount link gives the mount document of the share.
  const Reply mount = dav("GET", "/public/?davmount");
  EXPECT_NE(mount.body.find(fmt::format("<dm:url>https://localhost:{}/public/</dm:url>", port_)), std::string::npos)
      << mount.body;
}

// A user's session in cadaver: a folder copied in, listed and copied out again. cadaver trusts the
// system's CA list only, which the throwaway CA stands for in a mount namespace of its own.
TEST_F(WebdavDaemonTest, CadaverCopiesAFolderInAndOut) {
  if (!fs::exists("/usr/bin/cadaver")) GTEST_SKIP() << "cadaver is not installed (scripts/install-deps)";
  const fs::path home = dir_.path() / "home";
  const fs::path local = dir_.path() / "local";
  fs::create_directories(home);
  fs::create_directories(local / "out");
  std::ofstream(home / ".netrc") << "machine localhost login adminuser password admin-secret\n";
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(local / "one.txt") << "first";
  std::ofstream(local / "two.txt") << "second";
  const std::string commands = fmt::format(
      "mkcol folder\ncd folder\nlcd {0}\nmput *.txt\nls\nlcd {0}/out\nmget *.txt\nquit\n", local.string());
  const auto output = kelm::system::execute(
      {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
       "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && HOME=\"$1\" exec cadaver \"$2\"",
       (dir_.path() / "ssl" / "ca-cert.pem").string(), home.string(),
       fmt::format("https://localhost:{}/workbench/", port_)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120), commands);
  const std::string transcript = output.standard_output + output.standard_error;
  EXPECT_EQ(read_text(kelm() / "workbench" / "folder" / "one.txt"), "first") << transcript;
  EXPECT_EQ(read_text(kelm() / "workbench" / "folder" / "two.txt"), "second") << transcript;
  EXPECT_EQ(read_text(local / "out" / "one.txt"), "first") << transcript;
  EXPECT_EQ(read_text(local / "out" / "two.txt"), "second") << transcript;
  EXPECT_NE(transcript.find("two.txt"), std::string::npos);
}

// A PUT whose client goes away in the middle of the body leaves the old file, or none, and no
// hidden upload behind.
TEST_F(WebdavDaemonTest, PutCutOffLeavesTheOldFile) {
  {
    std::ofstream big(dir_.path() / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'n');
    for (int i = 0; i < 16; ++i) big << block;
  }
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "a new file");
    const fs::path stored = kelm() / "workbench" / "big.bin";
    fs::remove(stored);
    if (existed) std::ofstream(stored) << "old content";
    // curl gives up after a second, a few hundred kilobytes into the body.
    const Reply cut = dav("PUT", "/workbench/big.bin",
                          with(admin(), {"--limit-rate", "256K", "--max-time", "1", "-T", (dir_.path() / "big.bin").string()}));
    EXPECT_TRUE(cut.status != 201 && cut.status != 204) << cut.status;
    EXPECT_LT(std::stoull(cut.uploaded), 16ULL << 20);
    // The worker learns of the cut when it reads on; then its hidden file goes at once.
    for (int i = 0; i < 300 && !uploads_in(kelm() / "workbench").empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(uploads_in(kelm() / "workbench"), std::vector<std::string>{});
    if (existed) {
      const std::string content = read_text(stored);
      EXPECT_TRUE(content == "old content") << content.size() << " bytes";
    } else {
      EXPECT_FALSE(fs::exists(stored));
    }
  }
  // A whole upload replaces the file and keeps its mode.
  const fs::path kept = kelm() / "workbench" / "kept.txt";
  std::ofstream(kept) << "old";
  fs::permissions(kept, static_cast<fs::perms>(0640));
  EXPECT_EQ(dav("PUT", "/workbench/kept.txt", with(admin(), {"--data-binary", "new"})).status, 204);
  EXPECT_EQ(read_text(kept), "new");
  EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(uploads_in(kelm() / "workbench"), std::vector<std::string>{});
}

// A PUT onto a full file system answers 507 and leaves nothing behind: a small file system is
// mounted in the daemon's own mount namespace below the workbench for the test.
TEST_F(WebdavDaemonTest, PutOntoAFullDiskAnswers507) {
  fs::create_directories(kelm() / "workbench" / "small");
  const std::string in_daemon = std::to_string(daemon_->pid());
  const auto mounted = kelm::system::execute({"nsenter", "--target", in_daemon, "--mount", "mount", "-t", "tmpfs", "-o",
                                              "size=256k", "tmpfs", "/var/lib/kelm/workbench/small"},
                                             kelm::system::AllowedExitCodes::any());
  ASSERT_EQ(mounted.exit_code, 0) << mounted.standard_error;
  {
    std::ofstream big(dir_.path() / "big.bin", std::ios::binary);
    big << std::string(1 << 20, 'f');
  }
  const Reply full = dav("PUT", "/workbench/small/big.bin", with(admin(), {"-T", (dir_.path() / "big.bin").string()}));
  const auto listed = kelm::system::execute(
      {"nsenter", "--target", in_daemon, "--mount", "ls", "-A", "/var/lib/kelm/workbench/small"},
      kelm::system::AllowedExitCodes::any());
  kelm::system::execute({"nsenter", "--target", in_daemon, "--mount", "umount", "/var/lib/kelm/workbench/small"},
                        kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_EQ(listed.exit_code, 0) << listed.standard_error;
  EXPECT_EQ(listed.standard_output, "");
}

// HEAD tells the length that GET sends, of a file and of a listing page.
TEST_F(WebdavDaemonTest, HeadAnswersTheLengthOfGet) {
  std::ofstream(kelm() / "workbench" / "eleven.txt") << "eleven byte";
  for (const std::string path : {"/workbench/eleven.txt", "/workbench/"}) {
    const Reply got = dav("GET", path, admin());
    ASSERT_EQ(got.status, 200) << path;
    const Reply head = dav("HEAD", path, with(admin(), {"-I"}));
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_NE(head.body.find(fmt::format("Content-Length: {}\r\n", got.body.size())), std::string::npos)
        << path << "\n" << head.body;
  }
}

// A DELETE or COPY of a collection with a member it cannot handle (a link that leads out of the
// share) handles the others and answers 207 with a response for that member.
TEST_F(WebdavDaemonTest, PartialFailuresAnswerMultiStatus) {
  fs::create_directories(kelm() / "workbench" / "dir");
  std::ofstream(kelm() / "workbench" / "dir" / "a.txt") << "a";
  fs::create_symlink(dir_.path() / "secret.txt", kelm() / "workbench" / "dir" / "out");
  const Reply copied = dav("COPY", "/workbench/dir", with(admin(), {"-H", "Destination: /workbench/copy"}));
  EXPECT_EQ(copied.status, 207);
  EXPECT_NE(copied.body.find("<D:href>/workbench/dir/out</D:href><D:status>HTTP/1.1 403 Forbidden</D:status>"),
            std::string::npos)
      << copied.body;
  EXPECT_EQ(read_text(kelm() / "workbench" / "copy" / "a.txt"), "a");
  const Reply deleted = dav("DELETE", "/workbench/dir", admin());
  EXPECT_EQ(deleted.status, 207);
  EXPECT_NE(deleted.body.find("<D:href>/workbench/dir/out</D:href><D:status>HTTP/1.1 403 Forbidden</D:status>"),
            std::string::npos)
      << deleted.body;
  EXPECT_EQ(deleted.body.find("<D:href>/workbench/dir/</D:href>"), std::string::npos) << deleted.body;
  EXPECT_FALSE(fs::exists(kelm() / "workbench" / "dir" / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(kelm() / "workbench" / "dir" / "out"));
  EXPECT_EQ(read_text(dir_.path() / "secret.txt"), "secret");
}

// A daemon with two workers: each request goes to the worker the kernel picks for its connection.
class WebdavTwoWorkersTest : public WebdavDaemonTest {
 protected:
  std::size_t worker_count() const override { return 2; }

  // curl from the local port `local_port`.
  static std::vector<std::string> from(int local_port, std::vector<std::string> more) {
    std::vector<std::string> args = {"--ipv4", "--local-port", std::to_string(local_port)};
    args.insert(args.end(), more.begin(), more.end());
    return with(admin(), args);
  }
};

// A lock taken through one worker holds in the other: it lives in Redis, expiring with its time-out.
TEST_F(WebdavTwoWorkersTest, LockThroughOneWorkerHoldsInTheOther) {
  auto ports = ports_by_worker(2);
  ASSERT_EQ(ports.size(), 2U) << log();
  std::vector<int>& first = ports.begin()->second;
  std::vector<int>& second = std::next(ports.begin())->second;
  ASSERT_EQ(first.size(), 2U);
  ASSERT_EQ(second.size(), 2U);
  std::ofstream(kelm() / "workbench" / "locked.txt") << "old";
  const Reply locked = dav("LOCK", "/workbench/locked.txt",
                           from(first[0], {"-H", "Timeout: Second-600", "-H", "Content-Type: application/xml", "--data",
                                           "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                                           "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>"}));
  ASSERT_EQ(locked.status, 200) << locked.body;
  const auto at = locked.body.find("opaquelocktoken:");
  ASSERT_NE(at, std::string::npos) << locked.body;
  const std::string token = locked.body.substr(at, locked.body.find('<', at) - at);
  const long long ttl = std::stoll(redis({"PTTL", prefix_ + ":webdav:locks:workbench:" + token}));
  EXPECT_GT(ttl, 500000);
  EXPECT_LE(ttl, 600000);

  EXPECT_EQ(dav("PUT", "/workbench/locked.txt", from(second[0], {"--data-binary", "refused"})).status, 423);
  EXPECT_EQ(read_text(kelm() / "workbench" / "locked.txt"), "old");
  EXPECT_EQ(dav("UNLOCK", "/workbench/locked.txt", from(second[1], {"-H", "Lock-Token: <" + token + ">"})).status, 204);
  EXPECT_EQ(dav("PUT", "/workbench/locked.txt", from(first[1], {"--data-binary", "new"})).status, 204);
  EXPECT_EQ(read_text(kelm() / "workbench" / "locked.txt"), "new");
  EXPECT_EQ(redis({"EXISTS", prefix_ + ":webdav:locks:workbench:" + token}), "0\n");
}

// Debian's litmus suites against the workbench of the daemon with two workers (litmus takes locks
// on one connection and tries them on another), with an administrator's credentials. litmus
// trusts the system's CA list only: in a mount namespace of its own the throwaway CA stands for it.
class WebdavLitmusTest : public WebdavTwoWorkersTest {};

TEST_F(WebdavLitmusTest, LitmusSuites) {
  if (!fs::exists("/usr/bin/litmus")) FAIL() << "litmus is not installed (scripts/install-deps installs it)";
  const std::string ca = (dir_.path() / "ssl" / "ca-cert.pem").string();
  const auto output = kelm::system::execute(
      {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
       "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec litmus -k \"$@\"", ca,
       fmt::format("https://localhost:{}/workbench/", port_), "adminuser", "admin-secret"},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(400));
  EXPECT_EQ(output.exit_code, 0) << output.standard_output << output.standard_error;
  EXPECT_EQ(output.standard_output.find("FAIL"), std::string::npos) << output.standard_output;
}

}  // namespace
