#pragma once
// The Content-Disposition header field (RFC 6266): read from uploads, written on downloads. The
// reader takes whatever a client sends: parameters it cannot read are left out, never an error.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vozarerid::filetransfer {

struct ContentDisposition {
  // The disposition type in lower case ("attachment", "form-data"); empty when none was given.
  std::string type;
  // Parameters in their order, names in lower case, values unquoted. The value of an extended
  // parameter ("filename*", RFC 8187) is decoded to UTF-8; one in a charset other than UTF-8 and
  // ISO-8859-1, or not decodable, is left out.
  std::vector<std::pair<std::string, std::string>> parameters;

  // The first parameter of that (lower-case) name.
  const std::string* parameter(std::string_view name) const;
  // "filename*" before "filename"; a plain value that is no UTF-8 is read as ISO-8859-1.
  std::optional<std::string> filename() const;
};

ContentDisposition parse_content_disposition(std::string_view value);

// "attachment" with the file name: quoted when it is printable ASCII without '"', '\' and '%',
// else as an ASCII stand-in followed by the extended UTF-8 form (RFC 6266 section 4.3).
std::string attachment_disposition(std::string_view filename);

// The media type that a file name's extension suggests (one small table); none for others.
std::optional<std::string_view> media_type_for(std::string_view filename);

}  // namespace vozarerid::filetransfer
