#pragma once
// The hidden files that WebDAV uploads write before renaming them into place (kUploadPrefix): a
// process that ends during an upload leaves its file behind, hidden from every listing, so the
// daemon's start removes them.

#include <vector>

#include "server/webdav/webdav_shares.hpp"

namespace vozarerid::webdav {

// Removes, below the directories of `shares` (at their fixed paths), every upload file that was
// last written before `started` (Unix seconds); newer ones belong to uploads under way. Symbolic
// links are not followed; what cannot be read or removed is logged and skipped.
void remove_upload_leftovers(const std::vector<ShareSpec>& shares, double started);

}  // namespace vozarerid::webdav
