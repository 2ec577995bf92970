// The depot methods on running daemons: an administrator installs a package over JSON-RPC, uses
// the file services and the workbench, and a depot-server daemon answers them about its own
// files. The daemons run below a fixed-path root of their own, which links "/tmp" and the source
// tree back to the real ones so that the options' absolute paths still lead to the test's files.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/package/kelm_package.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/rsync.hpp"
#include "server/utils/disk_files.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using vozarerid::e2e::env_or_empty;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kOwnFilesDepotId = "depot.example.org";
constexpr std::string_view kOwnFilesDepotKey = "fedcba9876543210fedcba9876543210";
const std::string kDepotMethodsAdmin = "adminuser:admin-secret";

// Missing parent directories are made first, an existing file is replaced, and the temporary
// stream closes at the end of its statement, so the bytes are written out before a daemon is asked
// to read them.
void put_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads byte for byte in binary mode. A file that cannot be opened reads as an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DepotMethodsDaemonTest : public vozarerid::e2e::DepotDaemonTest {
 protected:
  // Builds the root before a test starts a daemon. The base fixture runs first because dir_ comes
  // from it, and a skipped base set-up ends this one early, leaving root_ empty.
  void SetUp() override {
    DepotDaemonTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_.path() / "root";
    for (const char* dir : {"var/lib/kelm/depot", "var/lib/kelm/repository", "var/lib/kelm/workbench",
                            "var/lib/kelm/tmp", "etc/ssh"}) {
      fs::create_directories(root_ / dir);
    }
    // The options name files below /tmp and in the source tree; the daemon finds itself in /proc.
    fs::create_directory_symlink("/tmp", root_ / "tmp");
    fs::create_directory_symlink("/proc", root_ / "proc");
    // The first element of an absolute path is "/", so the next one is its top directory:
    // "/home/me/src" gives "home". The variable must therefore hold an absolute path below "/".
    const fs::path source_top = *std::next(fs::path(env_or_empty("VOZARERID_SOURCE_DIR")).begin());
    // A source tree below /tmp is already reached through the link made above; creating the same
    // link a second time would throw.
    if (source_top != "tmp") fs::create_directory_symlink(fs::path("/") / source_top, root_ / source_top);
    fixed_path_root_ = root_.string();
    // The file rights of installed products name this test's user as the daemon's user.
    put_file(root_ / "etc/kelm/vozarerid.conf", fmt::format("run-as-user = {}\n", ::getpwuid(::geteuid())->pw_name));
    // Side files get the group of this test's user.
    std::ofstream(dir_.path() / "kelm.conf", std::ios::app)
        << "\n[groups]\nfileadmingroup = \"" << ::getgrgid(::getegid())->gr_name << "\"\n";
  }

  // The JSON-RPC answer of the daemon on `port` to a call by the administrator.
  Value rpc(int port, const std::string& method, List params = {}) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    // Any exit code is accepted here so that a failing curl shows up as a test failure with its
    // error text just below. Without -f, curl also exits with 0 on an HTTP error status, so an
    // error answer still arrives as a body to decode.
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", kDepotMethodsAdmin, "-H",
         "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    return kelm::types::json_decode(output.standard_output);
  }
  // The result of a call that must succeed.
  Value result(const std::string& method, List params = {}, int port = 0) {
    // A default argument cannot name the member port_, so port 0 stands for the configuration
    // server; a depot test passes the depot's port instead.
    const Value answer = rpc(port == 0 ? port_ : port, method, std::move(params));
    // Success may leave "error" out or send it as null, so both are accepted.
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << method << ": " << kelm::types::json_encode(answer) << "\n"
                                                      << log();
    const Value* value = answer.as_map().find("result");
    // An answer without "result" becomes a null Value, the same as an explicit null, which is what
    // callers expect from methods that return nothing.
    return value == nullptr ? Value() : *value;
  }
  // The error message of a call that must fail.
  std::string error_message(const std::string& method, List params = {}) {
    const Value answer = rpc(port_, method, std::move(params));
    const Value* error = answer.as_map().find("error");
    // The placeholder matches none of the expected messages, so a call that unexpectedly succeeds
    // fails its check with readable text.
    if (error == nullptr || !error->is_map()) return "<no error>";
    const Value* message = error->as_map().find("message");
    return message != nullptr && message->is_string() ? message->as_string() : kelm::types::json_encode(*error);
  }

  // Maps a fixed path to its real place below root_: "/var/lib/kelm/tmp" becomes root_ +
  // "/var/lib/kelm/tmp". The leading slash has to go, since joining with an absolute path would
  // discard root_.
  std::string at(std::string_view path) const { return (root_ / fs::path(path).relative_path()).string(); }

  fs::path root_;
};

// Lays out a source tree, packs it into `destination` and returns the archive's path. Id "prod",
// product version 1.0 and package version 1 give the name prod_1.0-1.kelm, which the zsync check
// relies on; the property "choice" and the dependency on "javavm" return in the identifiers
// checked after the installation.
std::string build_fixture_package(const fs::path& source, const fs::path& destination, const fs::path& scratch) {
  put_file(source / "KELM/control.toml",
        "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"prod\"\nname = \"P\"\n"
        "version = \"1.0\"\n\n[[ProductProperty]]\ntype = \"UnicodeProductProperty\"\nname = \"choice\"\n"
        "default = [\"a\"]\nvalues = [\"a\", \"b\"]\nmultivalue = false\neditable = false\n\n"
        "[[ProductDependency]]\nrequiredProduct = \"javavm\"\naction = \"setup\"\nrequirementType = \"before\"\n"
        "requiredStatus = \"installed\"\n");
  // The text is 11 bytes long, the size that the package content file must list for it.
  put_file(source / "CLIENT_DATA/files/a.txt", "client file");
  fs::create_directories(scratch);
  kelm::package::CreatePackageOptions options;
  options.destination = destination;
  return kelm::package::KelmPackage(std::nullopt, scratch).create_package_archive(source, options).string();
}

TEST_F(DepotMethodsDaemonTest, AdministratorInstallsAPackageAndUsesTheFileServices) {
  // _get_package_manager needs the configuration server's host; no set-up step makes it yet.
  (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmConfigserver", {},
                                  {{"id", "cs.example.org"}});
  const std::string package = build_fixture_package(dir_.path() / "src/prod", at("/var/lib/kelm/repository"), dir_.path() / "scratch");
  put_file(at("/etc/ssh/ssh_host_rsa_key.pub"), "ssh-rsa AAAA host\n");
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  EXPECT_TRUE(result("depot_installPackage", {package}).is_null());
  // The null first argument sets no attribute list; the map filters by id.
  const Value products = result("product_getObjects", {Value(), Map{{"id", "prod"}}});
  ASSERT_TRUE(products.is_list());
  ASSERT_EQ(products.as_list().size(), 1U);
  EXPECT_EQ(*products.as_list()[0].as_map().find("productVersion"), Value("1.0"));
  EXPECT_EQ(result("productProperty_getIdents", {"str"}), Value(List{"prod;1.0;1;choice"}));
  EXPECT_EQ(result("productDependency_getIdents", {"str"}), Value(List{"prod;1.0;1;setup;javavm"}));
  // The contents of CLIENT_DATA land directly in the product's depot directory, without that
  // folder's name.
  EXPECT_EQ(file_text(at("/var/lib/kelm/depot/prod/files/a.txt")), "client file");
  EXPECT_THAT(file_text(at("/var/lib/kelm/depot/prod/prod.files")), ::testing::HasSubstr("f 'files/a.txt' 11 "));

  // The file services.
  EXPECT_EQ(result("depot_getHostRSAPublicKey"), Value("ssh-rsa AAAA host\n"));
  EXPECT_EQ(result("depot_getMD5Sum", {package}), Value(vozarerid::utils::get_file_md5sum(package)));
  const Value signature = result("depot_librsyncSignature", {package});
  EXPECT_EQ(signature, Value(kelm::utils::librsync_signature(package)));
  const std::string delta = at("/var/lib/kelm/tmp/p.delta");
  const std::string patched = at("/var/lib/kelm/tmp/p.patched");
  // Against an empty base file nothing can be reused, so the delta has to carry the whole package,
  // and patching the empty file with it must give the package back byte for byte.
  put_file(at("/var/lib/kelm/tmp/empty"), "");
  const std::string empty_signature = kelm::utils::librsync_signature(at("/var/lib/kelm/tmp/empty"));
  // The delta must be written before the next call, which reads it as input.
  EXPECT_TRUE(result("depot_librsyncDeltaFile", {package, empty_signature, delta}).is_null());
  EXPECT_TRUE(result("depot_librsyncPatchFile", {at("/var/lib/kelm/tmp/empty"), delta, patched}).is_null());
  EXPECT_EQ(file_text(patched), file_text(package));
  const Value usage = result("depot_getDiskSpaceUsage", {at("/var/lib/kelm/depot")});
  ASSERT_TRUE(usage.is_map());
  EXPECT_NE(usage.as_map().find("capacity"), nullptr);
  EXPECT_TRUE(result("depot_createPackageContentFile", {"prod"}).is_null());
  EXPECT_TRUE(result("depot_createMd5SumFile", {package, package + ".md5"}).is_null());
  // The comparison is exact: the side file holds the bare checksum, with no file name or line
  // break.
  EXPECT_EQ(file_text(package + ".md5"), vozarerid::utils::get_file_md5sum(package));
  EXPECT_TRUE(result("depot_createZsyncFile", {package, package + ".zsync"}).is_null());
  EXPECT_THAT(file_text(package + ".zsync"), ::testing::HasSubstr("Filename: prod_1.0-1.kelm\n"));
  EXPECT_THAT(error_message("depot_getMD5Sum", {"/etc/passwd"}),
              ::testing::HasSubstr("Failed to get get_file_md5sum: Path '/etc/passwd' is outside the depot directories"));
  // A NUL byte would cut the path where the file is opened: refused, not the hash of the package.
  EXPECT_THAT(error_message("depot_getMD5Sum", {package + std::string("\0x", 2)}),
              ::testing::HasSubstr("Failed to get get_file_md5sum: Path contains a NUL byte"));

  // A broadcast reaches a UDP listener on the loopback address.
  const kelm::system::UniqueFd listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so bind picks a free one and getsockname below reads it back, in network
  // byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  // The socket is bound before this call, so a datagram that arrives before the poll waits in its
  // queue. The payload travels as base64 and must arrive decoded.
  EXPECT_TRUE(result("network_sendBroadcast", {"127.0.0.1", List{ntohs(address.sin_port)},
                                               kelm::utils::base64_encode("wake up")})
                  .is_null());
  // Waits at most 30 seconds, because recv alone would block forever if no datagram came.
  pollfd entry{.fd = listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&entry, 1, 30000), 1);
  char buffer[64];
  const ssize_t n = ::recv(listener.get(), buffer, sizeof(buffer), 0);
  // A failed recv returns -1, which would turn into a huge length as an unsigned size; clamping it
  // to 0 gives an empty string and a plain mismatch.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "wake up");

  // The workbench builds a package and installs it.
  put_file(at("/var/lib/kelm/workbench/wb/KELM/control.toml"),
        "[Package]\nversion = \"2\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"wb\"\nname = \"W\"\n"
        "version = \"1.0\"\n");
  const Value built = result("workbench_buildPackage", {"wb"});
  ASSERT_TRUE(built.is_string());
  EXPECT_TRUE(fs::exists(built.as_string() + ".md5"));
  // The path is relative to the workbench: the package built from "wb" lies in its own directory,
  // named after id wb, version 1.0 and package version 2.
  EXPECT_TRUE(result("workbench_installPackage", {"wb/wb_1.0-2.kelm"}).is_null());
  EXPECT_TRUE(fs::is_directory(at("/var/lib/kelm/depot/wb")));

  // Removal.
  EXPECT_TRUE(result("depot_uninstallPackage", {"prod"}).is_null());
  EXPECT_FALSE(fs::exists(at("/var/lib/kelm/depot/prod")));
  // With "prod" removed, the workbench's product is the only one left on the configuration
  // server's depot.
  EXPECT_EQ(result("productOnDepot_getIdents", {"str"}), Value(List{"wb;LocalbootProduct;1.0;2;cs.example.org"}));
}

// A depot server answers the depot methods about its own files instead of forwarding them.
TEST_F(DepotMethodsDaemonTest, DepotServerAnswersAboutItsOwnFiles) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kOwnFilesDepotId), std::string(kOwnFilesDepotKey), free_local_port());
  // The depot's worker takes calls once it has subscribed to its JSON-RPC channel, so the calls
  // below must wait for this log line.
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kOwnFilesDepotId) + ":jsonrpc"));
  put_file(at("/var/lib/kelm/depot/own.kelm"), "the depot's own file");
  // Deliberately not a real checksum: getting this text back proves that the answer came from the
  // side file and was not computed.
  put_file(at("/var/lib/kelm/depot/own.kelm.md5"), "side-file-sum");
  EXPECT_EQ(result("depot_getMD5Sum", {at("/var/lib/kelm/depot/own.kelm")}, depot.port), Value("side-file-sum"))
      << depot_log(depot);
  // With true as second argument the side file is passed over and the file itself is hashed, so
  // the answer equals the sum computed here.
  EXPECT_EQ(result("depot_getMD5Sum", {at("/var/lib/kelm/depot/own.kelm"), true}, depot.port),
            Value(vozarerid::utils::get_file_md5sum(at("/var/lib/kelm/depot/own.kelm"))));
}

}  // namespace
