/*
 * Checks get_file_infos_from_dav_xml against literal XML: one listing that must parse into entries
 * in document order, and three inputs that must be refused with ValueError. Entries are compared
 * as whole DAVFileInfo values, and two of them also serve to check name and relative_path.
 */
#include "common/client/dav_listing.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::client {
namespace {

// Five responses, of which three become entries: the path ending in ".." and the response without
// a href are left out.
constexpr std::string_view kRepositoryListing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
  <D:response><D:href>/repository/</D:href><D:propstat><D:prop>
    <D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  </D:response>
  <D:response><D:href>/repository/a.txt</D:href><D:propstat><D:prop>
    <D:resourcetype/><D:getcontentlength>10</D:getcontentlength><D:getcontenttype>text/plain</D:getcontenttype>
  </D:prop></D:propstat></D:response>
  <D:response><D:href>/repository/sub%20dir/</D:href><D:propstat><D:prop>
    <D:getcontenttype>httpd/unix-directory</D:getcontenttype></D:prop></D:propstat></D:response>
  <D:response><D:href>/repository/..</D:href><D:propstat><D:prop/></D:propstat></D:response>
  <D:response><D:status>HTTP/1.1 404</D:status></D:response>
</D:multistatus>)";

TEST(DavListingTest, EntriesInDocumentOrder) {
  // Trailing slashes are gone, %20 is decoded to a space, and a directory without a length gets
  // size 0.
  const std::vector<DAVFileInfo> expected = {
      {"/repository", "dir", 0}, {"/repository/a.txt", "file", 10}, {"/repository/sub dir", "dir", 0}};
  EXPECT_EQ(get_file_infos_from_dav_xml(kRepositoryListing), expected);
  EXPECT_EQ(expected[2].name(), "sub dir");
  EXPECT_EQ(expected[1].relative_path("/repository"), "a.txt");
}

TEST(DavListingTest, RefusesOtherDocuments) {
  EXPECT_EQ(testing::error_of<exceptions::ValueError>(
                [] { get_file_infos_from_dav_xml(R"(<D:multistatus xmlns:D="DAV:"><D:other/></D:multistatus>)"); }),
            "No valid davxml given");
  EXPECT_THROW(get_file_infos_from_dav_xml("<unclosed"), exceptions::ValueError);
  // A href is present here, but the length "x" is not a number.
  EXPECT_THROW(get_file_infos_from_dav_xml(R"(<m><response><href>/a</href><propstat><prop>
                 <getcontentlength>x</getcontentlength></prop></propstat></response></m>)"),
               exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::client
