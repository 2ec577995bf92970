#pragma once
// An HTTP error: raised anywhere in request handling to answer with a chosen status, detail text
// and extra headers; the session middleware turns it into the answer.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelm::exceptions {

class HttpError : public std::runtime_error {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  HttpError(int status_code, std::string detail, HeaderList headers = {})
      : std::runtime_error(detail), status_code_(status_code), detail_(std::move(detail)), headers_(std::move(headers)) {}

  int status_code() const noexcept { return status_code_; }
  const std::string& detail() const noexcept { return detail_; }
  const HeaderList& headers() const noexcept { return headers_; }

 private:
  int status_code_;
  std::string detail_;
  HeaderList headers_;
};

}  // namespace kelm::exceptions
