/*
 * Parses DHCP server configuration text into a tree of blocks, edits host entries in it and
 * compares the text written back with what is expected. Text goes through split_lines() and
 * parse() into the global block, whose asText() shows the result in memory, while generate() puts
 * it in the file. Cases that hand in their own lines use a path that is not there, and cases that
 * read or write a real file use a temporary directory. Files that are written or expected also go
 * to expect_dhcpd_accepts(), so the server's own parser judges them besides the text comparison.
 */
#include "legacy/util/dhcpd_conf.hpp"

#include <gtest/gtest.h>

#include "common/logging/logger.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::LogCapture;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::outside_program;
using testing::raised_text;
using testing::testdata;
using types::List;
using types::Map;
using types::Value;

// The lines are handed to parse(), so the path is just a name and nothing is read from it or
// written to it.
std::string render(const std::string& text) {
  DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
  file.parse(split_lines(text));
  return file.getGlobalBlock()->asText();
}

// `dhcpd -t` checks the file's syntax without serving; it is the judge of every file written here.
// Without it nothing is checked, which is a failure, not a pass.
void expect_dhcpd_accepts(const std::string& path) {
  const auto dhcpd = outside_program("dhcpd");
  if (!dhcpd) {
    ADD_FAILURE() << "dhcpd is not installed (scripts/install-deps installs isc-dhcp-server): " << path
                  << " not checked";
    // ADD_FAILURE records the failure but does not leave the function, so the return keeps the
    // empty result from being dereferenced below.
    return;
  }
  // Any exit code is let through, so that a refusal reaches the expectation below, which prints
  // the file's text with both outputs of the server.
  const auto result = system::execute({*dhcpd, "-t", "-q", "-cf", path}, system::AllowedExitCodes::any());
  EXPECT_EQ(result.exit_code, 0) << read_file(path) << result.standard_error << result.standard_output;
}

TEST(DHCPDConf, ReadsStatementsBlocksAndComments) {
  DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
  file.parse({"use-host-decl-names On;\n", "option domain-name-servers 10.0.0.1,10.0.0.2;\n",
              "subnet 10.0.0.0 netmask 255.0.0.0 {\n", "  host a {\n", "    fixed-address 10.0.0.5; # remark\n",
              "    server-name \"a;b #c\";\n", "  }\n", "}\n"});
  DHCPDConf_Block& global = *file.getGlobalBlock();
  // "On" is read as a boolean whatever its capitals, while the comma-separated servers in the next
  // check become a list.
  EXPECT_EQ(global.getParameters_hash(), (Map{{"use-host-decl-names", true}}));
  EXPECT_EQ(global.getOptions_hash(), (Map{{"domain-name-servers", List{"10.0.0.1", "10.0.0.2"}}}));
  const auto subnets = global.getBlocks("subnet");
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0]->settings, (std::vector<std::string>{"subnet", "10.0.0.0", "netmask", "255.0.0.0"}));
  EXPECT_EQ(subnets[0]->startLine, 3);
  EXPECT_EQ(subnets[0]->endLine, 8);
  // The host sits inside the subnet, so it takes the second argument, a search through nested
  // blocks, to find it from the global block.
  const auto hosts = global.getBlocks("host", true);
  ASSERT_EQ(hosts.size(), 1u);
  // Inside quotes, ";" does not end the statement and "#" does not start a comment; the quotes
  // themselves are not part of the value.
  EXPECT_EQ(hosts[0]->getParameters_hash(), (Map{{"fixed-address", "10.0.0.5"}, {"server-name", "a;b #c"}}));
  // With "global" the hash also takes in what the enclosing blocks set, here use-host-decl-names
  // from the top level; without it the host's own parameters stand alone.
  EXPECT_EQ(hosts[0]->getParameters_hash("global"),
            (Map{{"fixed-address", "10.0.0.5"}, {"server-name", "a;b #c"}, {"use-host-decl-names", true}}));
  // A remark after a statement is a component of its own, following the parameter on the same
  // line, so it has index 1.
  EXPECT_EQ(hosts[0]->getComponents()[1]->displayText(), "<DHCPDConf_Comment(5, 5)>");
  // Indentation follows depth, one tab for each enclosing block: the subnet gives the first and
  // the host the second.
  EXPECT_EQ(hosts[0]->getComponents()[1]->getShifting(), "\t\t");
  // The parameter belongs to the host and not to the subnet itself, so the subnet refuses to
  // remove it; removal does not search nested blocks.
  EXPECT_EQ(raised_text([&] { subnets[0]->removeComponent(*hosts[0]->getComponents()[0]); }),
            "Backend missing data error: Component '<DHCPDConf_Parameter(5, 5)>' not found");
}

TEST(DHCPDConf, WritesStatementsByTheQuotingRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Line breaks between statements survive, with "\r\n" and lines of blanks reduced to "\n": "a
  // 1;", two blank lines and "b 2;" keep both blank lines. Two statements on one line stay on one
  // line, without the space between them. Blocks are laid out afresh, so "group { a 1; }" becomes
  // three lines, and a brace on its own line moves up to the header.
  const Case cases[] = {
      {"use-host-decl-names on;\n", "use-host-decl-names on;\n"},
      {"ddns-updates FALSE;\n", "ddns-updates off;\n"},
      // Values keep the file's quoting (only the keys that take texts get quotes): the server takes
      // host names only unquoted.
      {"filename pxelinux.0;\n", "filename \"pxelinux.0\";\n"},
      {"next-server boot.lan;\n", "next-server boot.lan;\n"},
      {"next-server 10.0.0.1;\n", "next-server 10.0.0.1;\n"},
      {"server-name \"boot\";\n", "server-name \"boot\";\n"},
      {"path-prefix a/b;\n", "path-prefix a/b;\n"},
      {"authoritative;\n", "authoritative ;\n"},
      {"option domain-name-servers 10.0.0.1 , 10.0.0.2;\n", "option domain-name-servers 10.0.0.1, 10.0.0.2;\n"},
      {"option domain-search \"a.org\", \"b.a.org\";\n", "option domain-search \"a.org\", \"b.a.org\";\n"},
      {"option root-path '10.0.0.1:/srv';\n", "option root-path \"10.0.0.1:/srv\";\n"},
      {"option pxe-file x/y.0, \"a,b\";\n", "option pxe-file x/y.0, \"a,b\";\n"},
      {"a 1; # one\n\n\n# two\n", "a 1; # one\n\n\n# two\n"},
      {"a 1;\r\n\r\n \t\r\nb 2;\r\n", "a 1;\n\n\nb 2;\n"},
      {"a \"x#y;z\"; b 2;\n", "a \"x#y;z\";b 2;\n"},
      {"group { a 1; }\n", "group {\n\ta 1;\n}\n"},
      {"subnet 10.0.0.0 netmask 255.0.0.0\n{\n  host a { b c; }\n}\n",
       "subnet 10.0.0.0 netmask 255.0.0.0 {\n\thost a {\n\t\tb c;\n\t}\n}\n"},
  };
  // The input is printed with a mismatch, since the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(render(c.in), c.out) << c.in;
}

TEST(DHCPDConf, RoundTripsFilesAsGoldenFiles) {
  const std::string canonical = read_file(testdata("dhcpd.conf"));
  // This file is already in the writer's own layout, so reading and writing must give it back byte
  // for byte.
  EXPECT_EQ(render(canonical), canonical);
  // Given lines may also be empty texts.
  DHCPDConfFile given(std::string("/nonexistent/dhcpd.conf"));
  // The empty text counts as a blank line, and the last statement gets the line break it lacked,
  // which gives "a 1;\n\nb 2;\n".
  given.parse({"a 1;\n", "", "b 2;"});
  EXPECT_EQ(given.getGlobalBlock()->asText(), "a 1;\n\nb 2;\n");
  EXPECT_EQ(render(read_file(testdata("dhcpd_layout.conf"))), read_file(testdata("dhcpd_layout.expected.conf")));
  // The expected file is what the server checks; the comparison before it ties the rendered text
  // to that file.
  expect_dhcpd_accepts(testdata("dhcpd_layout.expected.conf"));
}

TEST(DHCPDConf, RefusesInputWithoutMeaning) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a 1;\n;\n", "Bad dhcpd.conf line 2: ';' without a statement"},
      {"{\n}\n", "Bad dhcpd.conf line 1: '{' without a block header"},
      {"\noption ;\n", "Bad dhcpd.conf line 2: option without a name"},
      {"host {\n}\n", "Bad dhcpd.conf line 1: host without a name"},
      {"a 1;\n}\n", "Bad dhcpd.conf line 2: '}' without an open block"},
      {"group {\n a 1;\n", "Bad dhcpd.conf line 1: block not closed"},
      // Text that no ";" closes is refused rather than dropped from the file.
      {"a 1;\nb 2\n", "Bad dhcpd.conf line 2: text without a closing ';'"},
      {"group {\n a 1\n}\n", "Bad dhcpd.conf line 3: text without a closing ';'"},
  };
  for (const auto& c : cases) {
    DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
    EXPECT_EQ(raised_text([&] { file.parse(split_lines(c.text)); }), "Backend bad value error: " + c.error) << c.text;
    // A refused parse must not leave the object looking parsed, or a later generate() could write
    // half a file.
    EXPECT_FALSE(file.parsed());
  }
  // Without a successful parse there is no tree, and generate() raises instead of writing an empty
  // file.
  DHCPDConfFile never_parsed(std::string("/nonexistent/dhcpd.conf"));
  EXPECT_EQ(raised_text([&] { never_parsed.generate(); }), "Got no data to write");
}

TEST(DHCPDConf, EditsHostsAndWritesAFileTheServerAccepts) {
  TempDir dir;
  const std::string path = dir / "dhcpd.conf";
  write_file(path, read_file(testdata("dhcpd.conf")));
  // There is no parse() call: the first edit reads the file by itself. The name and address given
  // next are also normalized, "Gamma" to "gamma" and dashes in the hardware address to colons, as
  // the entry read back below shows.
  DHCPDConfFile file(path);
  // Both parameters equal the second group's: it is chosen and they are left out of the entry.
  file.addHost("Gamma", "00-11-22-33-44-77", "192.168.10.7", "192.168.10.7",
               Map{{"next-server", "192.168.10.3"}, {"filename", "elilo.efi"}});
  // Of the settings given here, default-lease-time does not appear in the entry read back below,
  // while max-lease-time does.
  file.modifyHost("beta", Map{{"fixed-address", "10.0.0.6"}, {"hardware", "ethernet 00:11:22:33:44:66"},
                              {"default-lease-time", "600"}, {"max-lease-time", "7200"}});
  file.deleteHost("alpha");
  // The three edits above change just the tree in memory; the file keeps its old text until this
  // call.
  file.generate();
  EXPECT_EQ(read_file(path), read_file(testdata("dhcpd_edited.conf")));
  expect_dhcpd_accepts(path);

  // The object still knows every entry after writing; a new object reads the same.
  EXPECT_EQ(file.getHost("gamma"),
            (Map{{"fixed-address", "192.168.10.7"}, {"hardware", "ethernet 00:11:22:33:44:77"}}));
  EXPECT_FALSE(file.getHost("alpha"));
  // A fresh object has to read the path, so this checks what reached the file and not what the
  // first object remembers.
  DHCPDConfFile reread(path);
  EXPECT_EQ(reread.getHost("beta"), (Map{{"fixed-address", "10.0.0.6"}, {"hardware", "ethernet 00:11:22:33:44:66"},
                                         {"max-lease-time", "7200"}}));

  // Adding an existing name replaces the entry, also when the file spells it in capitals.
  file.addHost("gamma", "00:11:22:33:44:78", "10.0.0.9", "10.0.0.9");
  file.generate();
  expect_dhcpd_accepts(path);
  // The two are beta and gamma: alpha was deleted, and the second addHost() replaced gamma instead
  // of adding a third entry.
  EXPECT_EQ(file.getGlobalBlock()->getBlocks("host", true).size(), 2u);
  EXPECT_EQ(file.getHost("gamma")->at("fixed-address"), Value("10.0.0.9"));
  write_file(path, "host GAMMA {\n\tfixed-address 10.0.0.1;\n}\n");
  // A new object is needed because the first one still holds the tree it read before the file was
  // overwritten.
  DHCPDConfFile capitals(path);
  capitals.addHost("gamma", "00:11:22:33:44:78", "10.0.0.9", "10.0.0.9");
  EXPECT_EQ(capitals.getGlobalBlock()->asText(),
            "host gamma {\n\tfixed-address 10.0.0.9;\n\thardware ethernet 00:11:22:33:44:78;\n}\n");
}

TEST(DHCPDConf, PlacesHostsInTheInnermostSubnetAndTheBestGroup) {
  const std::string subnets = "subnet 10.0.0.0 netmask 255.0.0.0 {\n subnet 10.1.0.0 netmask 255.255.0.0 {\n }\n}\n";
  const std::string groups =
      "default-lease-time 600;\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n"
      " group { a 1; b 2; }\n group { a 1; b 3; c 4; }\n}\n";
  struct Case {
    std::string text;
    Map parameters;
    std::string placed_in;  // the header of the block holding the host
    Map entry;
  };
  const Case cases[] = {
      {subnets, {}, "subnet 10.1.0.0 netmask 255.255.0.0", {}},
      // counts 1 - 1 = 0 and 1 + 1 = 2
      {groups, {{"a", "1"}, {"c", "4"}, {"b", "3"}}, "group 2", {}},
      // counts 0 and 0: the first group
      {groups, {{"d", "5"}}, "group 1", {{"d", "5"}}},
      // counts -1 and -1: the subnet; inherited values are still left out
      {groups, {{"a", "9"}, {"b", "9"}, {"default-lease-time", "600"}}, "subnet 10.0.0.0 netmask 255.0.0.0",
       {{"a", "9"}, {"b", "9"}}},
  };
  for (const auto& c : cases) {
    DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
    file.parse(split_lines(c.text));
    file.addHost("h", "00:11:22:33:44:55", "10.1.2.3", "10.1.2.3", c.parameters);
    const auto hosts = file.getGlobalBlock()->getBlocks("host", true);
    // This is an assertion and not an expectation because the first element is dereferenced right
    // after it.
    ASSERT_EQ(hosts.size(), 1u);
    const DHCPDConf_Block& parent = *hosts[0]->parentBlock;
    std::string header;
    // A group has no name in its header, so it is told apart by its position among its parent's
    // groups; the text holds two, so one that is not the first is the second.
    if (parent.type == "group") {
      const auto groups_of = parent.parentBlock->getBlocks("group");
      header = groups_of[0] == &parent ? "group 1" : "group 2";
    } else {
      for (const auto& word : parent.settings) header += (header.empty() ? "" : " ") + word;
    }
    EXPECT_EQ(header, c.placed_in) << c.text;
    Map expected{{"fixed-address", "10.1.2.3"}, {"hardware", "ethernet 00:11:22:33:44:55"}};
    for (const auto& [key, value] : c.entry) expected.insert_or_assign(key, value);
    // The hash is taken without inheritance, so a parameter that an enclosing block already
    // supplies must be absent from the host itself.
    EXPECT_EQ(hosts[0]->getParameters_hash(), expected);
  }
}

TEST(DHCPDConf, ReportsConflictsAndMissingHosts) {
  DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
  // The whole text is one element of the list here, so parse() also takes elements that hold
  // several lines.
  file.parse({"host a {\n fixed-address 10.0.0.5;\n hardware ethernet 00:11:22:33:44:55;\n}\n"
              "host b {\n fixed-address b;\n}\n"});
  const std::string before = file.getGlobalBlock()->asText();
  EXPECT_EQ(raised_text([&] { file.addHost("c", "00:11:22:33:44:66", "10.0.0.6", "10.0.0.5"); }),
            "Backend bad value error: Host 'a' uses the same fixed address");
  EXPECT_EQ(raised_text([&] { file.addHost("c", "00:11:22:33:44:55", "10.0.0.6", "10.0.0.6"); }),
            "Backend bad value error: Host 'a' uses the same hardware ethernet address");
  // A change is held to the same uniqueness as a new entry: host b may not take over the hardware
  // address of host a.
  EXPECT_EQ(raised_text([&] { file.modifyHost("b", Map{{"hardware", "ethernet 00:11:22:33:44:55"}}); }),
            "Backend bad value error: Host 'a' uses the same hardware ethernet address");
  EXPECT_EQ(raised_text([&] { file.modifyHost("x", Map{}); }), "Backend bad value error: Host 'x' found 0 times");
  // "b" is both a name and a fixed address.
  file.parse({"host a {\n fixed-address b;\n}\nhost b {\n}\n"});
  // Hosts are matched by name or by fixed address, so host a counts through its address and host b
  // through its name; an ambiguous match is refused instead of changing one of them.
  EXPECT_EQ(raised_text([&] { file.modifyHost("b", Map{}); }), "Backend bad value error: Host 'b' found 2 times");
  // Parsing again replaces the tree instead of adding to it. It is rebuilt from the saved text
  // here, so the comparison at the end is about deleteHost() alone.
  file.parse({before});
  {
    LogCapture log("kelm.general");
    // Deleting a missing host logs a warning and returns, whereas modifyHost() raises for the same
    // name.
    file.deleteHost("x");
    EXPECT_TRUE(log.contains(logging::WARNING, "Failed to remove host 'x': not found"));
  }
  EXPECT_EQ(file.getGlobalBlock()->asText(), before);
}

// Valid files read and written back unchanged still pass the server's check, and keep all their
// statements: host names stay unquoted, an apostrophe inside a quoted value is a character.
TEST(DHCPDConf, ValidFilesStayValidWhenWrittenBack) {
  // Both texts already follow the writer's layout, with tabs and one space between words, so the
  // output can be compared with the input itself.
  const std::string files[] = {
      "next-server boot.lan;\noption routers gw.lan;\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n"
      "\thost pc2 {\n\t\tfixed-address pc2.lan;\n\t\thardware ethernet 00:11:22:33:44:55;\n\t}\n}\n",
      "option domain-name \"it's.example\";\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n"
      "\thost pc3 {\n\t\tfixed-address 10.0.0.3;\n\t}\n}\n",
  };
  TempDir dir;
  for (const std::string& text : files) {
    write_file(dir / "dhcpd.conf", text);
    DHCPDConfFile file(dir / "dhcpd.conf");
    // Without an argument parse() reads the lines from the object's path.
    file.parse();
    file.generate();
    EXPECT_EQ(read_file(dir / "dhcpd.conf"), text);
    expect_dhcpd_accepts(dir / "dhcpd.conf");
  }
  // A fixed address with statement syntax in it never reaches the file.
  write_file(dir / "dhcpd.conf", files[1]);
  DHCPDConfFile file(dir / "dhcpd.conf");
  file.parse();
  EXPECT_EQ(raised_text([&] { file.addHost("pc4", "00:11:22:33:44:56", "10.0.0.4", "10.0.3.12; } group {"); }),
            "Backend bad value error: Parameter 'fixed-address' with value '10.0.3.12; } group {' does not form a "
            "single statement");
  // The refusal comes before the tree is touched, so no half-built host is left for a later
  // generate() to write.
  EXPECT_EQ(file.getGlobalBlock()->asText(), files[1]);
}

TEST(DHCPDConf, RefusesValuesThatWouldBecomeFurtherStatements) {
  // Some values would end their statement early, by a line break, a brace or a quote. In "c:\dir\"
  // the last backslash would escape the closing quote. The last three entries fail by their key:
  // two words, no word, and "option", which starts a different kind of statement.
  const Map bad_values[] = {
      {{"next-server", "10.0.0.1;\nfilename \"x\""}},
      {{"max-lease-time", "1\n} host evil {"}},
      {{"ddns-hostname", "a \"b"}},
      {{"ddns-hostname", "a\tb"}},
      {{"filename", "a\" ; allow bootp; x \""}},
      {{"filename", "c:\\dir\\"}},
      {{"max-lease-time", "1  2"}},
      {{"two words", "1"}},
      {{"", "1"}},
      {{"option", "routers 10.0.0.1"}},
  };
  const std::string text = "host a {\n\tfixed-address 10.0.0.5;\n}\n";
  for (const Map& parameters : bad_values) {
    DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
    file.parse({text});
    // Each map holds a single entry, so its first key is the one the message must name.
    const std::string key = parameters.entries()[0].first;
    // Host a exists, so this call would replace it; the text comparison below shows that the old
    // entry is not removed before the values are checked.
    EXPECT_TRUE(raised_text([&] { file.addHost("a", "00:11:22:33:44:55", "10.0.0.5", "10.0.0.5", parameters); })
                    .starts_with("Backend bad value error: Parameter '" + key + "' with value"))
        << key;
    EXPECT_TRUE(raised_text([&] { file.modifyHost("a", parameters); })
                    .starts_with("Backend bad value error: Parameter '" + key + "' with value"))
        << key;
    EXPECT_EQ(file.getGlobalBlock()->asText(), text);
  }
  TempDir dir;
  write_file(dir / "dhcpd.conf", text);
  DHCPDConfFile file(dir / "dhcpd.conf");
  // The fixed address comes in as an argument and not through the map, and passes the same check.
  EXPECT_EQ(raised_text([&] { file.addHost("b", "00:11:22:33:44:56", "10.0.0.6", "10.0.0.6\n}"); }),
            "Backend bad value error: Parameter 'fixed-address' with value '10.0.0.6\n}' does not form a single "
            "statement");
  // Values the writer quotes are taken: they stay one statement.
  file.addHost("b", "00:11:22:33:44:56", "10.0.0.6", "10.0.0.6",
               Map{{"filename", "efi/boot x64.efi"}, {"ddns-hostname", "b; deny booting"}, {"server-name", "x { y }"},
                   {"ddns-domainname", "it's here"}});
  file.generate();
  expect_dhcpd_accepts(dir / "dhcpd.conf");
  DHCPDConfFile reread(dir / "dhcpd.conf");
  // The values come back without their quotes and unchanged, which shows that the semicolon, the
  // braces and the apostrophe stayed inside their statements.
  EXPECT_EQ(reread.getHost("b"),
            (Map{{"fixed-address", "10.0.0.6"}, {"hardware", "ethernet 00:11:22:33:44:56"},
                 {"filename", "efi/boot x64.efi"}, {"ddns-hostname", "b; deny booting"}, {"server-name", "x { y }"},
                 {"ddns-domainname", "it's here"}}));
}

}  // namespace
}  // namespace kelm::legacy::util
