#pragma once
// The paging parameters of listing handlers ("commons") and what they do to a database query and
// to the answer's "Link" header. Sorting takes only columns that the handler allows and writes
// them as quoted identifiers; "filterQuery" is for handlers to bind as a value, never to splice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/application/http_types.hpp"

namespace vozarerid::rest {

using application::Headers;
using application::Request;

// Parsed parameters carry the defaults (page 1, 20 per page, descending); a handler without
// paging parameters has none of them set.
struct Commons {
  std::optional<std::string> filter_query;
  std::optional<std::int64_t> page_number;
  std::optional<std::int64_t> per_page;
  std::optional<std::vector<std::string>> sort_by;
  std::optional<bool> sort_desc;
};

enum class CommonsSource { none, body, query };

// The members "filterQuery", "pageNumber", "perPage", "sortBy" and "sortDesc" of a JSON body (a
// map, or empty text); RequestValidationError for a body or member of the wrong kind.
Commons common_parameters(std::string_view body);
// The same names as query parameters; "sortBy" may repeat or be one bracketed list.
Commons common_query_parameters(std::string_view query);

// `query` with ORDER BY over the "sortBy" columns (all DESC when "sortDesc" is true, else ASC),
// each a quoted identifier; unchanged without "sortBy". RequestValidationError (422) for a column
// not in `allowed_columns`.
std::string order_by(std::string query, const Commons& commons, const std::vector<std::string>& allowed_columns);
// `query` with LIMIT "perPage" and, from page 2 on, OFFSET; unchanged without "perPage".
std::string pagination(std::string query, const Commons& commons);

// {"Link": next and last page} when the total spans more than one page; empty otherwise. `url` is
// the request's absolute URL.
Headers create_link_header(std::int64_t total, const Commons& commons, std::string_view url);
// The absolute URL of a request as the client addressed it (scheme https, the Host header).
std::string request_url(const Request& request);

}  // namespace vozarerid::rest
