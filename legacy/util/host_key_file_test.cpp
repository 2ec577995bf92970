/*
 * Checks reading, lookup, editing and writing of host key files in a temporary directory. Reading
 * is judged by the resulting map and the captured error log, writing by the exact file text and by
 * parsing it back. The last two cases pin down that repeated parsing accumulates and that an
 * object which has not read its file writes none of its entries.
 */
#include "legacy/util/host_key_file.hpp"

#include <gtest/gtest.h>

#include "common/logging/levels.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::raised_text;
using HostKeys = HostKeyFile::HostKeys;

// As text the three keys sort A, B, C, which the ordering checks rely on.
constexpr const char* kKeyA = "0123456789abcdef0123456789abcdef";
constexpr const char* kKeyB = "11111111111111111111111111111111";
constexpr const char* kKeyC = "ffffffffffffffffffffffffffffffff";

TEST(HostKeyFile, ReadsEntriesAndSkipsBadLines) {
  TempDir dir;
  const std::string path = dir / "pckeys";
  // The lines cover, in turn, a comment, mixed-case digits, a key of 31 digits, one of 33, a host
  // without a domain, a trailing comment, a repeated host and a blank line.
  write_file(path,
             "; comment\n"
             "client1.example.org : 0123456789abcdef0123456789ABCDEF\n"
             "short.example.org:0123456789abcdef0123456789abcde\n"
             "long.example.org:0123456789abcdef0123456789abcdef0\n"
             "nodomain:11111111111111111111111111111111\n"
             "  dup.example.org:11111111111111111111111111111111   # note\n"
             "dup.example.org:ffffffffffffffffffffffffffffffff\n"
             "\n");
  // Must exist before the first lookup, because that call parses the file and logs the errors.
  kelm::testing::LogCapture log;
  HostKeyFile file(path);
  EXPECT_EQ(file.getKelmHostKey("CLIENT1.example.org"), kKeyA);
  // Of six entry lines three are refused and the two for dup.example.org become one with the later
  // key, which leaves two hosts.
  EXPECT_EQ(file.hostKeys(), (HostKeys{{"client1.example.org", kKeyA}, {"dup.example.org", kKeyC}}));
  EXPECT_TRUE(log.contains(logging::ERROR, "Found bad formatted line 'short.example.org:0123456789abcdef0123456789abcde' "
                                           "in pckey file '" + path + "'"));
  EXPECT_TRUE(log.contains(logging::ERROR, "Found bad formatted line 'long.example.org:0123456789abcdef0123456789abcdef0' "
                                           "in pckey file '" + path + "'"));
  // The key is well formed here, so the host conversion fails and its reason is added to the
  // message.
  EXPECT_TRUE(log.contains(logging::ERROR, "Found bad formatted line 'nodomain:11111111111111111111111111111111' in "
                                           "pckey file '" + path + "': Bad fqdn: 'nodomain'"));
  EXPECT_TRUE(log.contains(logging::ERROR, "Found duplicate host 'dup.example.org' in pckey file '" + path + "'"));
  EXPECT_FALSE(file.getKelmHostKey("other.example.org"));
  EXPECT_EQ(raised_text([&] { file.getKelmHostKey("bad host"); }), "Bad fqdn: 'bad host'");
}

TEST(HostKeyFile, WritesEntriesOrderedByKey) {
  TempDir dir;
  const std::string path = dir / "pckeys";
  write_file(path, "# old comment\nb.example.org:" + std::string(kKeyC) + "\na.example.org:" + kKeyA + "\n");
  HostKeyFile file(path);
  // The first edit parses the file, so both entries on disk are in the map before this one joins
  // them.
  file.setKelmHostKey("New.Example.org", kKeyB);
  // Shares its key with a.example.org and must come after it, since equal keys keep map order.
  file.setKelmHostKey("c.example.org", kKeyA);
  file.generate();
  EXPECT_EQ(read_file(path), "a.example.org:" + std::string(kKeyA) + "\nc.example.org:" + kKeyA +
                                 "\nnew.example.org:" + kKeyB + "\nb.example.org:" + kKeyC + "\n");
  file.deleteKelmHostKey("a.example.org");
  file.deleteKelmHostKey("gone.example.org");
  // The refused key must leave no entry behind; the reread below would show one.
  EXPECT_EQ(raised_text([&] { file.setKelmHostKey("d.example.org", "xyz"); }), "Bad KELM host key");
  file.generate();
  HostKeyFile reread(path);
  EXPECT_EQ(reread.parse(), (HostKeys{{"c.example.org", kKeyA}, {"new.example.org", kKeyB}, {"b.example.org", kKeyC}}));
}

TEST(HostKeyFile, ParseAddsToTheMap) {
  TempDir dir;
  HostKeyFile file(dir / "pckeys");
  file.parse({"a.example.org:" + std::string(kKeyA)});
  // Returns the whole map, not just the new line: one entry from each call makes two.
  EXPECT_EQ(file.parse({"b.example.org:" + std::string(kKeyB)}).size(), 2u);
}

TEST(HostKeyFile, GenerateOfANewObjectWritesAnEmptyFile) {
  TempDir dir;
  write_file(dir / "pckeys", "a.example.org:" + std::string(kKeyA) + "\n");
  HostKeyFile file(dir / "pckeys");
  file.generate();
  EXPECT_EQ(read_file(dir / "pckeys"), "");
}

}  // namespace
}  // namespace kelm::legacy::util
