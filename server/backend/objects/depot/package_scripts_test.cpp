/*
 * Tests the script rewriting as a pure function and the runner against real child processes. The
 * fixture holds a temporary directory and a package with a known product; run() writes a script
 * body to KELM/preinst and executes it, and failure() turns the thrown error into text that can be
 * compared. Several tests read the file or its mode afterwards, because the runner changes the
 * script in place. The tests need a POSIX system with /bin/sh.
 */
#include "server/backend/objects/depot/package_scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/objects/object_registry.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::backend::depot {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::write_file;

TEST(PackageScriptRewrite, PythonBecomesKelmPythonAndLineEndsLf) {
  struct Case {
    std::string script;
    std::string expected;
    bool crlf;
  };
  // Each row gives the input, the expected text and the expected had_crlf. In the fourth row
  // "mypython" fails on the character before the name, and "python3x" on the 'x' after the
  // optional '3'.
  const std::vector<Case> cases = {
      {"#!/usr/bin/python3 -u\nprint(1)\n", "#!/usr/bin/kelm-python -u\nprint(1)\n", false},
      {"#!/usr/bin/env python\nx\n", "#!/usr/bin/env kelm-python\nx\n", false},
      {"#!/usr/bin/python3\r\nimport os\r\n", "#!/usr/bin/kelm-python\nimport os\n", true},
      // Not after white space or "/", or not followed by white space: unchanged.
      {"#!/bin/sh\nmypython x\npython3x\n", "#!/bin/sh\nmypython x\npython3x\n", false},
      {"#!/bin/sh\n/usr/bin/python3 a.py\n", "#!/bin/sh\n/usr/bin/kelm-python a.py\n", false},
      // Without an interpreter line nothing changes, CR LF included.
      {"python3 x\r\n", "python3 x\r\n", false},
  };
  for (const Case& c : cases) {
    bool crlf = false;
    EXPECT_EQ(rewrite_package_script(c.script, &crlf), c.expected) << c.script;
    EXPECT_EQ(crlf, c.crlf) << c.script;
  }
}

class PackageScriptTest : public ::testing::Test {
 protected:
  // The runner reads the product's id, type and both versions for the environment, so the product
  // must be set before any script runs.
  void SetUp() override {
    package_.product = std::make_shared<kelm::objects::BaseObject>(kelm::objects::make_object(
        "LocalbootProduct", {{"id", "prod"}, {"productVersion", "1.0"}, {"packageVersion", "2"}}));
  }
  std::vector<std::string> run(const std::string& body, const kelm::system::Environment& env = {},
                               std::chrono::seconds timeout = std::chrono::seconds(600)) {
    write_file(dir_ / "KELM/preinst", body);
    return run_package_script(package_, dir_ / "KELM/preinst", dir_ / "client", env, timeout);
  }
  // Returns a marker text when nothing is thrown, so a script that wrongly succeeds shows up as a
  // readable mismatch in the caller's expectation.
  std::string failure(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(600)) {
    try {
      (void)run(body, {}, timeout);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "<no error>";
  }

  kelm::testing::TempDir dir_;
  kelm::package::KelmPackage package_;
};

TEST_F(PackageScriptTest, EnvironmentIsTheProductsFactsAndTheCallersOnly) {
  // PRODUCT_VERSION is passed as "9" although the product has "1.0", which proves that the
  // caller's entries override the product's facts.
  const auto lines = run("#!/bin/sh\nenv | LC_ALL=C sort\n", {{"DEPOT_ID", "d.test"}, {"PRODUCT_VERSION", "9"}});
  const std::vector<std::string> expected = {"CLIENT_DATA_DIR=" + (dir_ / "client").string(), "DEPOT_ID=d.test",
                                            "PACKAGE_VERSION=2", "PRODUCT_ID=prod", "PRODUCT_TYPE=LocalbootProduct",
                                            "PRODUCT_VERSION=9"};
  // A superset, because the shell may add variables of its own, such as PWD, and the runner also
  // sets KELM_SERVER_VERSION.
  EXPECT_THAT(lines, ::testing::IsSupersetOf(expected));
  for (const std::string& line : lines) {
    // HOME stands for the environment of the test process: its absence shows that the parent's
    // variables are not inherited.
    EXPECT_FALSE(line.starts_with("HOME=") || line.starts_with("VOZARERID_")) << line;
  }
  EXPECT_EQ(fs::status(dir_ / "KELM/preinst").permissions(), fs::perms::owner_all);
}

TEST_F(PackageScriptTest, ScriptsWithoutInterpreterLineRunUnderSh) {
  // The shell takes the '\r' as part of the word and echoes it; it is missing from the result
  // because the runner strips it when splitting the output, not because the file was converted.
  EXPECT_EQ(run("echo one\r\necho two\n"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read_file(dir_ / "KELM/preinst"), "echo one\r\necho two\n");
}

TEST_F(PackageScriptTest, CrLfScriptsRunWithLf) {
  // With the '\r' left in place the kernel would look for an interpreter named "/bin/sh\r", so the
  // output proves that the conversion happened before the start.
  EXPECT_EQ(run("#!/bin/sh\r\necho ok\r\n"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(read_file(dir_ / "KELM/preinst"), "#!/bin/sh\necho ok\n");
}

TEST_F(PackageScriptTest, FailuresCarryTheOutput) {
  // The error text carries stdout and stderr in the order written, with the final line break kept,
  // since the raw text is used rather than the split lines.
  EXPECT_EQ(failure("#!/bin/sh\necho to-out\necho bad thing >&2\nexit 1\n"),
            "Failed to execute package script 'preinst' of package 'prod': Command '" +
                (dir_ / "KELM/preinst").string() + "' returned non-zero exit status 1. - to-out\nbad thing\n");
  EXPECT_THAT(failure("#!/bin/sh\nsleep 30\n", std::chrono::seconds(1)), ::testing::HasSubstr("timed out after 1 seconds"));
  // The shell's printf turns the octal escape into the byte 0xFF, which can never occur in UTF-8.
  // The script itself exits with 0, so the encoding alone causes the failure.
  EXPECT_THAT(failure("#!/bin/sh\nprintf '\\377'\n"), ::testing::HasSubstr("not valid UTF-8"));
  // The interpreter of a rewritten python script does not exist here.
  EXPECT_THAT(failure("#!/usr/bin/python3 -u\nprint(1)\n"),
              ::testing::StartsWith("Failed to execute package script 'preinst' of package 'prod': "));
  // The rewritten text stays on disk even though the start failed, because it is stored before the
  // process is created.
  EXPECT_EQ(read_file(dir_ / "KELM/preinst"), "#!/usr/bin/kelm-python -u\nprint(1)\n");
}

TEST_F(PackageScriptTest, MissingScriptIsNoFailure) {
  // Each test gets a fresh fixture and nothing here writes KELM/postinst, so the call returns no
  // lines instead of throwing.
  EXPECT_TRUE(run_package_script(package_, dir_ / "KELM/postinst", dir_ / "client", {}).empty());
}

}  // namespace
}  // namespace vozarerid::backend::depot
