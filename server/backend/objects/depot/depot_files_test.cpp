/*
 * Calls the depot file methods by name through a test backend, against a scratch tree that stands
 * in for the real file system. The fixture sets that tree as the fixed-path root and registers the
 * methods, so the paths built by the tests and those checked by the handlers share one root.
 * Errors are compared as "<class>: <message>" text, which pins both the wrapping and its absence.
 * Results are checked against the helper functions, against rdiff where it is installed, and
 * against datagrams received on loopback sockets.
 */
#include "server/backend/objects/depot/depot_files.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/unique_fd.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/rsync.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/depot/depot_group.hpp"
#include "server/utils/disk_files.hpp"

namespace vozarerid::backend::depot {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// "<class>: <message>" of the error `function` raises, or "<no error>".
template <typename Function>
std::string failure_of(Function&& function) {
  try {
    function();
  } catch (const kelm::exceptions::KelmError& error) {
    return fmt::format("{}: {}", error.class_name(), error.message());
  } catch (const std::exception& error) {
    // Reached by errors outside the KelmError family, such as the std::system_error that
    // set_side_file_rights throws.
    return fmt::format("{}: {}", kelm::exceptions::error_class_name(error), error.what());
  }
  // A fixed text instead of a test failure, so that callers can demand some error with Not("<no
  // error>") when its wording does not matter.
  return "<no error>";
}

// The effective group is one that an unprivileged process may give to its own files, so fchown()
// works without root. Empty when the group database has no entry for the id.
std::string own_group_name() {
  const group* entry = ::getgrgid(::getegid());
  return entry == nullptr ? std::string() : std::string(entry->gr_name);
}

// The file methods need no database: the stand-in's connection stays closed. The fixed-path root
// is a scratch tree with the depot, repository, workbench and scratch directories.
class DepotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because at() and depot() ask for the root at each call.
    kelm::utils::set_fixed_path_root(root_.path().string());
    // The first four are the directories the path rule allows, "etc/ssh" is for the host key, and
    // "outside" is a sibling that the rule must refuse.
    for (const char* dir : {"var/lib/kelm/depot", "var/lib/kelm/repository", "var/lib/kelm/workbench",
                            "var/lib/kelm/tmp", "etc/ssh", "outside"}) {
      fs::create_directories(root_.path() / dir);
    }
    backend_.settings.file_admin_group = own_group_name();
    kDepotserverGroup.register_methods(backend_, backend_.registry());
  }
  // The root is set for the whole process, so it must not go on pointing into this test's tree
  // when the next test starts.
  void TearDown() override { kelm::utils::set_fixed_path_root(""); }

  // The path below the scratch root of a path of the real system.
  std::string at(std::string_view path) const { return kelm::utils::fixed_path(path); }
  // Joined as plain text, so depot("") is the directory itself and ".." components stay in the
  // path for the handler to resolve.
  std::string depot(std::string_view name) const { return at("/var/lib/kelm/depot/") + std::string(name); }

  kelm::testing::TempDir root_;
  mysql::MySQLConnection mysql_{mysql::MySQLSettings{}};
  // Declared after `mysql_`, which it is constructed from: members are built in order of
  // declaration and destroyed in reverse.
  rpc::testing::TestBackend backend_{mysql_};
};

TEST_F(DepotFilesTest, Md5SumPrefersTheSideFileUnlessForced) {
  write_file(depot("p.kelm"), "package bytes");
  // Taken straight from the helper, so it is the reference for the cases where the side file must
  // not be used.
  const std::string own = utils::get_file_md5sum(depot("p.kelm"));
  // No side file: computed; an empty one: computed as well.
  EXPECT_EQ(backend_.call("depot_getMD5Sum", {depot("p.kelm")}), Value(own));
  write_file(depot("p.kelm.md5"), "");
  EXPECT_EQ(backend_.call("depot_getMD5Sum", {depot("p.kelm")}), Value(own));
  // The side file's text exactly, whatever it holds.
  write_file(depot("p.kelm.md5"), "0123 p.kelm\n");
  EXPECT_EQ(backend_.call("depot_getMD5Sum", {depot("p.kelm")}), Value("0123 p.kelm\n"));
  // The misleading side file is still in place here, so only the force flag can bring back the
  // computed sum.
  EXPECT_EQ(backend_.call("depot_getMD5Sum", {depot("p.kelm"), true}), Value(own));
  // A side file that is not UTF-8 is a failure.
  write_file(depot("p.kelm.md5"), "\xff\xfe");
  // Invalid text is not treated like a missing side file: read_side_text throws, and the sum is
  // not computed instead.
  EXPECT_THAT(failure_of([&] { backend_.call("depot_getMD5Sum", {depot("p.kelm")}); }),
              ::testing::StartsWith("BackendIOError: Failed to get get_file_md5sum: "));
}

// Paths resolve inside the depot, repository, workbench or scratch directory, or are refused
// before anything is read or written; a link inside that leads out is refused as well.
TEST_F(DepotFilesTest, PathsOutsideTheDepotDirectoriesAreRefused) {
  write_file(root_.path() / "outside/secret", "secret");
  fs::create_symlink(root_.path() / "outside/secret", depot("link"));
  write_file(depot("a.kelm"), "a");
  write_file(at("/var/lib/kelm/workbench/w"), "w");
  const std::string outside = (root_.path() / "outside/secret").string();
  // From var/lib/kelm/depot, four ".." steps lead up to the scratch root, and from there the path
  // goes down into "outside".
  const std::string climbing = depot("../../../../outside/secret");
  EXPECT_EQ(failure_of([&] { backend_.call("depot_getMD5Sum", {outside}); }),
            "BackendIOError: Failed to get get_file_md5sum: Path '" + outside + "' is outside the depot directories");
  // Four ways to miss the roots: climbing out with "..", a link that leads out, an absolute path
  // elsewhere, and a relative name that does exist in the depot. The message repeats the path as
  // it was given, not as resolved.
  for (const std::string& path : {climbing, depot("link"), std::string("/etc/passwd"), std::string("a.kelm")}) {
    EXPECT_EQ(failure_of([&] { backend_.call("depot_getMD5Sum", {path}); }),
              "BackendIOError: Failed to get get_file_md5sum: Path '" + path + "' is outside the depot directories");
    EXPECT_EQ(failure_of([&] { backend_.call("depot_librsyncSignature", {path}); }),
              "BackendIOError: Failed to get librsync signature: Path '" + path +
                  "' is outside the depot directories");
  }
  // The delta handler decodes the signature before it looks at the paths, so a valid one is needed
  // for the path error to be what fails below.
  const std::string signature = backend_.call("depot_librsyncSignature", {depot("a.kelm")}).as_string();
  EXPECT_EQ(failure_of([&] { backend_.call("depot_librsyncDeltaFile", {depot("a.kelm"), signature, outside + ".delta"}); }),
            "BackendIOError: Failed to create librsync delta file: Path '" + outside +
                ".delta' is outside the depot directories");
  // "a.kelm" is no delta, but that does not matter: the refused output path ends the call before
  // the delta is read.
  EXPECT_EQ(failure_of([&] { backend_.call("depot_librsyncPatchFile", {depot("a.kelm"), depot("a.kelm"), outside}); }),
            "BackendIOError: Failed to patch file: Path '" + outside + "' is outside the depot directories");
  // No "Failed to ..." prefix here, because the side-file methods turn path errors into
  // BackendIOError without wrapped_io.
  EXPECT_EQ(failure_of([&] { backend_.call("depot_createMd5SumFile", {depot("a.kelm"), outside + ".md5"}); }),
            "BackendIOError: Path '" + outside + ".md5' is outside the depot directories");
  EXPECT_EQ(failure_of([&] { backend_.call("depot_createZsyncFile", {outside, depot("x.zsync")}); }),
            "BackendIOError: Path '" + outside + "' is outside the depot directories");
  EXPECT_FALSE(fs::exists(outside + ".delta"));
  EXPECT_FALSE(fs::exists(outside + ".md5"));
  // The outside file was named as input and as patch output, and must still hold its first
  // content.
  EXPECT_EQ(read_file(outside), "secret");
  // The workbench is one of the allowed directories.
  EXPECT_EQ(backend_.call("depot_getMD5Sum", {at("/var/lib/kelm/workbench/w")}),
            Value(utils::get_file_md5sum(at("/var/lib/kelm/workbench/w"))));
}

// A NUL byte would end the path where the system reads it: "<depot>/a.kelm\0x" names "a.kelm" to
// open(), though the check saw another name. Every file service refuses such a path.
TEST_F(DepotFilesTest, PathsWithANulByteAreRefused) {
  write_file(depot("a.kelm"), "a");
  // The length is given because a string built from the bare literal would stop at the NUL and
  // come out empty.
  const std::string cut = depot("a.kelm") + std::string("\0x", 2);
  const std::string signature = backend_.call("depot_librsyncSignature", {depot("a.kelm")}).as_string();
  // Places the cut path at different argument positions while the other arguments are valid, so
  // the NUL is the only reason to fail.
  const std::vector<std::pair<std::string, kelm::types::List>> calls = {
      {"depot_getMD5Sum", {cut}},
      {"depot_getMD5Sum", {cut, true}},
      {"depot_librsyncSignature", {cut}},
      {"depot_librsyncDeltaFile", {cut, signature, depot("d.delta")}},
      {"depot_librsyncPatchFile", {depot("a.kelm"), cut, depot("p")}},
      {"depot_createMd5SumFile", {cut, depot("a.kelm.md5")}},
      {"depot_createZsyncFile", {depot("a.kelm"), cut + ".zsync"}},
  };
  for (const auto& [method, params] : calls) {
    // Only the end is compared, since some of these methods put a prefix before the message and
    // the side-file methods do not.
    EXPECT_THAT(failure_of([&] { backend_.call(method, params); }), ::testing::EndsWith("Path contains a NUL byte"))
        << method;
  }
  EXPECT_FALSE(fs::exists(depot("d.delta")));
  EXPECT_FALSE(fs::exists(depot("a.kelm.md5")));
}

TEST_F(DepotFilesTest, MissingFileFailsWithTheWrapping) {
  // The path passes the path rule, as the file may be missing; the failure comes later, when the
  // sum is computed.
  EXPECT_THAT(failure_of([&] { backend_.call("depot_getMD5Sum", {depot("none.kelm")}); }),
              ::testing::StartsWith("BackendIOError: Failed to get get_file_md5sum: "));
  EXPECT_THAT(failure_of([&] { backend_.call("depot_getDiskSpaceUsage", {depot("none/deeper")}); }),
              ::testing::StartsWith("BackendIOError: Failed to get disk space usage: "));
}

TEST_F(DepotFilesTest, LibrsyncRoundTripAcceptsSignaturesWithAndWithoutLineBreaks) {
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < 4000; ++i) {
    old_text += fmt::format("line {}\n", i);
    new_text += fmt::format("line {}\n", i % 700 == 0 ? -i : i);
  }
  write_file(depot("old"), old_text);
  write_file(depot("new"), new_text);
  const std::string signature = backend_.call("depot_librsyncSignature", {depot("old")}).as_string();
  EXPECT_EQ(signature, kelm::utils::librsync_signature(depot("old")));
  // Makes sure the signature does have line breaks; otherwise `joined` would equal it and the loop
  // would test one form twice.
  EXPECT_NE(signature.find('\n'), std::string::npos);
  std::string joined = signature;
  std::erase(joined, '\n');
  for (const std::string& form : {signature, joined}) {
    // Removes the result of the previous round, so the second form cannot pass on the output of
    // the first. In the first round there is nothing to remove, which is no error.
    fs::remove(depot("patched"));
    EXPECT_TRUE(backend_.call("depot_librsyncDeltaFile", {depot("new"), form, depot("delta")}).is_null());
    EXPECT_TRUE(backend_.call("depot_librsyncPatchFile", {depot("old"), depot("delta"), depot("patched")}).is_null());
    EXPECT_EQ(read_file(depot("patched")), new_text);
  }
  EXPECT_THAT(failure_of([&] { backend_.call("depot_librsyncDeltaFile", {depot("new"), "not base64!", depot("d2")}); }),
              ::testing::StartsWith("BackendIOError: Failed to create librsync delta file: "));
  // An output that is also the input is refused, here for the delta and below for the patch.
  EXPECT_THAT(failure_of([&] { backend_.call("depot_librsyncDeltaFile", {depot("new"), signature, depot("new")}); }),
              ::testing::StartsWith("BackendIOError: Failed to create librsync delta file: "));
  EXPECT_THAT(failure_of([&] { backend_.call("depot_librsyncPatchFile", {depot("old"), depot("delta"), depot("old")}); }),
              ::testing::StartsWith("BackendIOError: Failed to patch file: "));
  // A delta file planted as a link (here dangling, so it passes the path rule as a new file) is
  // not written through.
  fs::create_symlink(root_.path() / "outside/target", at("/var/lib/kelm/tmp/swapped"));
  // The expected words are the system's text for ELOOP, which open() gives for a link when told
  // not to follow it.
  EXPECT_THAT(failure_of([&] {
                backend_.call("depot_librsyncDeltaFile", {depot("new"), signature, at("/var/lib/kelm/tmp/swapped")});
              }),
              ::testing::HasSubstr("Too many levels of symbolic links"));
  EXPECT_FALSE(fs::exists(root_.path() / "outside/target"));
}

// The outside judge: rdiff makes the same signature, applies our delta and makes a delta that
// our patch applies.
TEST_F(DepotFilesTest, RdiffAgreesWithTheLibrsyncMethods) {
  if (!fs::exists("/usr/bin/rdiff")) GTEST_SKIP() << "rdiff is not installed";
  std::string old_text(300000, 'a');
  std::string new_text = old_text;
  // Changes 31 bytes, at 0, 9973 and so on up to 299190. The gaps are wider than a 2048-byte
  // block, so whole blocks between them still match and the delta has both copied and new data.
  for (std::size_t i = 0; i < new_text.size(); i += 9973) new_text[i] = 'b';
  write_file(depot("old"), old_text);
  write_file(depot("new"), new_text);
  // Hash, rolling sum, block size and strong-sum length are spelled out because the signatures are
  // compared byte for byte below, and other settings would give a different file.
  kelm::system::execute({"rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", depot("old"),
                         depot("old.sig")});
  const std::string signature = backend_.call("depot_librsyncSignature", {depot("old")}).as_string();
  std::string joined = signature;
  std::erase(joined, '\n');
  EXPECT_EQ(kelm::utils::base64_decode(joined), read_file(depot("old.sig")));

  (void)backend_.call("depot_librsyncDeltaFile", {depot("new"), signature, depot("ours.delta")});
  // The two directions are tested apart: here rdiff applies our delta, and further down our patch
  // applies one made by rdiff. A mistake shared by our delta and patch code would not show in our
  // own round trip.
  kelm::system::execute({"rdiff", "patch", depot("old"), depot("ours.delta"), depot("by-rdiff")});
  EXPECT_EQ(read_file(depot("by-rdiff")), new_text);

  kelm::system::execute({"rdiff", "delta", depot("old.sig"), depot("new"), depot("rdiff.delta")});
  (void)backend_.call("depot_librsyncPatchFile", {depot("old"), depot("rdiff.delta"), depot("by-us")});
  EXPECT_EQ(read_file(depot("by-us")), new_text);
}

TEST_F(DepotFilesTest, DiskUsageOfTheFileSystem) {
  const Value usage = backend_.call("depot_getDiskSpaceUsage", {depot("")});
  ASSERT_TRUE(usage.is_map());
  // Other writers change the free space between the two readings; the size stays.
  const Value direct = Value(utils::get_disk_usage(depot("")).as_dict());
  // An assertion, not an expectation, so the test stops here before the lookups below use a key
  // that is missing.
  for (const char* key : {"capacity", "available", "used", "usage"}) ASSERT_NE(usage.as_map().find(key), nullptr) << key;
  EXPECT_EQ(usage.as_map().at("capacity"), direct.as_map().at("capacity"));
  // Not an equality, since file systems may hold back blocks that count as neither used nor
  // available.
  EXPECT_LE(usage.as_map().at("used").as_int() + usage.as_map().at("available").as_int(),
            usage.as_map().at("capacity").as_int());
}

TEST_F(DepotFilesTest, HostKeyIsTheFileUnchanged) {
  // SetUp makes the directory but no key file, so the first call has to fail.
  EXPECT_THAT(failure_of([&] { backend_.call("depot_getHostRSAPublicKey"); }), ::testing::Not("<no error>"));
  write_file(at("/etc/ssh/ssh_host_rsa_key.pub"), "ssh-rsa AAAAB3 root@depot\n");
  EXPECT_EQ(backend_.call("depot_getHostRSAPublicKey"), Value("ssh-rsa AAAAB3 root@depot\n"));
}

TEST_F(DepotFilesTest, SideFilesGetTheFileAdminGroupAndMode) {
  // The message shows the path without the scratch root, because the handler builds it from the
  // configured directory.
  EXPECT_EQ(failure_of([&] { backend_.call("depot_createPackageContentFile", {"prod"}); }),
            "BackendIOError: Product dir '/var/lib/kelm/depot/prod' not found");
  // The first three name directories that do exist, the depot or its parent, so it is the check of
  // the id that refuses them.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_THAT(failure_of([&] { backend_.call("depot_createPackageContentFile", {bad}); }),
                ::testing::StartsWith("BackendIOError: Product dir "))
        << bad;
  }
  write_file(depot("prod/files/a.txt"), "a");
  EXPECT_TRUE(backend_.call("depot_createPackageContentFile", {"prod"}).is_null());
  EXPECT_THAT(read_file(depot("prod/prod.files")), ::testing::HasSubstr("f 'files/a.txt' 1 "));

  EXPECT_EQ(failure_of([&] { backend_.call("depot_createMd5SumFile", {depot("none"), depot("none.md5")}); }),
            "BackendIOError: File not found: " + depot("none"));
  EXPECT_EQ(failure_of([&] { backend_.call("depot_createZsyncFile", {depot("none"), depot("none.zsync")}); }),
            "BackendIOError: File not found: " + depot("none"));
  write_file(depot("p.kelm"), std::string(5000, 'x'));
  EXPECT_TRUE(backend_.call("depot_createMd5SumFile", {depot("p.kelm"), depot("p.kelm.md5")}).is_null());
  // The side file holds the bare sum with no newline, so depot_getMD5Sum answers the same whether
  // it reads this file or computes.
  EXPECT_EQ(read_file(depot("p.kelm.md5")), utils::get_file_md5sum(depot("p.kelm")));
  EXPECT_TRUE(backend_.call("depot_createZsyncFile", {depot("p.kelm"), depot("p.kelm.zsync")}).is_null());
  EXPECT_THAT(read_file(depot("p.kelm.zsync")), ::testing::HasSubstr("Length: 5000\n"));
  for (const char* name : {"prod/prod.files", "p.kelm.md5", "p.kelm.zsync"}) {
    struct stat st {};
    ASSERT_EQ(::stat(depot(name).c_str(), &st), 0);
    // The mask drops the file-type bits but keeps set-id and sticky bits, so the mode must be 0660
    // with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0660U) << name;
    EXPECT_EQ(st.st_gid, ::getegid()) << name;
  }
  // An unknown group fails the call.
  backend_.settings.file_admin_group = "no-such-group-of-tests";
  // Also shows that the group is read at call time: the setting was changed after the methods had
  // been registered.
  EXPECT_THAT(failure_of([&] { backend_.call("depot_createMd5SumFile", {depot("p.kelm"), depot("p.kelm.md5")}); }),
              ::testing::Not("<no error>"));
}

// A UDP listener on the loopback address: what arrived within a generous wait.
class UdpListener {
 public:
  // The address starts out zeroed, so bind() gets port 0 and the kernel picks a free port, which
  // getsockname() then reads back. Tests running side by side thus do not compete for a fixed
  // number.
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  // The next datagram, or none after `wait_ms`.
  std::optional<std::string> receive(int wait_ms = 10000) const {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // A timeout gives 0 and an error -1; both count as no datagram. The socket queues what arrives
    // earlier, so a test may send first and receive afterwards.
    if (::poll(&entry, 1, wait_ms) != 1) return std::nullopt;
    // A longer datagram would be cut to this size; the packets in these tests have 11 bytes.
    char buffer[2048];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  kelm::system::UniqueFd fd_;
  int port_ = 0;
};

TEST_F(DepotFilesTest, BroadcastSendsOneDatagramPerPort) {
  UdpListener a;
  UdpListener b;
  // The leading 0xff bytes are not valid UTF-8, which shows that the payload travels as raw bytes
  // once decoded.
  const std::string packet = std::string(6, '\xff') + "magic";
  const std::string encoded = kelm::utils::base64_encode(packet);
  // The first port is listed twice and must get two datagrams, as duplicates are not merged.
  EXPECT_TRUE(backend_.call("network_sendBroadcast", {"127.0.0.1", List{a.port(), b.port(), a.port()}, encoded})
                  .is_null());
  EXPECT_EQ(a.receive(), packet);
  EXPECT_EQ(b.receive(), packet);
  EXPECT_EQ(a.receive(), packet);
  // Base64 as bytes is accepted too; an empty port list sends nothing.
  (void)backend_.call("network_sendBroadcast", {"127.0.0.1", List{b.port()}, Value(kelm::types::Bytes(encoded))});
  EXPECT_EQ(b.receive(), packet);
  (void)backend_.call("network_sendBroadcast", {"127.0.0.1", List{}, encoded});
  // A short wait, because nothing is expected and the full default would be spent each time.
  EXPECT_EQ(b.receive(200), std::nullopt);
  // Bad input ends the call.
  EXPECT_THAT(failure_of([&] { backend_.call("network_sendBroadcast", {"127.0.0.1", List{a.port()}, "%%%"}); }),
              ::testing::HasSubstr("base64"));
  // A valid IPv6 address, but the sender parses IPv4 only.
  EXPECT_THAT(failure_of([&] { backend_.call("network_sendBroadcast", {"::1", List{a.port()}, encoded}); }),
              ::testing::HasSubstr("IPv4"));
  // Both failing calls named this listener's port, so silence shows that they stopped before
  // sending.
  EXPECT_EQ(a.receive(200), std::nullopt);
}

TEST(DepotPathRule, WithinComparesWholeComponents) {
  EXPECT_TRUE(path_within("/var/lib/kelm/depot", "/var/lib/kelm/depot"));
  EXPECT_TRUE(path_within("/var/lib/kelm/depot/a/b", "/var/lib/kelm/depot"));
  // Shares its leading text with the root but not the whole component, which a plain prefix
  // comparison would accept.
  EXPECT_FALSE(path_within("/var/lib/kelm/depot2/a", "/var/lib/kelm/depot"));
  // The parent of a root is not within it: the path ends while the root still has "depot" left.
  EXPECT_FALSE(path_within("/var/lib/kelm", "/var/lib/kelm/depot"));
}

}  // namespace
}  // namespace vozarerid::backend::depot
