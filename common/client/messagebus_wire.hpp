#pragma once
// The texts of the bus connection that come from configuration or from the peer: the session
// cookie's encoding, the waits that a refused handshake or a "try again later" close names, and
// the proxy of a connection.

#include <optional>
#include <string>
#include <string_view>

#include "common/client/websocket_client.hpp"

namespace kelm::client {

// Letters, digits and "_.-~/" stay; every other byte becomes "%XX".
std::string percent_encode_cookie_value(std::string_view value);

// The number at the start of a text (at most 9 digits count, more give 1e9); none when it does
// not begin with a digit.
std::optional<double> whole_seconds(std::string_view text);

// The whole seconds after "retry-after:" (case-insensitive, blanks allowed after the colon)
// anywhere in the text; none when no number follows.
std::optional<double> retry_after_in(std::string_view text);
// The whole seconds behind the last line (read in lower case) that begins "retry-after:".
std::optional<double> retry_after_line(std::string_view response_data);

// "[scheme://][user[:password]@]host[:port][/...]" to its parts (user information
// percent-decoded); none for an empty URL.
std::optional<WebSocketProxy> parse_proxy_url(std::string url);
// The proxy for a bus connection to `host`: none without a configured proxy; with "system" the
// one of https_proxy unless no_proxy exempts the host; else the configured URL.
std::optional<WebSocketProxy> proxy_for(const std::optional<std::string>& proxy_url, const std::string& host);

}  // namespace kelm::client
