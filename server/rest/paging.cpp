/*
 * Reads paging parameters from a JSON body or a query string into one Commons, starting from the
 * same defaults, and applies them to SQL text and to the "Link" header. Input of the wrong kind
 * throws RequestValidationError. A handler that sorts and pages must call order_by before
 * pagination, because SQL wants ORDER BY ahead of LIMIT. The functions share no state beyond the
 * Commons passed to them.
 */
#include "server/rest/paging.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/utils/body_codec.hpp"
#include "server/rest/rest.hpp"
#include "server/application/websocket_endpoint.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::rest {

using namespace application;
namespace {

using kelm::types::Value;

std::int64_t integer_member(const Value& value, std::string_view name) {
  if (!value.is_int()) throw RequestValidationError(fmt::format("'{}' must be an integer", name));
  return value.as_int();
}

std::int64_t integer_text(const std::string& text, std::string_view name) {
  std::int64_t number = 0;
  const auto* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, number);
  // Both checks are needed: "2x" parses as 2 but stops early, while empty text and numbers beyond
  // 64 bits set the error.
  if (error != std::errc() || at != end) throw RequestValidationError(fmt::format("'{}' must be an integer", name));
  return number;
}

bool boolean_text(const std::string& text, std::string_view name) {
  if (text == "true" || text == "1" || text == "True") return true;
  if (text == "false" || text == "0" || text == "False") return false;
  throw RequestValidationError(fmt::format("'{}' must be a boolean", name));
}

Commons defaults() {
  Commons commons;
  commons.page_number = 1;
  commons.per_page = 20;
  commons.sort_desc = true;
  return commons;
}

}  // namespace

Commons common_parameters(std::string_view body) {
  Commons commons = defaults();
  // A blank body is not valid JSON, so it is caught before the decoder and means "all defaults".
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return commons;
  Value parsed;
  try {
    parsed = kelm::utils::decode_body(body, "json");
  } catch (const std::exception& error) {
    // Rethrown as a validation error so that rest_api answers 422 instead of the handler's default
    // error status.
    throw RequestValidationError(fmt::format("Invalid JSON body: {}", error.what()));
  }
  if (!parsed.is_map()) throw RequestValidationError("The body must be a JSON object");
  const auto& map = parsed.as_map();
  // A null "filterQuery" or "sortBy" counts as absent; the other members go straight to their type
  // check when present.
  if (const auto* value = map.find("filterQuery"); value != nullptr && !value->is_null()) {
    if (!value->is_string()) throw RequestValidationError("'filterQuery' must be a string");
    commons.filter_query = value->as_string();
  }
  if (const auto* value = map.find("pageNumber")) commons.page_number = integer_member(*value, "pageNumber");
  if (const auto* value = map.find("perPage")) commons.per_page = integer_member(*value, "perPage");
  if (const auto* value = map.find("sortBy"); value != nullptr && !value->is_null()) {
    if (!value->is_list()) throw RequestValidationError("'sortBy' must be a list of strings");
    // Collected aside, so sort_by is set only once the whole list has passed the check.
    std::vector<std::string> columns;
    for (const auto& column : value->as_list()) {
      if (!column.is_string()) throw RequestValidationError("'sortBy' must be a list of strings");
      columns.push_back(column.as_string());
    }
    commons.sort_by = std::move(columns);
  }
  if (const auto* value = map.find("sortDesc")) {
    if (!value->is_bool()) throw RequestValidationError("'sortDesc' must be a boolean");
    commons.sort_desc = value->as_bool();
  }
  return commons;
}

Commons common_query_parameters(std::string_view query) {
  Commons commons = defaults();
  QueryParams params;
  try {
    params = parse_query(query);
  } catch (const std::exception& error) {
    throw RequestValidationError(error.what());
  }
  // When a parameter is repeated, its last value counts: "perPage=10&perPage=50" gives 50.
  // "sortBy" differs, as its values go to parse_list together.
  if (auto values = query_values(params, "filterQuery")) commons.filter_query = values->back();
  if (auto values = query_values(params, "pageNumber")) commons.page_number = integer_text(values->back(), "pageNumber");
  if (auto values = query_values(params, "perPage")) commons.per_page = integer_text(values->back(), "perPage");
  if (auto values = query_values(params, "sortDesc")) commons.sort_desc = boolean_text(values->back(), "sortDesc");
  commons.sort_by = parse_list(query_values(params, "sortBy"));
  return commons;
}

std::string order_by(std::string query, const Commons& commons, const std::vector<std::string>& allowed_columns) {
  if (!commons.sort_by || commons.sort_by->empty()) return query;
  const char* direction = commons.sort_desc.value_or(false) ? "DESC" : "ASC";
  std::string terms;
  for (const auto& column : *commons.sort_by) {
    // A column name cannot be bound as a statement parameter, so it has to match the handler's
    // list exactly before it becomes part of the SQL text. One unknown column refuses the whole
    // request.
    if (std::find(allowed_columns.begin(), allowed_columns.end(), column) == allowed_columns.end()) {
      throw RequestValidationError(fmt::format("Invalid sort column '{}'", column));
    }
    if (!terms.empty()) terms += ", ";
    terms += backend::mysql::quote_identifier(column) + " " + direction;
  }
  return query + " ORDER BY " + terms;
}

std::string pagination(std::string query, const Commons& commons) {
  // Zero means no limit, and "pageNumber" then has no effect either.
  if (!commons.per_page || *commons.per_page == 0) return query;
  if (*commons.per_page < 0) throw RequestValidationError("'perPage' must not be negative");
  query += fmt::format(" LIMIT {}", *commons.per_page);
  const std::int64_t page = commons.page_number.value_or(1);
  // Pages count from 1: page 3 with 20 per page gives "LIMIT 20 OFFSET 40". Page 1 and lower
  // numbers get no OFFSET.
  if (page > 1) query += fmt::format(" OFFSET {}", (page - 1) * *commons.per_page);
  return query;
}

Headers create_link_header(std::int64_t total, const Commons& commons, std::string_view url) {
  Headers headers;
  // An unset "perPage" counts as 1 here, so a total of 5 gives 5 as the last page.
  const std::int64_t per_page = commons.per_page.value_or(1);
  if (url.empty() || per_page <= 0) return headers;
  const double pages = static_cast<double>(total) / static_cast<double>(per_page);
  // Exactly one full page needs no links: 20 rows at 20 per page give 1.0.
  if (!(pages > 1)) return headers;
  const std::int64_t page = commons.page_number.value_or(1);
  // Rounded up to count a partly filled last page: 45 rows at 20 per page are 2.25 pages, so the
  // last is 3.
  const auto last = static_cast<std::int64_t>(std::ceil(pages));

  const auto question = url.find('?');
  std::string base(url.substr(0, question));
  base += '?';
  if (question != std::string_view::npos) {
    std::string_view rest = url.substr(question + 1);
    // The fragment is cut off, as a parameter appended after '#' would not belong to the query.
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (!piece.empty() && !piece.starts_with("pageNumber")) {
        base += piece;
        base += '&';
      }
      // Without this break the loop would not end: npos + 1 wraps to 0 and remove_prefix would
      // remove nothing.
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  headers.set("Link", fmt::format("<{0}pageNumber={1}>; rel=\"next\", <{0}pageNumber={2}>; rel=\"last\"", base,
                                  page + 1, last));
  return headers;
}

std::string request_url(const Request& request) {
  const auto host = request.headers.get("Host");
  return fmt::format("https://{}{}", host.value_or("localhost"), request.target);
}

}  // namespace vozarerid::rest
