/*
 * Runs the Linux layer's mounting and unmounting against stub programs and a made-up mount table,
 * so nothing is really mounted. The stubs write their arguments, the files these name and some of
 * their input to a call log, which the tests compare line by line. Since the temporary files are
 * gone once a call returns, the log is the only place where their contents and modes can be
 * checked. The tests also look for leftover files and for passwords in captured log records.
 */
#include "legacy/system/linux/mounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/system/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using types::Map;

// Records its arguments, the files they name (mode and lines) and, for davfs2 mounts and
// password obscuring, its input; temporary paths show as "TMP". It prints "<name>.<first
// argument>.out" or else "<name>.out"; a "<name>.fail-once" file makes the next run fail as an
// unsupported CIFS dialect does.
const char* const kRecordingStub = R"sh(#!/bin/sh
d="$(dirname "$0")"; n="$(basename "$0")"
tmp() { sed "s#$TMPDIR/kelm-mount-[A-Za-z0-9]*#TMP#g"; }
{ printf '%s' "$n"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } | tmp >> "$d/calls.log"
for a in "$@"; do
  for f in $(printf '%s\n' "$a" | tr ',' '\n' | sed -n 's/^[a-z_]*=//p') "$a"; do
    [ -f "$f" ] && { stat -c '  file %a' "$f"; sed 's/^/  | /' "$f"; } | tmp >> "$d/calls.log"
  done
done
case " $* " in *" davfs "*|*" obscure "*) sed 's/^/  < /' >> "$d/calls.log";; esac
if [ -f "$d/$n.fail-once" ]; then rm "$d/$n.fail-once"; echo "mount error(95): Operation not supported" >&2; exit 32; fi
if [ -f "$d/$n.$1.out" ]; then cat "$d/$n.$1.out"; elif [ -f "$d/$n.out" ]; then cat "$d/$n.out"; fi
[ -f "$d/$n.exit" ] && exit "$(cat "$d/$n.exit")"
exit 0
)sh";

// Members are built in the order of declaration, and the order matters: `tmp_` must exist before
// `tmpdir_` reads its path, and `target_` before `point_`.
class MountTest : public ::testing::Test {
 protected:
  MountTest() {
    for (const char* program : {"mount", "kelm-rclone"}) {
      // Replaces the plain stubs of these two programs; `umount` keeps the one from `StubSystem`.
      kelm::testing::write_file(stubs_.stub_path(program), kRecordingStub, 0755);
    }
    // `point_` is absent from this table, so by default `mount` does not unmount first.
    stubs_.system_file("/proc/mounts", "proc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n");
  }
  // The temporary files of the calls, all removed when a call returns.
  bool scratch_empty() const {
    // Reports each leftover by its path, so that a failure shows which file stayed behind.
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) ADD_FAILURE() << entry.path();
    return std::filesystem::is_empty(tmp_.path());
  }

  kelm::testing::StubSystem stubs_{{"mount", "umount", "kelm-rclone"}, {"umount"}};
  kelm::testing::TempDir target_;
  kelm::testing::TempDir tmp_;
  // The temporary directory is taken from TMPDIR, so scratch files land in `tmp_`, where they can
  // be counted and the stub can recognise their names.
  kelm::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::string point_ = target_.path() + "/mnt";
  System layer_ = select_system("linux");
};

TEST_F(MountTest, LocalSources) {
  // One option of each kind: an empty value and false give the bare name, 1000 gives "uid=1000".
  layer_.mount("/dev/sdb1", point_, Map{{"ro", ""}, {"uid", 1000}, {"noatime", false}});
  // The upper-case prefix shows that case is ignored. The made-up table still lacks `point_`, so
  // no umount comes between the two calls.
  layer_.mount("FILE:///srv/x", point_);
  EXPECT_TRUE(std::filesystem::is_directory(point_));
  EXPECT_THAT(stubs_.calls(), ElementsAre("mount [-o] [ro,uid=1000,noatime] [/dev/sdb1] [" + point_ + "]",
                                          "mount [/srv/x] [" + point_ + "]"));
  try {
    // Fails before any program is started.
    layer_.mount("nfs://server/share", point_);
    FAIL() << "mounted";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot mount unknown fs type 'nfs://server/share'");
  }
}

TEST_F(MountTest, AMountPointInUseIsUnmountedFirst) {
  // With `point_` in the table, the umount call must come before the mount call.
  stubs_.system_file("/proc/mounts", "/dev/sdc1 " + point_ + " ext4 rw 0 0\n");
  layer_.mount("/dev/sdb1", point_);
  EXPECT_THAT(stubs_.calls(), ElementsAre("umount [" + point_ + "]", "mount [/dev/sdb1] [" + point_ + "]"));
}

TEST_F(MountTest, CifsWithDomainAndCredentialsFile) {
  kelm::testing::LogCapture log;
  // The literal holds two backslashes, which must count as one separator. The folders below the
  // share do not reach the device name.
  layer_.mount("smb://server/share/dir/sub", point_,
               Map{{"username", "DOM\\\\user"}, {"password", "s3cret-pässword"}, {"iocharset", "utf8"}});
  // `domain` and `credentials` follow `iocharset` because they are added later. The byte e4 is the
  // "ä" in ISO-8859-15.
  EXPECT_THAT(stubs_.calls(),
              ElementsAre("mount [-t] [cifs] [-o] [iocharset=utf8,domain=DOM,credentials=TMP] [//server/share] [" +
                              point_ + "]",
                          "  file 600", "  | username=user", "  | password=s3cret-p\xe4ssword"));
  EXPECT_TRUE(scratch_empty());
  // The part before the "ä" is searched for, as it reads the same in either encoding.
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("s3cret"), std::string::npos);

  // A guest without domain, and the one repeat with the older dialect.
  stubs_.clear_calls();
  // The first run deletes this file and exits with error(95), so the second run succeeds.
  kelm::testing::write_file(stubs_.stub_path("mount") + ".fail-once", "");
  layer_.mount("CIFS://server/share", point_);
  // The credentials show up under both runs, which proves that the file outlives the first
  // failure.
  EXPECT_THAT(stubs_.calls(),
              ElementsAre("mount [-t] [cifs] [-o] [credentials=TMP] [//server/share] [" + point_ + "]", "  file 600",
                          "  | username=guest", "  | password=",
                          "mount [-t] [cifs] [-o] [credentials=TMP,vers=2.0] [//server/share] [" + point_ + "]",
                          "  file 600", "  | username=guest", "  | password="));
  bool warned = false;
  for (const auto& record : log.at_least(logging::WARNING)) {
    warned = warned || record.message.find("retrying with option vers=2.0") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  // A caller that asked for that dialect gets no repeat.
  kelm::testing::write_file(stubs_.stub_path("mount") + ".fail-once", "");
  // The option list holds "vers=2.0" from the start, so the first failure is final and its text
  // must reach the caller.
  try {
    layer_.mount("smb://server/share", point_, Map{{"vers", "2.0"}});
    FAIL() << "mounted";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to mount '//server/share': "));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("error(95)"));
  }
  EXPECT_TRUE(scratch_empty());
  // A server without a share does not match the address pattern.
  EXPECT_THROW(layer_.mount("smb://server", point_), exceptions::ValueError);
}

TEST_F(MountTest, WebdavThroughDavfs2VerifiesByDefault) {
  // Without this program the lookup fails and the davfs2 branch is taken.
  stubs_.remove("kelm-rclone");
  kelm::testing::write_file(target_ / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  layer_.mount("webdavs://depot.example.org/repository", point_,
               Map{{"username", "depot"}, {"password", "pw"}, {"ca_cert_file", target_ / "ca.pem"}});
  // The certificate line shows TMP and not the caller's path, because a copy is used. The final
  // "n" refuses a certificate that cannot be verified.
  EXPECT_THAT(stubs_.calls(),
              ElementsAre("mount [-t] [davfs] [-o] [conf=TMP] [https://depot.example.org/repository] [" + point_ + "]",
                          "  file 644", "  | n_cookies 1", "  | cache_size 0", "  | table_size 16384",
                          "  | use_locks 0", "  | trust_ca_cert TMP", "  < depot", "  < pw", "  < n"));
  EXPECT_TRUE(scratch_empty());

  // Only an explicit false accepts a certificate davfs2 cannot verify.
  stubs_.clear_calls();
  // No credentials are given, so the first two answers are empty lines, and the third turns to
  // "y".
  layer_.mount("http://depot/repository", point_, Map{{"verify_server_cert", false}});
  EXPECT_THAT(stubs_.calls(), ElementsAre("mount [-t] [davfs] [-o] [conf=TMP] [http://depot/repository] [" + point_ + "]",
                                          "  file 644", "  | n_cookies 1", "  | cache_size 0", "  | table_size 16384",
                                          "  | use_locks 0", "  < ", "  < ", "  < y"));
  try {
    // The missing file is noticed before `mount` is started.
    layer_.mount("webdav://depot/x", point_, Map{{"ca_cert_file", "/no/such/ca.pem"}});
    FAIL() << "mounted";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "ca_cert_file /no/such/ca.pem not found");
  }
  EXPECT_TRUE(scratch_empty());
  // As with shares, an address without a path is refused.
  EXPECT_THROW(layer_.mount("https://depot", point_), exceptions::ValueError);
}

TEST_F(MountTest, WebdavThroughRclone) {
  kelm::testing::LogCapture log;
  // The stub prints this file when its first argument is "obscure"; the line end must not get into
  // the configuration.
  kelm::testing::write_file(stubs_.stub_path("kelm-rclone") + ".obscure.out", "0bscur3d-form\n");
  // "/ca.pem" need not exist: this branch hands the path on without opening the file.
  layer_.mount("webdav://depot/repository", point_, Map{{"username", "depot"}, {"password", "plain-pw"}, {"ca_cert_file", "/ca.pem"}});
  // The plain password appears only as input of the first call; the configuration holds the
  // obscured form.
  EXPECT_THAT(stubs_.calls(),
              ElementsAre("kelm-rclone [obscure] [-]", "  < plain-pw",
                          "kelm-rclone [mount] [--config] [TMP/rclone.conf] [--daemon] [--vfs-cache-mode] [writes] "
                          "[--use-cookies] [--ca-cert] [/ca.pem] [kelm_depot:] [" + point_ + "]",
                          "  file 644", "  | [kelm_depot]", "  | type = webdav", "  | url = http://depot/repository",
                          "  | vendor = other", "  | user = depot", "  | pass = 0bscur3d-form"));
  EXPECT_TRUE(scratch_empty());
  // Both forms must stay out of the log, as each is registered with the secret filter.
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find("plain-pw"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("0bscur3d"), std::string::npos) << record.message;
  }
}

TEST_F(MountTest, UmountWithRetries) {
  // A path that is not in the table is no error and starts no program.
  layer_.umount("/mnt/none");
  EXPECT_TRUE(stubs_.calls().empty());
  layer_.umount("/boot");
  EXPECT_THAT(stubs_.calls(), ElementsAre("umount [/boot]"));
  stubs_.clear_calls();
  stubs_.exit_code("umount", 1);
  try {
    // Here the device names the mount instead of the mount point. With a limit of 2 and a program
    // that keeps failing, exactly two calls are expected.
    layer_.umount("/dev/sda1", 2);
    FAIL() << "unmounted";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to umount '/dev/sda1': "));
  }
  EXPECT_THAT(stubs_.calls(), ElementsAre("umount [/dev/sda1]", "umount [/dev/sda1]"));
  // Mount points with blanks stand escaped in the table.
  stubs_.system_file("/proc/mounts", "/dev/sdd1 /media/my\\040disk vfat rw 0 0\n");
  // The argument is matched in the table's own spelling: the literal is a backslash followed by
  // 040, not a blank.
  EXPECT_TRUE(layer_.is_mounted("/media/my\\040disk"));
  EXPECT_FALSE(layer_.is_mounted("/media/my disk"));
  // The bare POSIX layer mounts nothing.
  const System posix_layer("posix", posix_operations(), posix_hooks());
  EXPECT_THROW(posix_layer.mount("/dev/sdb1", point_), NotImplementedError);
}

}  // namespace
}  // namespace kelm::legacy::system
