/*
 * Pins down how a dhcpd.conf is parsed into a tree, edited host by host and written back. Text
 * goes in through parse_text() or a file in a temporary directory, changes go through the host
 * methods, and the result is compared with exact text from text() or the file after generate().
 * Some results are also handed to the real dhcpd for a syntax check. Failure tests compare the
 * full error message and then make sure that the tree, the file and its directory are as they were
 * before.
 */
#include "server/dhcpd/dhcpd_conf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/unprivileged_child.hpp"

namespace vozarerid::dhcpd {
namespace {

using kelm::testing::error_of;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::Map;
using kelm::types::Value;

// Parsing and printing happen in memory only, so the path need not exist. A case that passes here
// says nothing about file access, which the tests with a TempDir cover.
std::string rewritten(std::string_view text) {
  DHCPDConfFile file("/nonexistent/dhcpd.conf");
  file.parse_text(text);
  return file.text();
}

// `dhcpd -t` checks a file's syntax without serving: the judge of every file written here. Without
// it nothing is checked, which is a failure, not a pass.
void expect_dhcpd_accepts(const std::string& path) {
  // The search list names the sbin directories explicitly, since dhcpd is usually installed there
  // and an ordinary user's PATH often leaves them out.
  const auto dhcpd = kelm::system::find_program("dhcpd", "/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin");
  if (!dhcpd) {
    ADD_FAILURE() << "dhcpd is not installed (scripts/install-deps installs isc-dhcp-server): " << path
                  << " not checked";
    return;
  }
  // Every exit code is accepted here so that a rejected file comes back as a result. The
  // expectation below can then print the file next to dhcpd's own messages instead of ending in an
  // exception.
  const auto result = kelm::system::execute({*dhcpd, "-t", "-q", "-cf", path}, kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(result.exit_code, 0) << read_file(path) << result.standard_error << result.standard_output;
}

// One input and the exact text expected after parsing and printing it. The expected text has one
// tab per block level, one statement per line and a space before the semicolon of a statement that
// is a lone word, as in "authoritative ;".
struct RewriteCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char* name;
  const char* text;
  const char* written;
};

// Files read and written back without a change by the program.
const RewriteCase kRewrites[] = {
    {"comments_and_empty_lines", "# head\n\nauthoritative;\n", "# head\n\nauthoritative ;\n"},
    {"option_with_comment", "option domain-name-servers 10.0.0.1, 10.0.0.2; # dns\n",
     "option domain-name-servers 10.0.0.1, 10.0.0.2; # dns\n"},
    {"one_line_block", "host pc1 { fixed-address 10.0.0.5; }\n", "host pc1 {\n\tfixed-address 10.0.0.5;\n}\n"},
    {"comment_after_header", "group { # boot\n  next-server 10.0.0.1;\n}\n",
     "group {\n\t# boot\n\tnext-server 10.0.0.1;\n}\n"},
    {"empty_line_in_block", "group {\n\n  next-server 10.0.0.1;\n}\n", "group {\n\t\n\tnext-server 10.0.0.1;\n}\n"},
    {"quoted_semicolon", "option domain-name \"a;b\";\n", "option domain-name \"a;b\";\n"},
    {"filename_always_quoted", "filename pxelinux.bin;\n", "filename \"pxelinux.bin\";\n"},
    {"text_keys_get_quotes_others_keep_theirs",
     "server-name boot.example.com;\nddns-updates \"on\";\npath-prefix a/b;\noption routers \"gw.lan\";\n",
     "server-name \"boot.example.com\";\nddns-updates \"on\";\npath-prefix a/b;\noption routers \"gw.lan\";\n"},
    // Quotes would make an address or hex bytes a text: unchanged option values keep their form.
    {"unchanged_option_values_keep_their_form",
     "option domain-name example.com;\noption dhcp-server-identifier 192.0.2.2;\n"
     "option dhcp-client-identifier 01:00:11:22:33:44:55;\noption vendor-encapsulated-options 01:04:0a:00:00:01:ff;\n"
     "option domain-search \"a.example\", b.example;\n",
     "option domain-name example.com;\noption dhcp-server-identifier 192.0.2.2;\n"
     "option dhcp-client-identifier 01:00:11:22:33:44:55;\noption vendor-encapsulated-options 01:04:0a:00:00:01:ff;\n"
     "option domain-search \"a.example\", b.example;\n"},
    {"unpaired_quote_keeps_the_file_form", "filename x'y;\noption domain-name example.com;\n",
     "filename x'y;\noption domain-name example.com;\n"},
    {"booleans", "use-host-decl-names true;\nddns-updates yes;\nallow booting;\n",
     "use-host-decl-names on;\nddns-updates on;\nallow booting;\n"},
    {"nested_subnet_group",
     "subnet 10.0.0.0 netmask 255.255.255.0 {\n  group {\n    host a {\n      fixed-address 10.0.0.7;\n    }\n  }\n}\n",
     "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tgroup {\n\t\thost a {\n\t\t\tfixed-address 10.0.0.7;\n\t\t}\n\t}\n}\n"},
    {"multi_line_statement", "option domain-name-servers\n   10.0.0.1,\n   10.0.0.2;\n",
     "option domain-name-servers 10.0.0.1, 10.0.0.2;\n"},
    {"crlf_and_runs_of_blanks", "next-server    10.0.0.1;\r\n", "next-server 10.0.0.1;\n"},
    {"host_names_stay_unquoted", "next-server boot.lan;\noption routers gw.lan;\nhost pc2 { fixed-address pc2.lan; }\n",
     "next-server boot.lan;\noption routers gw.lan;\nhost pc2 {\n\tfixed-address pc2.lan;\n}\n"},
    {"quoted_values_stay_quoted", "option root-path \"10.0.0.1:/srv\";\noption vendor \"pxe.client\";\n",
     "option root-path \"10.0.0.1:/srv\";\noption vendor \"pxe.client\";\n"},
    {"apostrophe_inside_quotes", "option domain-name \"it's.example\";\nauthoritative;\n",
     "option domain-name \"it's.example\";\nauthoritative ;\n"},
    {"stray_apostrophe", "ddns-hostname bob's;\nauthoritative;\n", "ddns-hostname bob's;\nauthoritative ;\n"},
    {"text_after_last_mark", "authoritative;\nnext-server 10.0.0.1", "authoritative ;\nnext-server 10.0.0.1\n"},
    {"text_before_closing_brace", "group {\n  next-server 10.0.0.1\n}\n", "group {\n\tnext-server 10.0.0.1\n}\n"},
    {"unclosed_text_behind_a_statement", "group { a; b }\nc; d", "group {\n\ta ;\n\tb\n}\nc ;\nd\n"},
    {"blocks_on_one_line", "host a { x; } host b { y; } # c\n", "host a {\n\tx ;\n}\nhost b {\n\ty ;\n} # c\n"},
    {"tabs", "\tgroup\t{\n\t\tnext-server\t10.0.0.1;\n\t}\n", "group {\n\tnext-server 10.0.0.1;\n}\n"},
};

class DhcpdConfRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(DhcpdConfRewrite, WritesTheFileBackAsItWasRead) {
  const RewriteCase& c = GetParam();
  EXPECT_EQ(rewritten(c.text), c.written);
  // What we write reads back to the same text.
  EXPECT_EQ(rewritten(c.written), c.written);
}

INSTANTIATE_TEST_SUITE_P(Files, DhcpdConfRewrite, ::testing::ValuesIn(kRewrites),
                         [](const auto& info) { return std::string(info.param.name); });

// Valid files that the server accepts must still be accepted after a rewrite by the program.
TEST(DhcpdConfFile, RewrittenValidFilesPassTheServersCheck) {
  // The first file has unquoted host names as values, the second an apostrophe inside quotes and
  // an if / else if chain whose "else" follows a closing brace, the third an address and hex bytes
  // as option values. Wrong quoting or a wrongly split block in these would change the meaning or
  // the syntax for the server.
  const char* const files[] = {
      "next-server boot.lan;\noption routers gw.lan;\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n"
      "  host pc2 { fixed-address pc2.lan; hardware ethernet 00:11:22:33:44:55; }\n}\n",
      "option domain-name \"it's.example\";\noption domain-name-servers 10.0.0.1, 10.0.0.2; # dns\n"
      "subnet 10.0.0.0 netmask 255.255.255.0 {\n  group {\n    next-server 10.0.0.1;\n"
      "    if substring (option vendor-class-identifier, 19, 1) = \"0\" {\n      filename \"a/b.bios\";\n"
      "    } else if substring (option vendor-class-identifier, 19, 1) = \"7\" {\n      filename \"a/b.efi\";\n"
      "    }\n  }\n}\n",
      "option dhcp-server-identifier 192.0.2.2;\noption vendor-encapsulated-options 01:04:0a:00:00:01:ff;\n"
      "subnet 192.0.2.0 netmask 255.255.255.0 {\n  host pc3 {\n    hardware ethernet 00:11:22:33:44:66;\n"
      "    option dhcp-client-identifier 01:00:11:22:33:44:66;\n    fixed-address 192.0.2.9;\n  }\n}\n",
  };
  TempDir dir;
  for (const char* text : files) {
    const std::string path = (dir / "dhcpd.conf").string();
    // The same path serves all three texts, so the file is replaced at the start of each round and
    // a fresh object parses it.
    write_file(path, text);
    DHCPDConfFile file(path);
    file.parse();
    file.generate();
    expect_dhcpd_accepts(path);
  }
}

TEST(DhcpdConfFile, RefusesTextWithoutMeaningAndLeavesTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"}\n", "Backend bad value error: Bad dhcpd.conf line 1: '}' without an open block"},
      {"a;\n;\n", "Backend bad value error: Bad dhcpd.conf line 2: ';' without a statement"},
      {"{\n}\n", "Backend bad value error: Bad dhcpd.conf line 1: '{' without a block header"},
      {"option;\n", "Backend bad value error: Bad dhcpd.conf line 1: option without a name"},
      {"host {\n}\n", "Backend bad value error: Bad dhcpd.conf line 1: host without a name"},
      {"\ngroup {\n", "Backend bad value error: Bad dhcpd.conf line 2: block not closed"},
      {"subnet 10.0.0.0 {\n}\n", "Backend bad value error: Bad dhcpd.conf line 1: subnet header 'subnet 10.0.0.0' without address and netmask"},
  };
  TempDir dir;
  for (const auto& [text, message] : cases) {
    const std::string path = (dir / "dhcpd.conf").string();
    write_file(path, text);
    DHCPDConfFile file(path);
    // No parse() comes first: delete_host() reads the file itself, so the parse error surfaces
    // from the editing call. It has to come before anything is written, which the comparison with
    // the file's old text confirms.
    EXPECT_EQ(error_of([&] { file.delete_host("pc1"); }), message) << text;
    EXPECT_EQ(read_file(path), text);
  }
}

TEST(DhcpdConfFile, MissingFileIsNotCreated) {
  TempDir dir;
  // The directory exists and only the file is missing, so a generate() that simply opened its
  // target for writing would succeed and leave a new file behind.
  DHCPDConfFile file((dir / "dhcpd.conf").string());
  EXPECT_THROW(file.parse(), kelm::exceptions::FileNotFoundError);
  EXPECT_THROW(file.generate(), kelm::exceptions::FileNotFoundError);
  EXPECT_FALSE(std::filesystem::exists(dir / "dhcpd.conf"));
}

TEST(DhcpdConfFile, GenerateKeepsTheMode) {
  TempDir dir;
  const std::string path = (dir / "dhcpd.conf").string();
  // The old text is longer than the new one, which is empty. Bytes left over from the old content
  // would therefore show up in the comparison below.
  write_file(path, "# a long comment that is longer than what is written back\nauthoritative;\n", 0640);
  DHCPDConfFile file(path);
  file.parse();
  // Empties the whole tree, so that generate() has nothing to print.
  file.get_global_block().remove_components();
  file.generate();
  EXPECT_EQ(read_file(path), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. A replacement file created with
  // default permissions would fail here, as 0640 is neither 0600 nor 0644.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write that fails (here at a file-size limit, as at a full disk) leaves the old file whole and
// nothing beside it.
TEST(DhcpdConfFile, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = (dir / "dhcpd.conf").string();
  const std::string old = "# hosts\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n}\n";
  write_file(path, old);
  DHCPDConfFile file(path);
  for (int i = 0; i < 80; ++i) {
    file.add_host(fmt::format("pc{}", i), fmt::format("00:11:22:33:44:{:02x}", i), fmt::format("10.0.0.{}", i + 1),
                  fmt::format("10.0.0.{}", i + 1));
  }
  std::string error;
  {
    // The limit makes writes past 4 KiB fail with EFBIG instead of ending the process.
    struct Limit {
      // The signal is ignored before the limit is lowered, as the default action of SIGXFSZ ends
      // the process.
      Limit() {
        previous_handler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        // Only the soft limit goes down. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        limited.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limited);
      }
      // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so
      // there is no moment with a low limit and a deadly signal.
      ~Limit() {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, previous_handler);
      }
      rlimit previous{};
      sighandler_t previous_handler;
    } limit;
    // Only the error text leaves this scope. The expectations run after the limit is gone, so that
    // the test's own output cannot run into it.
    error = error_of([&] { file.generate(); });
  }
  // The message names the configuration file itself, the path that an administrator knows.
  EXPECT_EQ(error, fmt::format("Backend I/O error: [Errno {}] {}: '{}'", EFBIG, std::strerror(EFBIG), path));
  EXPECT_EQ(read_file(path), old);
  std::vector<std::string> names;
  // Lists the directory to find leftovers of the failed write, whatever name they might have.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"dhcpd.conf"});
  // Without the limit the same tree is written.
  file.generate();
  // The failed generate() must not have damaged the tree, since the same object is now written in
  // full, with its 80 hosts.
  EXPECT_EQ(read_file(path), file.text());
}

// The daemon's own user writes the file of a directory that is root's: without a file beside it
// the write is refused with an error that says why, and the file stays byte for byte.
TEST(DhcpdConfFile, AWriteWithoutATemporaryFileBesideItIsRefused) {
  TempDir dir;
  const std::string path = (dir / "dhcpd.conf").string();
  std::string old = "subnet 10.0.0.0 netmask 255.0.0.0 {\n";
  // With i below 150 both divisions give 0, so the values stay distinct: i = 149 yields hardware
  // address 00:11:22:33:00:95 and fixed address 10.0.0.150.
  for (int i = 0; i < 150; ++i) {
    old += fmt::format("  host pc{} {{ hardware ethernet 00:11:22:33:{:02x}:{:02x}; fixed-address 10.0.{}.{}; }}\n", i,
                       i / 256, i % 256, i / 200, i % 200 + 1);
  }
  old += "}\n";
  // The file itself is writable for everybody, so a refusal can only come from the directory,
  // where a new file cannot be created.
  write_file(path, old, 0666);
  // As root, the directory belongs to root and 0755 already keeps other users from creating files
  // in it. Otherwise the tester owns the directory, and the owner's write bit has to go too.
  const mode_t directory_mode = ::geteuid() == 0 ? 0755 : 0555;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(directory_mode));
  DHCPDConfFile file(path);
  // Changes the tree before privileges are dropped, so that the callback below has only the write
  // left to do.
  file.add_host("pc-new", "00:11:22:33:ff:ff", "10.9.0.1", "10.9.0.1");

  // The callback reports through its return value, 0 for exactly the expected error and 1 for
  // anything else, and the expectation is made out here on that number.
  const int outcome = kelm::testing::run_unprivileged([&] {
    const std::string error = error_of([&] { file.generate(); });
    const std::string expected = fmt::format(
        "Backend I/O error: [Errno {}] {}: '{}': no temporary file can be created in '{}'; the file is left as it was",
        EACCES, std::strerror(EACCES), path, dir.path().string());
    return error == expected ? 0 : 1;
  });
  // Restores the owner's access before the checks, because without the write bit a user other than
  // root could not delete the directory's content afterwards.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(read_file(path), old);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"dhcpd.conf"});
}

const char* const kTwoSubnets =
    "subnet 10.0.0.0 netmask 255.0.0.0 {\n"
    "  subnet 10.1.0.0 netmask 255.255.0.0 {\n"
    "    group {\n      next-server 10.1.0.1;\n    }\n"
    "    group {\n      next-server 10.1.0.2;\n    }\n"
    "  }\n"
    "}\n";

TEST(DhcpdConfFile, AddHostChoosesTheLastSubnetAndTheBestGroup) {
  DHCPDConfFile file("/nonexistent");
  file.parse_text(kTwoSubnets);
  file.add_host("pc1", "00:11:22:33:44:AA", "10.1.2.3", "10.1.2.3", Map{{"next-server", "10.1.0.2"}});
  file.add_host("pc2", "00-11-22-33-44-bb", "10.1.2.4", "10.1.2.4");
  file.add_host("pc3", "001122334400", "10.1.2.5", "10.1.2.5", Map{{"next-server", "10.9.9.9"}});
  EXPECT_EQ(file.text(),
            "subnet 10.0.0.0 netmask 255.0.0.0 {\n"
            "\tsubnet 10.1.0.0 netmask 255.255.0.0 {\n"
            "\t\tgroup {\n\t\t\tnext-server 10.1.0.1;\n"
            "\t\t\thost pc2 {\n\t\t\t\tfixed-address 10.1.2.4;\n\t\t\t\thardware ethernet 00:11:22:33:44:bb;\n\t\t\t}\n"
            "\t\t}\n"
            "\t\tgroup {\n\t\t\tnext-server 10.1.0.2;\n"
            "\t\t\thost pc1 {\n\t\t\t\tfixed-address 10.1.2.3;\n\t\t\t\thardware ethernet 00:11:22:33:44:aa;\n\t\t\t}\n"
            "\t\t}\n"
            "\t\thost pc3 {\n\t\t\tfixed-address 10.1.2.5;\n\t\t\thardware ethernet 00:11:22:33:44:00;\n"
            "\t\t\tnext-server 10.9.9.9;\n\t\t}\n"
            "\t}\n"
            "}\n");
  // With "global" as second argument the result includes inherited parameters: next-server comes
  // from the group, as pc1's own block does not have it.
  EXPECT_EQ(*file.get_host("pc1", "global"),
            (Map{{"fixed-address", "10.1.2.3"}, {"hardware", "ethernet 00:11:22:33:44:aa"}, {"next-server", "10.1.0.2"}}));
  EXPECT_EQ(file.get_host("nope"), std::nullopt);
}

TEST(DhcpdConfFile, AddHostOutsideEverySubnetGoesToTheEndOfTheFile) {
  TempDir dir;
  const std::string path = (dir / "dhcpd.conf").string();
  write_file(path, "# hosts\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n}\n");
  DHCPDConfFile file(path);
  file.add_host("pc1", "00:11:22:33:44:55", "192.168.1.5", "192.168.1.5", Map{{"filename", "x/y.efi"}});
  file.generate();
  EXPECT_EQ(read_file(path),
            "# hosts\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n}\n"
            "host pc1 {\n\tfixed-address 192.168.1.5;\n\thardware ethernet 00:11:22:33:44:55;\n"
            "\tfilename \"x/y.efi\";\n}\n");
  expect_dhcpd_accepts(path);
}

// Host names are compared without regard to case, so PC1 is the same host as pc1. Its old block
// must not count as a conflict over the address or hardware address, and the new block takes the
// new spelling.
TEST(DhcpdConfFile, AddHostReplacesItsOwnDeclarationInAnyCase) {
  DHCPDConfFile file("/nonexistent");
  file.parse_text("host PC1 {\n  fixed-address 10.0.0.5;\n  hardware ethernet 00:11:22:33:44:55;\n}\n");
  file.add_host("pc1", "00:11:22:33:44:55", "10.0.0.5", "10.0.0.5");
  EXPECT_EQ(file.text(), "host pc1 {\n\tfixed-address 10.0.0.5;\n\thardware ethernet 00:11:22:33:44:55;\n}\n");
}

// The first two calls collide with the existing host. The others use free addresses, so the
// refusal is due to the value alone: a quote or semicolon would end the statement early, a
// trailing backslash would escape the closing quote, and a brace would close the block around it.
TEST(DhcpdConfFile, AddHostRefusesConflictsAndBadValuesWithoutChangingTheTree) {
  const std::string text =
      "host other {\n\tfixed-address 10.0.0.5;\n\thardware ethernet 00:11:22:33:44:55;\n}\n";
  const std::pair<std::function<void(DHCPDConfFile&)>, std::string> cases[] = {
      {[](auto& f) { f.add_host("pc1", "00:11:22:33:44:66", "10.0.0.5", "10.0.0.5"); },
       "Host 'other' uses the same fixed address"},
      {[](auto& f) { f.add_host("pc1", "00:11:22:33:44:55", "10.0.0.6", "10.0.0.6"); },
       "Host 'other' uses the same hardware ethernet address"},
      {[](auto& f) { f.add_host("pc1", "00:11:22:33:44:66", "10.0.0.6", "10.0.3.12; } group {"); },
       "Bad fqdn: '10.0.3.12; } group {'"},
      {[](auto& f) { f.add_host("pc1", "00:11:22:33:44:66", "10.0.0.6", "10.0.0.6", Map{{"filename", "a\"; x"}}); },
       "Backend bad value error: Parameter 'filename' with value 'a\"; x' does not form a single statement"},
      {[](auto& f) { f.add_host("pc1", "00:11:22:33:44:66", "10.0.0.6", "10.0.0.6", Map{{"filename", "a\\"}}); },
       "Backend bad value error: Parameter 'filename' with value 'a\\' does not form a single statement"},
      {[](auto& f) { f.add_host("pc1", "00:11:22:33:44:66", "10.0.0.6", "10.0.0.6", Map{{"next-server", "10.0.0.1; }"}}); },
       "Backend bad value error: Parameter 'next-server' with value '10.0.0.1; }' does not form a single statement"},
  };
  // Each call gets a freshly parsed tree, so one case cannot influence the next. The starting text
  // is already in printed form, which lets text() be compared with it directly.
  for (const auto& [call, message] : cases) {
    DHCPDConfFile file("/nonexistent");
    file.parse_text(text);
    EXPECT_EQ(error_of([&] { call(file); }), message);
    EXPECT_EQ(file.text(), text);
  }
}

// The host "alias" has pc1 as its fixed-address and goes as well, since it would otherwise refer
// to a deleted host. The group that held pc1 stays, although it is empty now.
TEST(DhcpdConfFile, DeleteHostRemovesItsDeclarationsAndThoseNamingIt) {
  DHCPDConfFile file("/nonexistent");
  file.parse_text(
      "group {\n\thost pc1 {\n\t\tfixed-address 10.0.0.5;\n\t}\n}\nhost alias {\n\tfixed-address pc1;\n}\n"
      "host pc2 {\n\tfixed-address 10.0.0.6;\n}\n");
  file.delete_host("pc1");
  EXPECT_EQ(file.text(), "group {\n}\nhost pc2 {\n\tfixed-address 10.0.0.6;\n}\n");
  file.delete_host("unknown");  // only logs
}

TEST(DhcpdConfFile, ModifyHostReplacesTheParameters) {
  DHCPDConfFile file("/nonexistent");
  file.parse_text(
      "group {\n\tnext-server 10.0.0.1;\n\thost pc1 {\n\t\tfixed-address 10.0.0.5;\n\t}\n}\n"
      "host pc2 {\n\thardware ethernet 00:11:22:33:44:55;\n}\n");
  // The new next-server equals the one of the enclosing group, so it is left out of the host's
  // block. get_host() without a second argument returns only the host's own parameters, hence the
  // single entry expected below.
  file.modify_host("pc1", Map{{"next-server", "10.0.0.1"}, {"fixed-address", "10.0.0.9"}});
  EXPECT_EQ(*file.get_host("pc1"), (Map{{"fixed-address", "10.0.0.9"}}));
  // A change is held to the same uniqueness rule as a new host: the hardware address belongs to
  // pc2 already.
  EXPECT_EQ(error_of([&] { file.modify_host("pc1", Map{{"hardware", "ethernet 00:11:22:33:44:55"}}); }),
            "Host 'pc2' uses the same hardware ethernet address");
  // Unlike delete_host(), which tolerates an unknown name, modify_host() reports it as an error.
  EXPECT_EQ(error_of([&] { file.modify_host("pc9", Map{}); }), "Host 'pc9' found 0 times");
}

}  // namespace
}  // namespace vozarerid::dhcpd
