#include "legacy/system/macos/macos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/services.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using types::Map;

// The mounters' stand-ins: they record their arguments, prompt as the real ones do ("Username: "
// for WebDAV, then "Password: " with echo off unless "<name>.no-password" exists), record what they
// were told, print a line and exit with the code of "<name>.exit".
const char* const kPromptingMounter = R"sh(#!/bin/sh
d="$(dirname "$(readlink -f "$0")")"; n="$(basename "$0")"
{ printf '%s' "$n"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$d/calls.log"
if [ "$n" = mount_webdav ]; then
  printf 'Username: '; read -r user; printf '  user [%s]\n' "$user" >> "$d/calls.log"
fi
if [ ! -f "$d/$n.no-password" ]; then
  stty -echo; printf 'Password for server: '; read -r pass; stty echo
  printf '  password [%s]\n' "$pass" >> "$d/calls.log"
fi
echo "mount done"
[ -f "$d/$n.exit" ] && exit "$(cat "$d/$n.exit")"
exit 0
)sh";

class MacosLayerTest : public ::testing::Test {
 protected:
  MacosLayerTest() {
    for (const char* program : {"mount_smbfs", "mount_webdav"}) {
      // One script serves both names, since it takes its name from $0; the mode makes it
      // executable.
      kelm::testing::write_file(stubs_.stub_path(program), kPromptingMounter, 0755);
    }
    listing({});
  }
  void listing(const std::vector<std::string>& mounted) {
    // The root line is in each listing, so "/" counts as mounted in these tests.
    std::string text = "/dev/disk1s1 on / (apfs, local, journaled)\n";
    for (const auto& point : mounted) text += "//guest@server/share on " + point + " (smbfs, nodev, nosuid)\n";
    stubs_.output("mount", text);
  }

  kelm::testing::StubSystem stubs_{{"mount", "umount"}, {"mount", "umount"}};
  kelm::testing::TempDir target_;
  // Not created here: the layer's mount has to make it. It is built from target_, which must stay
  // declared before it.
  std::string point_ = target_.path() + "/Mnt";
  System layer_ = select_system("darwin");
};

TEST_F(MacosLayerTest, MountsThroughThePromptingMounters) {
  struct Case {
    const char* dev;
    Map options;
    std::vector<std::string> calls;
  };
  // The leading `mount` is the test whether the mount point is in use. The second user name holds
  // three backslashes, which end as one semicolon. With WebDAV the name is typed at the prompt and
  // the scheme becomes http or https. A missing password is still answered, with an empty line,
  // hence "password []".
  const Case cases[] = {
      {"smb://server/share/dir/sub", {},
       {"mount", "mount_smbfs [//guest@server/share/dir/sub] [" + point_ + "]", "  password []"}},
      {"CIFS://server/share", Map{{"username", "DOM\\\\\\user"}, {"password", "s3cret p\xc3\xa4ss"}},
       {"mount", "mount_smbfs [//DOM;user@server/share] [" + point_ + "]", "  password [s3cret p\xc3\xa4ss]"}},
      {"webdavs://depot.example.org/repository/x", Map{{"username", "kelm"}, {"password", "dav-secret-7731"}},
       {"mount", "mount_webdav [-i] [https://depot.example.org/repository/x] [" + point_ + "]", "  user [kelm]",
        "  password [dav-secret-7731]"}},
      {"webdav://depot:4447/dav", Map{{"username", "kelm"}},
       {"mount", "mount_webdav [-i] [http://depot:4447/dav] [" + point_ + "]", "  user [kelm]", "  password []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    // The log of calls adds up over the cases, so it is emptied to compare each case alone.
    stubs_.clear_calls();
    kelm::testing::LogCapture log;
    layer_.mount(c.dev, point_, c.options);
    EXPECT_EQ(stubs_.calls(), c.calls);
    EXPECT_TRUE(std::filesystem::is_directory(point_));
    // Searches for a part of each given password, so one that is only half masked is noticed too.
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("dav-secret"), std::string::npos) << record.message;
    }
  }
}

TEST_F(MacosLayerTest, AMounterThatAsksNoPassword) {
  // With this file present the script skips the password prompt, so the output ends first and the
  // password is not typed.
  kelm::testing::write_file(stubs_.stub_path("mount_smbfs") + ".no-password", "");
  layer_.mount("smb://server/share", point_, Map{{"password", "unused"}});
  EXPECT_THAT(stubs_.calls(), ElementsAre("mount", "mount_smbfs [//guest@server/share] [" + point_ + "]"));
}

TEST_F(MacosLayerTest, AMountPointInUseIsUnmountedFirst) {
  listing({point_});
  std::filesystem::create_directories(point_);
  layer_.mount("smb://server/share", point_);
  // The first `mount` is the layer's own test, the second comes from within its call of umount.
  EXPECT_THAT(stubs_.calls(), ElementsAre("mount", "mount", "umount [" + point_ + "]",
                                          "mount_smbfs [//guest@server/share] [" + point_ + "]", "  password []"));
}

TEST_F(MacosLayerTest, Failures) {
  // The first has no known prefix; the others pass that test but lack a share that begins with
  // something other than a slash.
  const std::pair<const char*, const char*> refused[] = {
      {"nfs://server/export", "Cannot mount unknown fs type 'nfs://server/export'"},
      {"smb://server/", "Bad smb uri 'smb://server/'"},
      {"https://server//x", "Bad https uri 'https://server//x'"},
  };
  for (const auto& [dev, message] : refused) {
    try {
      layer_.mount(dev, point_);
      ADD_FAILURE() << dev;
    } catch (const exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  // The script prints its line and then leaves with 68, so the message must carry the code and the
  // output after the command.
  stubs_.exit_code("mount_smbfs", 68);
  kelm::testing::LogCapture log;
  try {
    layer_.mount("smb://server/share", point_, Map{{"password", "typed-secret"}});
    ADD_FAILURE() << "mounted";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to mount 'smb://server/share': Command \"mount_smbfs "
                                                    "'//guest@server/share' '" +
                                                    point_ + "'\" failed with exit code 68: "));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("mount done"));
    EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("typed-secret")));
  }
  bool logged = false;
  for (const auto& record : log.at_least(logging::ERROR)) {
    logged = logged || record.message.rfind("Failed to mount 'smb://server/share': Command \"mount_smbfs", 0) == 0;
    EXPECT_EQ(record.message.find("typed-secret"), std::string::npos);
  }
  EXPECT_TRUE(logged);
  // A WebDAV mounter that never asks for the user name.
  kelm::testing::write_program(stubs_.stub_path("mount_webdav"), "echo no prompt here; exit 0");
  // The program exits with 0, but output that ends before the user name prompt is already a
  // failure.
  EXPECT_THROW(layer_.mount("webdav://server/dav", point_), kelm::system::SystemError);
}

TEST_F(MacosLayerTest, MountTest) {
  listing({"/Volumes/Share"});
  // Both columns count: "//GUEST@server/share" matches as the device, the other names as mount
  // points.
  for (const char* name : {"/Volumes/Share", "/volumes/share", "//GUEST@server/share", "/"}) {
    EXPECT_TRUE(layer_.is_mounted(name)) << name;
  }
  // Parts of a listed name are not enough: "/dev/disk1" is only the start of "/dev/disk1s1".
  for (const char* name : {"/Volumes", "/dev/disk1", "server"}) EXPECT_FALSE(layer_.is_mounted(name)) << name;
}

TEST_F(MacosLayerTest, SessionsAndFirmwareFacts) {
  EXPECT_THAT(layer_.getActiveSessionIds(), ElementsAre("1"));
  // The single-session helpers and the session information are expected to agree with the one id
  // in the list.
  EXPECT_EQ(getActiveSessionId(layer_), "1");
  EXPECT_EQ(getActiveConsoleSessionId(layer_), "1");
  EXPECT_THAT(getActiveSessionInformation(layer_), ElementsAre(Map{{"SessionId", "1"}}));
  EXPECT_TRUE(layer_.inUEFIMode());
  EXPECT_FALSE(layer_.getUEFISecureBootEnabled());
  EXPECT_TRUE(layer_.getUEFISecureBootCertificates().empty());
  EXPECT_EQ(layer_.name(), "darwin");
}

}  // namespace
}  // namespace kelm::legacy::system
