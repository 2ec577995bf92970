#pragma once
// What a request needs of its caller, judged for every path it names: the request path and, for
// COPY and MOVE, the Destination it writes to. A request that names two places needs the rights
// of both; judging the request path alone would let a caller write where only his source is open
// to him (a public share copied over the depot).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/application/http_types.hpp"

namespace vozarerid::auth {

// GET, HEAD, OPTIONS and PROPFIND only read; every other method may change something.
bool reading_method(std::string_view method);

// The rule of one path.
struct PathAccess {
  // ACCESS_ROLE_PUBLIC, ACCESS_ROLE_AUTHENTICATED or ACCESS_ROLE_ADMIN.
  std::string_view role;
  // A change in the depot share ("/depot", "/dav/depot"): besides the administrator role, a
  // server's session or the file-admin group.
  bool file_admin = false;
};

// The rule of `path` (as requested, percent-encoded) for `method`: the stricter of the rules of
// the path as given and of the path it names once decoded, since the WebDAV engines decode the
// path before they pick the share.
PathAccess path_access(std::string_view path, std::string_view method, const std::vector<std::string>& public_path);

// The path of a Destination header (an absolute URL or an absolute path), as given (still
// percent-encoded); none when it names no absolute path.
std::optional<std::string> destination_target(std::string_view header);

struct RequestAccess {
  // The stricter of the rules of the request path and of the destination.
  PathAccess rule;
  // COPY and MOVE: the rule of writing at their Destination; a Destination that names no plain
  // absolute path (relative, or with dot segments) needs every right.
  std::optional<PathAccess> destination;
  // Not a reading method: refused to read-only administrators.
  bool changes = false;
};

RequestAccess request_access(std::string_view path, std::string_view method, const application::Headers& headers,
                             const std::vector<std::string>& public_path);

}  // namespace vozarerid::auth
