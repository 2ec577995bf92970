#pragma once
// The HTTP layer of the service client, on libcurl: one session whose settings (default headers,
// basic authentication, client certificate, proxy) and cookie store apply to every request, and
// whose DNS cache, TLS sessions and connection pool are shared by all threads through one libcurl
// share handle. Each request runs on an easy handle of its own in the calling thread.
//
// Every method may be called from any thread; settings changed while a request runs apply to the
// next one.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::client {

// Header fields in their order; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::string value_or(std::string_view name, std::string_view fallback) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// How a request verifies the server's certificate.
struct TrustSetting {
  enum class Mode { default_store, ca_file, none };
  Mode mode = Mode::default_store;
  std::string ca_file;

  static TrustSetting no_verification() { return {Mode::none, {}}; }
  static TrustSetting file(std::string path) { return {Mode::ca_file, std::move(path)}; }
  // "False", the CA file, or "True" (the default trust store), for log lines.
  std::string text() const;
  bool operator==(const TrustSetting&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A streamed request body of `upload_size` bytes: the reader fills the buffer and returns the
  // number of bytes it put there, 0 at the end.
  std::function<std::size_t(char* buffer, std::size_t size)> upload_reader;
  std::uint64_t upload_size = 0;
  // A streamed answer: the body goes here piece by piece instead of into the answer.
  std::function<void(std::string_view piece)> body_sink;
  // Seconds. The read time-out ends a request on which no byte moved for that long once the
  // connection stands; 0 switches it off.
  double connect_timeout = 10.0;
  double read_timeout = 60.0;
  TrustSetting trust;
  // Plain http as well as https, redirects included: only for public documents fetched without
  // credentials (metadata, health pages); the session's basic authentication and cookies are
  // then not sent.
  bool allow_http = false;
};

struct HttpAnswer {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  // Decoded when the answer was gzip or deflate encoded.
  std::string body;
};

// A request that got no answer. `code` is libcurl's result code; `text` describes the failure.
class HttpFailure : public std::runtime_error {
 public:
  enum class Kind { tls, timeout, other };
  HttpFailure(Kind kind, int code, const std::string& text) : std::runtime_error(text), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
};

struct ClientCertificate {
  std::string cert_file;
  std::string key_file;
  std::string key_password;
};

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends the request with the session's settings and cookies and returns the answer, whatever
  // its status. HttpFailure when no answer came.
  HttpAnswer perform(const HttpRequest& request);

  void set_default_headers(HttpHeaders headers);
  HttpHeaders default_headers() const;
  // None: no basic authentication.
  void set_basic_auth(std::optional<std::pair<std::string, std::string>> credentials);
  void set_client_certificate(std::optional<ClientCertificate> certificate);
  // An explicit proxy for https requests; none follows the process environment.
  void set_proxy(std::optional<std::string> proxy_url);

  // Cookies as name and value, in the order they were set.
  std::vector<std::pair<std::string, std::string>> cookies() const;
  void clear_cookies();
  void set_cookie(std::string name, std::string value);

  // Closes the pooled connections; requests under way finish on theirs.
  void close_connections();

  struct Share;

 private:
  struct Settings {
    HttpHeaders default_headers;
    std::optional<std::pair<std::string, std::string>> basic_auth;
    std::optional<ClientCertificate> client_certificate;
    std::optional<std::string> proxy_url;
  };
  void store_cookies(const HttpHeaders& headers);

  mutable std::mutex mutex_;
  Settings settings_;
  std::vector<std::pair<std::string, std::string>> cookies_;
  std::shared_ptr<Share> share_;
};

}  // namespace kelm::client
