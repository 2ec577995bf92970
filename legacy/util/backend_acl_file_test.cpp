/*
 * Compares parsed access-control lists with their expected JSON text, and malformed ones with
 * their exact error messages. The records helper does the parsing for both table tests, and entry
 * builds the expected text. The last test alone reads a real file, to show when the file is used
 * instead of the given lines.
 */
#include "legacy/util/backend_acl_file.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "legacy/util/settings.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::error_of;

// The records as JSON: [[pattern, [entry, ...]], ...], each entry's lists in the order
// allowAttributes, denyAttributes, ids after its type.
std::string records(const std::vector<std::string>& lines) {
  types::List out;
  // The file need not exist, because non-empty `lines` are parsed in its place. Its name still
  // shows up in the messages about badly formatted lines.
  for (const auto& [pattern, entries] : BackendACLFile("/nonexistent/acl.conf").parse(lines)) {
    types::List values;
    for (const types::Map& entry : entries) values.emplace_back(entry);
    out.emplace_back(types::List{types::Value(pattern), types::Value(std::move(values))});
  }
  return types::json_encode(types::Value(std::move(out)));
}

// The list arguments are pasted in as they are, so callers pass texts already quoted for JSON,
// such as "a","b", or an empty text for an empty list.
std::string entry(const std::string& type, const std::string& allow, const std::string& deny, const std::string& ids) {
  return R"({"type":")" + type + R"(","allowAttributes":[)" + allow + R"(],"denyAttributes":[)" + deny +
         R"(],"ids":[)" + ids + "]}";
}

TEST(BackendACLFile, ReadsEntriesAsRecords) {
  // Taken from the settings rather than written out, so the expected text follows whatever group
  // is configured.
  const std::string admin = legacy_settings().KELM_ADMIN_GROUP;
  const struct {
    std::vector<std::string> lines;
    std::string expected;
  } cases[] = {
      {{"host_get.*: self(attributes(!hostKey)); sys_group({admingroup})"},
       R"([["host_get.*",[)" + entry("self", "", R"("hostKey")", "") + "," +
           entry("sys_group", "", "", "\"" + admin + "\"") + "]]]"},
      {{"  product_.* : kelm_depotserver(depot1.test.local, attributes(id, description)) "},
       R"([["product_.*",[)" + entry("kelm_depotserver", R"("id","description")", "", R"("depot1.test.local")") +
           "]]]"},
      // A trailing comma is the last character: it ends up in the last id.
      {{".*: sys_group(a, b,)"}, R"([[".*",[)" + entry("sys_group", "", "", R"("a","b,")") + "]]]"},
      // "#" outside quotes is a comment, blank and comment lines are dropped.
      {{"# all of it", "", "a.* : all # everyone", "b.* : kelm_client"},
       R"([["a.*",[)" + entry("all", "", "", "") + R"(]],["b.*",[)" + entry("kelm_client", "", "", "") + "]]]"},
      {{"x : sys_user(alice, bob(ignored)); all(attributes(a, !b, , c))"},
       R"([["x",[)" + entry("sys_user", "", "", R"("alice","bob")") + "," + entry("all", R"("a","c")", R"("b")", "") +
           "]]]"},
  };
  // The first line of a case labels its failure, so each case needs at least one line.
  for (const auto& c : cases) EXPECT_EQ(records(c.lines), c.expected) << c.lines.front();
}

// One bad entry is enough to fail, and the messages show which stage refused it: the line split,
// the entry split, the parameters or the type check.
TEST(BackendACLFile, MalformedLinesAndEntriesFailTheWholeParse) {
  // Some inputs reach a later stage than they seem to. "x : all;" has an empty entry after the
  // separator, which fails as the type ''. In the quoted case the "#" is no comment, so the whole
  // text, quotes included, is taken as the type. The blanks at the end of "host_.* :   " are gone
  // before the message is made.
  const struct {
    const char* line;
    std::string message;
  } cases[] = {
      {"no colon", "Found bad formatted line 'no colon' in acl file '/nonexistent/acl.conf'"},
      {"host_.* :   ", "Found bad formatted line 'host_.* :' in acl file '/nonexistent/acl.conf'"},
      {": all", "Found bad formatted line ': all' in acl file '/nonexistent/acl.conf'"},
      {"x : all;", "Unhandled acl type: ''"},
      {"x : everyone", "Unhandled acl type: 'everyone'"},
      {"x : sys_user", "Bad formatted acl type 'sys_user': no params given"},
      {"x : all(ids)", "Unhandled acl type param 'ids' for acl type 'all'"},
      {"x : self(attributes(a)", "Bad formatted acl type params 'attributes(a'"},
      {"x : sys_group(", "Bad formatted acl entry 'sys_group(': trailing ')' missing"},
      {"x : sys_group(a(b(c)))", "Bad formatted acl type params 'a(b(c))'"},
      {"x : sys_group(a), b))", "Bad formatted acl type params 'a), b)'"},
      {"x : sys_group((a))", "Bad formatted acl type params '(a)'"},
      {"x : sys_group(g, attributes(a, b)", "Bad formatted acl type params 'g, attributes(a, b'"},
      {"x : all() x", "Bad formatted acl entry 'all() x': trailing ')' missing"},
      {"x : \"all # quoted\"", "Unhandled acl type: '\"all # quoted\"'"},
  };
  for (const auto& c : cases) {
    // Names the exception type as well as the text, since callers are promised a ValueError.
    EXPECT_EQ(error_of<exceptions::ValueError>([&] { records({c.line}); }), c.message) << c.line;
  }
}

// Both calls use the same object, so the test also shows that lines given once are not kept for
// the next call.
TEST(BackendACLFile, GivenLinesWinOverTheFile) {
  kelm::testing::TempDir dir;
  kelm::testing::write_file(dir.path() / "acl.conf", "file.* : all\n");
  BackendACLFile file((dir.path() / "acl.conf").string());
  EXPECT_EQ(file.parse({"given.* : self"}).front().first, "given.*");
  // Without an argument the list is empty, which selects the file.
  EXPECT_EQ(file.parse().front().first, "file.*");
}

}  // namespace
}  // namespace kelm::legacy::util
