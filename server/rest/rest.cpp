/*
 * Wraps handlers of JSON endpoints so that a result and an exception both end as one JSON answer.
 * rest_api reads the paging parameters, awaits the handler and passes its result to
 * rest_result_response; what is thrown on the way is logged and turned into a status and body by
 * rest_error_body. Both paths meet in json_answer, followed by a single send. The session in the
 * request context decides whether error details are shown, so error bodies must be built while
 * that context is current.
 */
#include "server/rest/rest.hpp"

#include <fmt/format.h>

#include "common/exceptions/error_answer.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/body_codec.hpp"
#include "server/application/request_context.hpp"

namespace vozarerid::rest {

using namespace application;
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& rest_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.rest");
  return logger;
}

// No session counts as no administrator, so details stay hidden from callers who are not logged
// in.
bool caller_is_admin() {
  const auto session = contextvar_client_session.get();
  return session && session->is_admin();
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Class name and text of an error.
std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  kelm::exceptions::ErrorAnswer answer = kelm::exceptions::error_answer(error);
  return {std::move(answer.class_name), std::move(answer.message)};
}

// A refusal of outside input is no fault of ours: only the rest is logged as an error.
void log_failure(const std::exception_ptr& failure, std::string_view handler) {
  switch (kelm::exceptions::error_answer(failure).log_level) {
    case kelm::exceptions::ErrorLogLevel::debug:
      rest_log().debug("Error in REST handler {}: {}", handler, kelm::exceptions::exception_text(failure));
      break;
    case kelm::exceptions::ErrorLogLevel::warning:
      rest_log().warning("Error in REST handler {}: {}", handler, kelm::exceptions::exception_text(failure));
      break;
    case kelm::exceptions::ErrorLogLevel::error:
      rest_log().log_exception(kelm::logging::ERROR, failure, "Error in REST handler {}", handler);
      break;
  }
}

Response json_answer(int status, const Value& body, Headers headers) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  // Set after the handler's headers are taken over, so the JSON type replaces a "Content-Type"
  // among them.
  response.headers.set("Content-Type", kelm::utils::media_type("json"));
  kelm::utils::encode_body(body, "json", response.body);
  return response;
}

}  // namespace

RESTResponse::RESTResponse(Value content, std::optional<std::int64_t> total, int status, Headers headers)
    : content_(std::move(content)), status_(status), headers_(std::move(headers)) {
  // Runs in the body because it writes "X-Total-Count" into headers_, which must already hold the
  // given headers.
  set_total(total);
}

// A kind not tested here, such as a boolean, is reported as "null" too.
std::string_view RESTResponse::type() const {
  if (content_.is_int()) return "int";
  if (content_.is_string()) return "str";
  if (content_.is_list()) return "list";
  if (content_.is_map()) return "dict";
  return "null";
}

void RESTResponse::set_total(std::optional<std::int64_t> total) {
  total_ = total;
  if (total) headers_.set("X-Total-Count", std::to_string(*total));
}

void RESTResponse::set_total(const Value& total) {
  // The explicit optional selects the other overload, which does the storing and sets the header.
  if (total.is_null()) return set_total(std::optional<std::int64_t>());
  if (!total.is_int()) throw kelm::exceptions::TypeError("RESTResponse total must be integer.");
  set_total(std::optional<std::int64_t>(total.as_int()));
}

void RESTResponse::set_status(const Value& status) {
  if (!status.is_int()) throw kelm::exceptions::TypeError("RESTResponse http status must be integer.");
  status_ = static_cast<int>(status.as_int());
}

Response RESTResponse::to_jsonresponse() const { return json_answer(status_, content_, headers_); }

RESTResponse rest_error_response(std::string message, ErrorDetails details, std::optional<std::string> error_class,
                                 std::optional<std::string> code, int status, Headers headers) {
  Value details_value;
  if (const auto* text = std::get_if<std::string>(&details.value)) {
    details_value = *text;
  } else if (const auto* error = std::get_if<std::exception_ptr>(&details.value)) {
    auto [name, text_of_error] = describe(*error);
    // The class of the exception replaces an error_class passed by the caller.
    error_class = std::move(name);
    details_value = std::move(text_of_error);
  } else if (const auto* list = std::get_if<List>(&details.value)) {
    details_value = *list;
  }
  // Done after the details are worked out, so one check covers text, exception and list alike. The
  // key stays in the body as null, whereas rest_error_body removes it.
  if (!caller_is_admin()) details_value = Value();
  Map body{{"class", optional_text(error_class)},
           {"code", optional_text(code)},
           {"status", status},
           {"message", std::move(message)},
           {"details", std::move(details_value)}};
  return RESTResponse(Value(std::move(body)), std::nullopt, status, std::move(headers));
}

// A cause given as an exception lends its class name and text to the answer, while message and
// status remain those passed here. A cause given as text leaves the class at "KelmApiException".
KelmApiException::KelmApiException(std::string message, int http_status, std::optional<std::int64_t> code,
                                   std::variant<std::monostate, std::string, std::exception_ptr> error)
    : KelmError(std::move(message)), http_status_(http_status), code_(code), error_class_("KelmApiException") {
  if (const auto* text = std::get_if<std::string>(&error)) {
    // A null exception_ptr is treated as no cause, since there would be nothing to describe.
    details_ = *text;
  } else if (const auto* cause = std::get_if<std::exception_ptr>(&error); cause != nullptr && *cause) {
    auto [name, text_of_error] = describe(*cause);
    error_class_ = std::move(name);
    details_ = std::move(text_of_error);
  }
}

RESTResponse request_validation_response(std::string_view details) {
  return RESTResponse(Value(Map{{"class", "RequestValidationError"},
                                {"code", Value()},
                                {"status", 422},
                                {"message", fmt::format("Validation error: {}", details)},
                                {"details", Value()}}),
                      std::nullopt, 422);
}

// Rethrows the stored exception to sort it by type. KelmApiException keeps its own status and a
// validation error is 422; default_error_status applies only to the rest, so with 400 set a
// std::runtime_error answers 400 and a KelmApiException with 404 still answers 404.
std::pair<int, Map> rest_error_body(const std::exception_ptr& error, std::optional<int> default_error_status) {
  int status = 500;
  Map body;
  try {
    std::rethrow_exception(error);
  } catch (const KelmApiException& api) {
    status = api.http_status();
    body = Map{{"class", api.error_class()},
               {"code", api.code() ? Value(*api.code()) : Value()},
               {"status", status},
               {"message", api.message()},
               {"details", optional_text(api.details())}};
  } catch (const RequestValidationError& invalid) {
    // The map is copied into the returned pair before the temporary response is destroyed. This
    // return skips the administrator check below, so "details" remains in the body, as null, for
    // every caller.
    return {422, request_validation_response(invalid.what()).content().as_map()};
  } catch (...) {
    const kelm::exceptions::ErrorAnswer answer = kelm::exceptions::error_answer(error);
    status = default_error_status.value_or(answer.status);
    body = Map{{"class", answer.class_name},
               {"code", Value()},
               {"status", status},
               {"message", answer.message},
               {"details", answer.details}};
  }
  if (!caller_is_admin()) body.erase("details");
  return {status, std::move(body)};
}

// Takes either form of result. A RESTResponse keeps its own status and headers, while a plain
// value is answered with 200.
Response rest_result_response(RestResult result, const Request& request, const Commons& commons) {
  if (auto* response = std::get_if<RESTResponse>(&result)) {
    if (response->total() && *response->total() != 0) {
      const Headers link = create_link_header(*response->total(), commons, request_url(request));
      // Merged one by one, so the headers the handler has set, "X-Total-Count" among them, are
      // kept.
      for (const auto& [name, value] : link.fields()) response->headers().set(name, value);
    }
    return response->to_jsonresponse();
  }
  auto& value = std::get<Value>(result);
  if (value.is_map()) {
    const auto& map = value.as_map();
    // Without a "data" member, or with a null one, the whole map is the answer, sent by the last
    // line.
    if (const auto* data = map.find("data"); data != nullptr && !data->is_null()) {
      // Empty data is answered as null: {"data": [], "total": 0} gives the body null and no paging
      // headers.
      const bool empty = (data->is_list() && data->as_list().empty()) || (data->is_map() && data->as_map().empty()) ||
                         (data->is_string() && data->as_string().empty());
      Headers headers;
      const auto* total = map.find("total");
      if (total != nullptr && total->is_int() && total->as_int() != 0) {
        headers = create_link_header(total->as_int(), commons, request_url(request));
        // Must follow the assignment above, which replaces the whole header set.
        headers.set("X-Total-Count", std::to_string(total->as_int()));
      }
      return json_answer(200, empty ? Value() : *data, std::move(headers));
    }
  }
  return json_answer(200, value, {});
}

Endpoint rest_api(RestOptions options, RestHandler handler) {
  // The coroutine reaches options and handler through the closure, not through copies in its own
  // frame, so the endpoint must outlive each call it has started.
  return [options = std::move(options), handler = std::move(handler)](
             Request& request, Responder& responder) -> boost::asio::awaitable<void> {
    rest_log().debug("rest_api method name: {}", options.name);
    // Carries the exception out of the catch block, where C++ does not allow co_await, to the
    // handling below.
    std::exception_ptr failure;
    Response answer;
    try {
      // Parsed inside the try block, so bad paging parameters are answered like a handler's error
      // and the handler is not run.
      Commons commons;
      if (options.commons == CommonsSource::body) commons = common_parameters(request.body);
      if (options.commons == CommonsSource::query) commons = common_query_parameters(request.query);
      RestResult result = co_await handler(request, commons);
      // Also inside the try block: a result that cannot be encoded as JSON becomes an error
      // answer.
      answer = rest_result_response(std::move(result), request, commons);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log_failure(failure, options.name);
      auto [status, body] = rest_error_body(failure, options.default_error_status);
      answer = json_answer(status, Value(std::move(body)), {});
    }
    // Outside the try block, so a failing send does not lead to a second answer; its exception
    // passes to the caller.
    co_await responder.send(std::move(answer));
  };
}

}  // namespace vozarerid::rest
