/*
 * Checks that control text reads back as the pairs it was written from, and that entries or lines
 * which do not fit the layout are refused. One test gathers the facts from a posix system layer,
 * with the host name fixed through the environment. The others work on literal lists and texts.
 */
#include "legacy/tools/backup_control.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "legacy/system/posix/posix.hpp"

namespace kelm::legacy::tools {
namespace {

TEST(BackupControlTest, SystemFactsOfTheRunningSystemInArchiveOrder) {
  // Fixes the host name for this scope, so the fqdn fact can be compared with a known value on
  // whatever machine runs the test.
  const kelm::testing::ScopedEnv host_id("KELM_HOST_ID", "server.example.org");
  const system::System layer("posix", system::posix_operations(), system::posix_hooks());
  const SystemFacts facts = getSysInfo(layer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : facts) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "fqdn", "domainname", "distribution", "sysVersion",
                                            "distributionId", "kelmVersion"}));
  EXPECT_EQ(facts[1].second, "server.example.org");
  EXPECT_EQ(facts.back().second, "4.3.11.0");
  // The version numbers depend on the machine, so only the enclosing parentheses are checked.
  EXPECT_TRUE(facts[4].second.starts_with("(") && facts[4].second.ends_with(")")) << facts[4].second;
  EXPECT_EQ(read_system_facts(write_system_facts(facts)), facts);
}

TEST(BackupControlTest, ControlMembersAreReadBackWhole) {
  const SystemFacts facts = {{"hostname", "server"}, {"sysVersion", "(12,)"}, {"note", "a: b: c"}, {"empty", ""}};
  const std::string facts_text = write_system_facts(facts);
  EXPECT_EQ(facts_text, "hostname: server\nsysVersion: (12,)\nnote: a: b: c\nempty: \n");
  EXPECT_EQ(read_system_facts(facts_text), facts);
  // Blanks around key and value, the carriage return and the empty second line all vanish in
  // reading.
  EXPECT_EQ(read_system_facts("  key :  value  \r\n\n"), (SystemFacts{{"key", "value"}}));

  // The first member name holds a blank; it survives because only the first blank of a line
  // separates digest from name.
  const ChecksumList checksums = {{"CONTENT/CONF/a b.conf", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                                  {"CONTENT/BACKENDS/FILE/file/x", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"}};
  const std::string checksums_text = write_checksums(checksums);
  EXPECT_EQ(checksums_text,
            "da39a3ee5e6b4b0d3255bfef95601890afd80709 CONTENT/CONF/a b.conf\n"
            "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12 CONTENT/BACKENDS/FILE/file/x\n");
  EXPECT_EQ(read_checksums(checksums_text), checksums);
}

TEST(BackupControlTest, MalformedLinesAndNamesAreRefused) {
  EXPECT_THROW(read_system_facts("no colon\n"), exceptions::KelmBackupFileError);
  EXPECT_THROW(read_checksums("da39a3ee5e6b4b0d3255bfef95601890afd80709\n"), exceptions::KelmBackupFileError);
  // Trailing blanks do not count as a separator, so this fails like the line above.
  EXPECT_THROW(read_checksums("da39a3ee5e6b4b0d3255bfef95601890afd80709   \n"), exceptions::KelmBackupFileError);
  EXPECT_THROW(write_checksums({{"CONTENT/a\nforged", "00"}}), exceptions::KelmBackupFileError);
  EXPECT_THROW(write_system_facts({{"key", "two\nlines"}}), exceptions::KelmBackupFileError);
  EXPECT_THROW(write_system_facts({{"a:b", "c"}}), exceptions::KelmBackupFileError);
}

}  // namespace
}  // namespace kelm::legacy::tools
