#pragma once
// The one answer shape of the daemon's JSON handlers outside JSON-RPC (administration, login
// endpoints, add-ons): a handler gives a `RESTResponse` (or a plain value) or throws, and
// `rest_api` turns either into a JSON answer, with "X-Total-Count" and "Link" for paged lists and
// one error body {"class", "code", "status", "message", "details"} whose "details" only
// administrators see (the session of the request context decides).
//
// The paging parameters and the SQL helpers for listing handlers are in paging.hpp.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/request_validation_error.hpp"
#include "common/types/value.hpp"
#include "server/application/app.hpp"
#include "server/application/http_types.hpp"
#include "server/rest/paging.hpp"

namespace vozarerid::rest {

using application::Endpoint;
using application::Responder;
using application::Response;

class RESTResponse {
 public:
  RESTResponse() = default;
  explicit RESTResponse(kelm::types::Value content, std::optional<std::int64_t> total = std::nullopt, int status = 200,
                        Headers headers = {});

  const kelm::types::Value& content() const { return content_; }
  void set_content(kelm::types::Value content) { content_ = std::move(content); }
  // "null", "int", "str", "list" or "dict": the kind of the content.
  std::string_view type() const;

  std::optional<std::int64_t> total() const { return total_; }
  // A total also sets "X-Total-Count".
  void set_total(std::optional<std::int64_t> total);
  // TypeError "RESTResponse total must be integer." for anything but an integer or null.
  void set_total(const kelm::types::Value& total);

  int status() const { return status_; }
  void set_status(int status) { status_ = status; }
  // TypeError "RESTResponse http status must be integer." for anything but an integer.
  void set_status(const kelm::types::Value& status);

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  void set_headers(Headers headers) { headers_ = std::move(headers); }

  // The JSON answer; a content without JSON form fails with TypeError.
  Response to_jsonresponse() const;

 private:
  kelm::types::Value content_;
  std::optional<std::int64_t> total_;
  int status_ = 200;
  Headers headers_;
};

// An error answer: {"class", "code", "status", "message", "details"}; details are null unless the
// request context's session is an administrator's. An error given as details gives its class
// name and its text.
struct ErrorDetails {
  std::variant<std::monostate, std::string, std::exception_ptr, kelm::types::List> value;
};
RESTResponse rest_error_response(std::string message = "An unknown error occurred.", ErrorDetails details = {},
                                 std::optional<std::string> error_class = std::nullopt,
                                 std::optional<std::string> code = std::nullopt, int status = 500, Headers headers = {});

// An error that a handler throws to choose the answer.
class KelmApiException : public kelm::exceptions::KelmError {
 public:
  explicit KelmApiException(std::string message = "An unknown error occurred.", int http_status = 500,
                            std::optional<std::int64_t> code = std::nullopt,
                            std::variant<std::monostate, std::string, std::exception_ptr> error = {});

  std::string_view class_name() const noexcept override { return "KelmApiException"; }
  std::string text() const override { return message(); }

  int http_status() const { return http_status_; }
  std::optional<std::int64_t> code() const { return code_; }
  // The class name of the given error, else "KelmApiException".
  const std::string& error_class() const { return error_class_; }
  // The text of the given error; none without one.
  const std::optional<std::string>& details() const { return details_; }

 private:
  int http_status_;
  std::optional<std::int64_t> code_;
  std::string error_class_;
  std::optional<std::string> details_;
};

// A request that does not fit what the handler takes: answered 422 with class
// "RequestValidationError", the message "Validation error: <what was wrong>" and no details.
using kelm::exceptions::RequestValidationError;
// The 422 answer of a request that failed validation; `details` says what was wrong.
RESTResponse request_validation_response(std::string_view details);

// What a handler gives: a RESTResponse, or a plain value; a map with a non-null "data" is the
// older form {"data", "total"}.
using RestResult = std::variant<RESTResponse, kelm::types::Value>;
using RestHandler = std::function<boost::asio::awaitable<RestResult>(Request&, const Commons&)>;

struct RestOptions {
  // Logged with each call.
  std::string name;
  // The status of every error other than KelmApiException and RequestValidationError; unset: the
  // status of the common error answer (common/exceptions/error_answer.hpp).
  std::optional<int> default_error_status;
  // Where the handler's paging parameters come from; their errors are answered with 422.
  CommonsSource commons = CommonsSource::none;
};

// The body of the answer to an error: its status and the JSON map, "details" already removed for
// callers that are no administrators.
std::pair<int, kelm::types::Map> rest_error_body(const std::exception_ptr& error,
                                                 std::optional<int> default_error_status);

// The endpoint that runs `handler` and answers as above; nothing of a failure reaches the
// middlewares.
Endpoint rest_api(RestOptions options, RestHandler handler);
// The answer of a handler's result for a request (what `rest_api` sends).
Response rest_result_response(RestResult result, const Request& request, const Commons& commons);

}  // namespace vozarerid::rest
