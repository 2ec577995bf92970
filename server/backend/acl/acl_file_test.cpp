/*
 * Checks the parser, pattern matching and file handling of the access-control list. Parsed entries
 * are flattened to a short text, and so are syntax errors, which lets one table compare good and
 * bad input as plain strings. The file test works in a temporary directory and redirects both
 * default locations into it. It changes the process-wide working directory and fixed-path root and
 * has to put both back.
 */
#include "server/backend/acl/acl_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::backend::acl {
namespace {

// "<pattern> <type>[(<id>)][ +allowed...][ -denied...]" per entry, joined by " | ".
std::string brief(const AceList& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += " | ";
    out += entry.pattern() + " " + std::string(ace_type_name(entry.type));
    if (entry.id) out += "(" + *entry.id + ")";
    // The attributes come from ordered sets, so they print sorted, whatever their order in the
    // input.
    for (const auto& a : entry.allowed_attributes) out += " +" + a;
    for (const auto& a : entry.denied_attributes) out += " -" + a;
  }
  return out;
}

// Gives the entries or "error: " plus the message. Both group names differ from the defaults, so a
// result such as "sys_group(admins)" proves that the passed names were used.
std::string parse_or_error(const std::string& text) {
  try {
    return brief(
        parse_acl_text(text, "/etc/acl.conf", AclGroupNames{.admingroup = "admins", .fileadmingroup = "fileadmins"}));
  } catch (const kelm::exceptions::ValueError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(AclFileTest, LinesBecomeEntriesOrErrorsWithTheirPosition) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"# only a comment\n\n   \n  # indented comment\n", ""},
      {"host_getObjects : self; kelm_client(attributes(!kelmHostKey)); sys_group({admingroup})",
       "host_getObjects self | host_getObjects kelm_client -kelmHostKey | host_getObjects sys_group(admins)"},
      {"  .*:all;;  ", ".* all"},
      {"a : sys_group(a, b, attributes(x, !y))", "a sys_group(a) +x -y | a sys_group(b) +x -y"},
      {"a : kelm_depotserver(depot1.local)", "a kelm_depotserver(depot1.local)"},
      {"a : kelm_client(attributes( x ,, ! y , ))", "a kelm_client +x -y"},
      {"a : sys_group({fileadmingroup}, x{admingroup}y)", "a sys_group(fileadmins) | a sys_group(xadminsy)"},
      {"a : sys_user({admingroup})", "a sys_user({admingroup})"},
      {"a : all\nb : self\n", "a all | b self"},
      {"host_getObjects", "error: Bad formatted line 'host_getObjects' at line 1 in acl file '/etc/acl.conf'"},
      {"\n# c\nhost_.* :   ", "error: Bad formatted line 'host_.* :' at line 3 in acl file '/etc/acl.conf'"},
      {" : all", "error: Bad formatted line ': all' at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_group",
       "error: Bad formatted acl type 'sys_group': no params given at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_user()",
       "error: Bad formatted acl type 'sys_user': no params given at line 1 in acl file '/etc/acl.conf'"},
      {"a : self(depot1)",
       "error: Unhandled acl type param 'depot1' for acl type 'self' at line 1 in acl file '/etc/acl.conf'"},
      {"a : all(x)", "error: Unhandled acl type param 'x' for acl type 'all' at line 1 in acl file '/etc/acl.conf'"},
      {"a : everyone", "error: Unhandled acl type: 'everyone' at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_group(x",
       "error: Bad formatted acl entry 'sys_group(x': trailing ')' missing at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_group(attributes(x)",
       "error: Bad formatted acl type params 'attributes(x' at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_group(attributes((x)))",
       "error: Bad formatted acl type params 'attributes((x))' at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_group(x, (y))", "error: Bad formatted acl type params 'x, (y)' at line 1 in acl file '/etc/acl.conf'"},
      {"a : sys_group(x))", "error: Bad formatted acl type params 'x)' at line 1 in acl file '/etc/acl.conf'"},
  };
  // The input is streamed into the failure message because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_or_error(c.text), c.expected) << c.text;
  // Only the beginning is compared, since the rest includes the text of the pattern exception.
  EXPECT_TRUE(parse_or_error("a( : all").starts_with("error: Bad method pattern 'a(': ")) << parse_or_error("a( : all");
}

TEST(AclFileTest, PatternsMatchAtTheStartOfTheMethodName) {
  // The second line has eleven capture groups, one per letter from a to k.
  const auto entries = parse_acl_text("host_get : all\n(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k) : all", "f", {});
  EXPECT_TRUE(entries[0].matches("host_getObjects"));
  // The pattern occurs inside this name but not at its start, so it must not match.
  EXPECT_FALSE(entries[0].matches("x_host_getObjects"));
  // More capture groups than a match records still match.
  EXPECT_TRUE(entries[1].matches("abcdefghijk"));
}

TEST(AclFileTest, ReadsFilesAndCopiesTheDefault) {
  kelm::testing::TempDir dir;
  EXPECT_THROW(read_acl_file(dir / "missing.conf", {}), std::filesystem::filesystem_error);

  kelm::testing::LogCapture log;
  // Makes the installed default location resolve below the temporary directory, so a real
  // installation cannot affect the test.
  kelm::utils::set_fixed_path_root(dir.path().string());
  const auto target = dir / "acl.conf";
  const auto cwd = std::filesystem::current_path();
  // The second default location is relative to the working directory, so that has to be an empty
  // place as well. With neither file present, the call must log an error and create nothing.
  std::filesystem::current_path(dir.path());
  write_default_acl_conf(target);
  // Restored right after the call, before the expectations, so later code does not run inside a
  // directory that is about to be removed.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Failed to write default acl.conf. File not found"));
  EXPECT_FALSE(std::filesystem::exists(target));

  const auto installed = dir.path() / "usr/lib/vozarerid/vozarerid_data/etc/backendManager/acl.conf";
  std::filesystem::create_directories(installed.parent_path());
  std::ofstream(installed) << ".* : sys_group({admingroup})\n";
  // An explicit mode lets the check below show that the permission bits were copied from the
  // source.
  std::filesystem::permissions(installed, std::filesystem::perms(0640));
  // The installed file now exists and is looked up first, so the working directory no longer
  // matters.
  write_default_acl_conf(target);
  // The root is process-wide state; resetting it keeps later tests from looking into this
  // directory.
  kelm::utils::set_fixed_path_root("");
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE, "Copying default acl.conf to '" + target.string() + "'"));
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(std::filesystem::last_write_time(target), std::filesystem::last_write_time(installed));
  // Reading the copy back shows that the content arrived and that the placeholder is expanded on
  // reading, not on copying.
  EXPECT_EQ(brief(read_acl_file(target, {.admingroup = "adm"})), ".* sys_group(adm)");
}

}  // namespace
}  // namespace vozarerid::backend::acl
