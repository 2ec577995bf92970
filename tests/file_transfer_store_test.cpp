// The file-transfer store of a running configuration server, driven by curl as a user would:
// uploads (raw and multipart), downloads with and without deletion, the refusals.
//
// The daemon keeps the store in the machine's "/var/lib/kelm/tmp/file-transfer", which its manager
// makes on its first maintenance pass; the test makes it too when it is missing (it does not wait
// for that pass) and deletes the entries it made. The directory stays: other daemons of the run
// use it at the same time.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/types/json.hpp"
#include "server/filetransfer/file_store.hpp"
#include "common/testing/eventually.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vozarerid::e2e::DaemonLoginTest;

class FileTransferStoreTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    store_ = vozarerid::filetransfer::storage_dir();
    fs::create_directories(store_);
  }

  void TearDown() override {
    DaemonLoginTest::TearDown();
    std::error_code ignored;
    for (const std::string& id : ids_) {
      fs::remove(store_ / id, ignored);
      fs::remove(store_ / (id + ".meta"), ignored);
    }
  }

  struct Reply {
    int status = 0;
    std::string body;
    // curl's trace: what it sent and received.
    std::string trace;
    std::string uploaded;
  };

  // curl with `extra` against `path`; the status, the body and curl's verbose trace.
  Reply curl(const std::string& path, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"curl", "-sS", "-v", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                     "-H", "X-Forwarded-For: 192.0.2.60", "-o", (dir_.path() / "reply").string(),
                                     "-w", "%{http_code} %{size_upload}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    Reply reply;
    std::istringstream written(output.standard_output);
    written >> reply.status >> reply.uploaded;
    reply.body = kelm::testing::read_file(dir_.path() / "reply");
    reply.trace = output.standard_error;
    return reply;
  }

  std::string id_of(const Reply& reply) {
    const std::string id = kelm::types::json_decode(reply.body).as_map().at("file_id").as_string();
    ids_.push_back(id);
    return id;
  }

  fs::path file_of(std::size_t size, const std::string& name) {
    const fs::path path = dir_.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 23));
    return path;
  }

  // The ids of the entries that `username` has in the store, complete or partial.
  std::set<std::string> entries_of(const std::string& username) {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".meta")) continue;
      try {
        if (vozarerid::filetransfer::read_meta(entry.path()).username == username) ids.insert(name.substr(0, name.size() - 5));
      } catch (const std::exception&) {
        // Being written or removed by another daemon of the run.
      }
    }
    return ids;
  }

  const std::vector<std::string> admin_ = {"-u", "adminuser:admin-secret"};
  const std::vector<std::string> client_ = {"-u", "client1.example.org:" + std::string(kClientKey)};
  fs::path store_;
  std::vector<std::string> ids_;
};

TEST_F(FileTransferStoreTest, UploadDownloadAndRefusals) {
  // An expired entry: the manager's first maintenance pass removes it.
  vozarerid::filetransfer::FileMetaData expired = vozarerid::filetransfer::prepare_file(store_, "adminuser");
  expired.expires = expired.created - 1;
  expired.write_meta(store_);
  ids_.push_back(expired.file_id);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  EXPECT_TRUE(kelm::testing::eventually([&] { return !fs::exists(expired.meta_path(store_)); }, 60s));
  const fs::path file = file_of(3 << 20, "backup.bin");
  const std::string content = kelm::testing::read_file(file);

  // curl sends "Expect: 100-continue" with the upload and is answered at once.
  auto admin = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), admin_.begin(), admin_.end());
    return extra;
  };
  const Reply uploaded = curl("/file-transfer/raw", admin({"-T", file.string(), "-X", "POST"}));
  ASSERT_EQ(uploaded.status, 201) << uploaded.trace << log();
  EXPECT_THAT(uploaded.trace, HasSubstr("> Expect: 100-continue"));
  EXPECT_THAT(uploaded.trace, HasSubstr("< HTTP/1.1 100 Continue"));
  const std::string id = id_of(uploaded);
  EXPECT_EQ(kelm::testing::read_file(store_ / id), content);

  // Another user that is no administrator may not read it.
  const Reply other = curl("/file-transfer/" + id, {"-u", "client1.example.org:" + std::string(kClientKey)});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, R"({"error":"Permission denied"})");

  const Reply downloaded = curl("/file-transfer/" + id + "?delete=true", admin({}));
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_TRUE(downloaded.body == content);
  EXPECT_THAT(downloaded.trace, HasSubstr(fmt::format("< Content-Length: {}", content.size())));
  EXPECT_FALSE(fs::exists(store_ / id));
  EXPECT_FALSE(fs::exists(store_ / (id + ".meta")));
  const Reply again = curl("/file-transfer/" + id, admin({"-H", "Accept: application/json"}));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"Invalid file ID"})");

  // A multipart form with its file part, downloaded with the part's name and type.
  const Reply form = curl("/file-transfer/multipart",
                          admin({"-F", "note=x", "-F", "file=@" + file.string() + ";type=application/x-kelm"}));
  ASSERT_EQ(form.status, 201) << form.body;
  const std::string form_id = id_of(form);
  const Reply form_download = curl("/file-transfer/" + form_id, admin({}));
  EXPECT_TRUE(form_download.body == content);
  EXPECT_THAT(form_download.trace, HasSubstr("< Content-Type: application/x-kelm"));
  EXPECT_THAT(form_download.trace, HasSubstr("< Content-Disposition: attachment; filename=\"backup.bin\""));
  EXPECT_EQ(curl("/file-transfer/" + form_id, admin({"-X", "DELETE"})).body, R"({"file_id":")" + form_id + R"("})");
  EXPECT_FALSE(fs::exists(store_ / form_id));

  EXPECT_EQ(curl("/file-transfer/not-a-uuid", admin({})).status, 422);

  // A large upload without credentials is refused before its body is sent.
  const Reply anonymous = curl("/file-transfer/raw", {"-T", file.string(), "-X", "POST"});
  EXPECT_EQ(anonymous.status, 413) << anonymous.trace;
  EXPECT_EQ(anonymous.uploaded, "0");
  EXPECT_THAT(anonymous.trace, Not(HasSubstr("< HTTP/1.1 100 Continue")));
}

// What a client uploads is served as an attachment in a sandbox; what it keeps is bounded by its
// quota, and an upload that trickles in or is broken off ends and leaves nothing.
TEST_F(FileTransferStoreTest, ClientUploadsAreBoundedAndServedAsAttachments) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--file-transfer-max-bytes-per-user", "1000000",
                "--http-body-timeout", "3"});
  ASSERT_TRUE(wait_for_workers());
  auto as_client = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), client_.begin(), client_.end());
    return extra;
  };
  auto as_admin = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), admin_.begin(), admin_.end());
    return extra;
  };
  // What this client left in the machine's store in earlier runs would count against its quota.
  for (const std::string& id : entries_of("client1.example.org")) vozarerid::filetransfer::delete_file(store_, id);
  const std::set<std::string> before = entries_of("client1.example.org");

  const fs::path page = dir_.path() / "page.html";
  std::ofstream(page) << "<script>alert(document.cookie)</script>";
  const Reply uploaded_page =
      curl("/file-transfer/raw", as_client({"--data-binary", "@" + page.string(), "-H", "Content-Type: text/html"}));
  ASSERT_EQ(uploaded_page.status, 201) << uploaded_page.trace << log();
  const Reply opened = curl("/file-transfer/" + id_of(uploaded_page), as_admin({}));
  EXPECT_EQ(opened.status, 200);
  EXPECT_THAT(opened.trace, HasSubstr("< Content-Type: text/html"));
  EXPECT_THAT(opened.trace, HasSubstr("< Content-Disposition: attachment\r\n"));
  EXPECT_THAT(opened.trace, HasSubstr("< Content-Security-Policy: sandbox\r\n"));
  EXPECT_THAT(opened.trace, HasSubstr("< X-Content-Type-Options: nosniff\r\n"));
  std::size_t nosniff = 0;
  for (auto at = opened.trace.find("< X-Content-Type-Options:"); at != std::string::npos;
       at = opened.trace.find("< X-Content-Type-Options:", at + 1)) {
    ++nosniff;
  }
  EXPECT_EQ(nosniff, 1u) << opened.trace;

  // 700 kB fit the quota of 1 MB once, not twice.
  const fs::path part = file_of(700000, "part.bin");
  const Reply first = curl("/file-transfer/raw", as_client({"--data-binary", "@" + part.string()}));
  ASSERT_EQ(first.status, 201) << first.body;
  id_of(first);
  const Reply second = curl("/file-transfer/raw", as_client({"--data-binary", "@" + part.string()}));
  EXPECT_EQ(second.status, 507);
  EXPECT_THAT(second.body, HasSubstr("Storage quota exceeded: user 'client1.example.org' may keep at most 1000000 bytes"));
  const std::set<std::string> kept = entries_of("client1.example.org");
  EXPECT_EQ(kept.size(), before.size() + 2);

  // 100 kB in pieces of 5 kB every 0.6 s: each gap is short, the whole takes longer than the body
  // time-out and what the bytes earn allow.
  const auto trickled = kelm::system::execute(
      {"sh", "-c",
       fmt::format("for i in $(seq 1 20); do head -c 5000 /dev/zero; sleep 0.6; done | curl -sS -o /dev/null "
                   "-w '%{{http_code}}' --cacert '{}' -u '{}' -H 'Content-Length: 100000' -H 'Transfer-Encoding:' "
                   "-X POST -T - https://localhost:{}/file-transfer/raw",
                   (dir_.path() / "ssl" / "ca-cert.pem").string(), client_[1], port_)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
  EXPECT_NE(trickled.standard_output, "201") << trickled.standard_error;
  // A client gone half-way through.
  const fs::path large = file_of(250000, "large.bin");
  const Reply broken = curl("/file-transfer/raw", as_client({"--data-binary", "@" + large.string(), "--limit-rate", "50k",
                                                             "--max-time", "2"}));
  EXPECT_NE(broken.status, 201) << broken.body;
  EXPECT_TRUE(kelm::testing::eventually([&] { return entries_of("client1.example.org") == kept; }, 30s)) << log();
  for (const std::string& id : kept) EXPECT_FALSE(fs::exists(store_ / (id + ".part"))) << id;
}

}  // namespace

namespace {

// A store on a file system of 1 MiB: the daemon runs in a user and mount namespace of its own,
// where it mounts that file system over the store directory. The test sees the store through the
// daemon's root in /proc.
TEST_F(FileTransferStoreTest, AFullDiskAnswers507AndKeepsNothing) {
  const std::string mount =
      "mount -t tmpfs -o size=1m vozarerid-full-store \"$0\" && exec \"$@\"";
  kelm::system::ProcessOptions options;
  options.args = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", mount, store_.string(),
                  binary_.string()};
  const std::vector<std::string> args = daemon_args({"--mysql-internal-url", mysql_url()});
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = environment();
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::pipe;
  launch(std::move(options));
  ASSERT_TRUE(wait_for_workers()) << log();
  const fs::path seen = fs::path(fmt::format("/proc/{}/root", daemon_->pid())) / store_.relative_path();

  const fs::path fits = file_of(300000, "fits.bin");
  const Reply stored = curl("/file-transfer/raw", {"-u", "adminuser:admin-secret", "--data-binary", "@" + fits.string()});
  ASSERT_EQ(stored.status, 201) << stored.body << log();
  const std::string id = kelm::types::json_decode(stored.body).as_map().at("file_id").as_string();
  const fs::path too_large = file_of(2000000, "too-large.bin");
  const Reply refused =
      curl("/file-transfer/raw", {"-u", "adminuser:admin-secret", "--data-binary", "@" + too_large.string()});
  EXPECT_EQ(refused.status, 507) << refused.body << log();
  EXPECT_THAT(refused.body, HasSubstr("Insufficient storage for the upload"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(seen)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{id, id + ".meta"}));
}

}  // namespace
