#pragma once
// Readers of the parts of a WebDAV request that come from outside: the XML bodies of PROPFIND,
// PROPPATCH and LOCK, the If, Destination, Range, Depth and Timeout headers, and request paths.
// Each fails with DavError 400 (416 for a range that misses the file, 502 for a destination on
// another server) on input it cannot read; none of them touches a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/webdav/engine/dav_handler.hpp"

namespace vozarerid::webdav {

inline constexpr std::string_view kDavNamespace = "DAV:";

struct QName {
  std::string ns;
  std::string name;
  auto operator<=>(const QName&) const = default;
};

struct PropfindRequest {
  enum class Kind : std::uint8_t { allprop, propname, prop };
  Kind kind = Kind::allprop;
  // For `prop`, and the "include" list of `allprop`.
  std::vector<QName> names;
};
// An empty body asks for all properties.
PropfindRequest parse_propfind(std::string_view body);

struct PropUpdate {
  bool remove = false;
  QName name;
  // For a set: the property element as XML with the namespace declarations it uses.
  std::string xml;
};
// The updates in document order.
std::vector<PropUpdate> parse_proppatch(std::string_view body);

struct LockRequest {
  bool exclusive = true;
  // The owner element's content as XML; empty when none.
  std::string owner;
};
LockRequest parse_lockinfo(std::string_view body);

struct IfCondition {
  bool negate = false;
  bool etag = false;
  // A state token (the text between "<" and ">") or an entity tag with its quotes.
  std::string value;
};
struct IfList {
  // The resource of a tagged list (the text between "<" and ">"); empty for an untagged one.
  std::string resource;
  std::vector<IfCondition> conditions;
};
std::vector<IfList> parse_if_header(std::string_view header);

// The path of a Destination header (an absolute URL or an absolute path), percent-decoded.
// `host`: the request's Host; an absolute URL naming another host fails with 502.
std::string destination_path(std::string_view header, std::string_view host);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// One byte range of a "bytes=" Range header for a body of `size` bytes. None when the header asks
// for several ranges or is not a bytes range (the whole body is sent); DavError 416 when it misses
// the body.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

// Depth: 0, 1 or -1 for infinity; `fallback` when the header is missing.
int parse_depth(std::string_view header, int fallback);
// Timeout: seconds asked for (the first "Second-<n>"), `fallback` for "Infinite" or none.
std::uint64_t parse_timeout(std::string_view header, std::uint64_t fallback);

// Percent-decoding of a path; fails with DavError 400 on a broken escape.
std::string percent_decode(std::string_view text);
// Percent-encoding of a path for an href: everything but unreserved characters and "/".
std::string percent_encode_path(std::string_view path);
// Splits a path at "/" and refuses "." and ".." segments, NUL bytes and (in `raw`, before decoding)
// an encoded "/": the normalised path ("/" and segments joined by "/", a trailing "/" dropped).
// Fails with DavError 403 "Access to '<shown>' denied".
std::string checked_path(std::string_view decoded, std::string_view shown);
// The same check on a raw (percent-encoded) path: an encoded "/" or an encoded dot segment counts.
void check_raw_path(std::string_view raw);

std::string xml_escape(std::string_view text);

}  // namespace vozarerid::webdav
