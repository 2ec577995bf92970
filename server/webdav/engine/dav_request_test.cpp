/*
 * Feeds literal headers, paths and XML bodies to the request readers and compares the values or
 * the error status they give. Failures are mostly checked through `status_of`, which turns a
 * thrown `DavError` into its number, so one table can mix accepted and refused input. The tests
 * share no state and need no server or files.
 */
#include "server/webdav/engine/dav_request.hpp"

#include <gtest/gtest.h>

namespace vozarerid::webdav {
namespace {

// Returns 0 when the call does not throw. Other exception types pass through and fail the test,
// which is why the `std::invalid_argument` case below uses `EXPECT_THROW`.
int status_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const DavError& error) {
    return error.status();
  }
  return 0;
}

TEST(DavRequestTest, IfHeader) {
  const auto lists = parse_if_header(R"(</a/b> (<opaquelocktoken:1> ["etag"]) (Not <DAV:no-lock>))");
  ASSERT_EQ(lists.size(), 2U);
  EXPECT_EQ(lists[0].resource, "/a/b");
  ASSERT_EQ(lists[0].conditions.size(), 2U);
  EXPECT_EQ(lists[0].conditions[0].value, "opaquelocktoken:1");
  EXPECT_TRUE(lists[0].conditions[1].etag);
  EXPECT_EQ(lists[0].conditions[1].value, "\"etag\"");
  // The second list has no tag of its own and takes over the one before it.
  EXPECT_EQ(lists[1].resource, "/a/b");
  EXPECT_TRUE(lists[1].conditions[0].negate);
  for (const std::string bad : {"", "(", "()", "<x>", "(<a>", "(x)", "(Not", "<a> x"}) {
    EXPECT_EQ(status_of([&] { parse_if_header(bad); }), 400) << bad;
  }
}

TEST(DavRequestTest, PathChecks) {
  struct Case {
    std::string raw;
    int status;
  };
  // A status of 0 means accepted. The last row shows that "..x" is no dot segment and that encoded
  // non-ASCII bytes pass.
  for (const Case& c : std::vector<Case>{{"/dav/public/x", 0},
                                         {"/dav/public/../workbench/x", 403},
                                         {"/dav/public/%2e%2E/workbench", 403},
                                         {"/dav/public/.%2E/workbench", 403},
                                         {"/depot/a%2Fb", 403},
                                         {"/depot/a%2fb", 403},
                                         {"/depot/./a", 403},
                                         {"/depot/a%00b", 403},
                                         {"/depot/%zz", 400},
                                         {"/depot/..x/%C3%A4", 0}}) {
    EXPECT_EQ(status_of([&] { check_raw_path(c.raw); }), c.status) << c.raw;
  }
  EXPECT_EQ(checked_path("//a///b/", "x"), "/a/b");
  EXPECT_EQ(checked_path("", "x"), "/");
  try {
    checked_path("/a/../b", "/share/a/../b");
    // Reached only if nothing was thrown, which would otherwise go unnoticed.
    ADD_FAILURE();
  } catch (const DavError& error) {
    EXPECT_STREQ(error.what(), "Access to '/share/a/../b' denied");
  }
}

TEST(DavRequestTest, DestinationAndHeaders) {
  EXPECT_EQ(destination_path("https://localhost:4447/dav/a%20b", "localhost:4447"), "/dav/a b");
  EXPECT_EQ(destination_path("/workbench/x?y", ""), "/workbench/x");
  EXPECT_EQ(status_of([] { destination_path("https://other/x", "localhost:4447"); }), 502);
  // The host matches here, so the 403 comes from the path check.
  EXPECT_EQ(status_of([] { destination_path("https://localhost:4447/a/../b", "localhost:4447"); }), 403);
  EXPECT_EQ(status_of([] { destination_path("relative", "h"); }), 400);
  EXPECT_EQ(parse_depth("", -1), -1);
  EXPECT_EQ(parse_depth("1", -1), 1);
  EXPECT_EQ(status_of([] { parse_depth("2", 0); }), 400);
  // The number is above the signed 32-bit maximum of 2147483647, so it would not survive a
  // narrower signed type.
  EXPECT_EQ(parse_timeout("Infinite, Second-4100000000", 5), 4100000000U);
  EXPECT_EQ(parse_timeout("Infinite", 5), 5U);
  // Each input byte is converted on its own: 0xC3 becomes C3 83 and 0xA4 becomes C2 A4.
  EXPECT_EQ(to_latin1("\xc3\xa4"), "\xc3\x83\xc2\xa4");
  EXPECT_EQ(from_latin1(to_latin1("a\xc3\xa4/\xff")), "a\xc3\xa4/\xff");
  EXPECT_THROW(from_latin1("\xe2\x82\xac"), std::invalid_argument);
}

TEST(DavRequestTest, XmlBodies) {
  const auto lock = parse_lockinfo(
      R"(<a:lockinfo xmlns:a="DAV:"><a:lockscope><a:shared/></a:lockscope><a:locktype><a:write/></a:locktype><a:owner>me &amp; you</a:owner></a:lockinfo>)");
  EXPECT_FALSE(lock.exclusive);
  EXPECT_EQ(lock.owner, "me &amp; you");
  const auto updates = parse_proppatch(
      R"(<propertyupdate xmlns="DAV:"><set><prop><z xmlns="urn:z">1</z></prop></set><remove><prop><y xmlns="urn:y"/></prop></remove></propertyupdate>)");
  ASSERT_EQ(updates.size(), 2U);
  EXPECT_EQ(updates[0].name, (QName{"urn:z", "z"}));
  // The element declares its own default namespace, so the outer "DAV:" is not added to the copy.
  EXPECT_EQ(updates[0].xml, R"(<z xmlns="urn:z">1</z>)");
  EXPECT_TRUE(updates[1].remove);
  EXPECT_EQ(parse_propfind("").kind, PropfindRequest::Kind::allprop);
  // This root has the right local name in a foreign namespace; the next one uses a prefix that is
  // never declared. Both end in 400, but from different checks.
  EXPECT_EQ(status_of([] { parse_propfind("<x:propfind xmlns:x=\"urn:other\"/>"); }), 400);
  EXPECT_EQ(status_of([] { parse_propfind("<u:propfind/>"); }), 400);
  EXPECT_EQ(status_of([] { parse_lockinfo("<lockinfo xmlns=\"DAV:\"/>"); }), 400);
  EXPECT_EQ(status_of([] { parse_propfind(R"(<propfind xmlns="DAV:"><prop><bar:foo xmlns:bar=""/></prop></propfind>)"); }), 400);
}

}  // namespace
}  // namespace vozarerid::webdav
