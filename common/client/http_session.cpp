/*
 * Runs one blocking libcurl transfer per request and turns its outcome into an answer or an
 * exception. perform copies the settings, cookies and share pointer under the session mutex,
 * borrows an easy handle from that share, and lets the callbacks fill a Transfer on its stack
 * while libcurl runs. Afterwards a stored callback exception outranks libcurl's result code; on
 * success the answer's cookies go back into the session and a gzip or deflate body is decoded. The
 * share owns the idle handles and locks and is held by shared_ptr, so replacing it leaves running
 * requests on the old one.
 */
#include "common/client/http_session.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/utils/compression.hpp"
#include "common/utils/text.hpp"

namespace kelm::client {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The function-local static runs the initialisation once, even with several threads arriving
// together. Its result is kept, so after a failure each later call throws the same error again.
void global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(result));
}

using Clock = std::chrono::steady_clock;

// What one transfer collects, reached from libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpAnswer answer;
  std::size_t upload_offset = 0;
  bool connected = false;
  // Starts at -1, a total no transfer can have, so the first check after connecting counts as
  // progress even at 0 bytes.
  curl_off_t moved = -1;
  Clock::time_point last_progress;
  bool read_timed_out = false;
  // An exception must not pass through libcurl's C frames, so the body and upload callbacks park
  // it here and perform rethrows it.
  std::exception_ptr callback_error;
};

// Called once per header line. The return value must equal the size received, otherwise libcurl
// aborts the transfer; a line with neither a status nor a colon, such as the blank one that ends
// the headers, is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  line = utils::trim(line, "\r\n");
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or "100 Continue") replaces what came before.
    transfer.answer.headers = {};
    // "HTTP/1.1 404 Not Found" has its first spaces at 8 and 12, so the reason is "Not Found"; a
    // line with a single space gives an empty reason.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    transfer.answer.reason = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.answer.headers.add(std::string(utils::trim(line.substr(0, colon))),
                                std::string(utils::trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  if (!transfer.request->body_sink) {
    transfer.answer.body.append(piece);
    return piece.size();
  }
  try {
    transfer.request->body_sink(piece);
  } catch (...) {
    transfer.callback_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return piece.size();
}

// Fills libcurl's buffer from the upload_reader if there is one, else from request.body at the
// running offset. Returning 0 ends the upload.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const HttpRequest& request = *transfer.request;
  try {
    if (request.upload_reader) return request.upload_reader(buffer, size * count);
  } catch (...) {
    transfer.callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  // With a body of 100 bytes and a 64-byte buffer the calls return 64, 36 and then 0.
  const std::size_t n = std::min(size * count, request.body.size() - transfer.upload_offset);
  std::memcpy(buffer, request.body.data() + transfer.upload_offset, n);
  transfer.upload_offset += n;
  return n;
}

// The read time-out: a watchdog over the bytes moved once the connection stands.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!transfer.connected) {
    // Set once the connection (new or reused) is ready for the request.
    curl_off_t ready_time = 0;
    // Stays 0 during name lookup, connecting and the TLS handshake, which the connect time-out
    // covers; the read clock starts after that.
    curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &ready_time);
    if (ready_time == 0) return 0;
    transfer.connected = true;
    transfer.last_progress = now;
  }
  const curl_off_t moved = downloaded + uploaded;
  if (moved != transfer.moved) {
    transfer.moved = moved;
    transfer.last_progress = now;
    return 0;
  }
  const double read_timeout = transfer.request->read_timeout;
  // With a read_timeout of 60, a request whose total last changed at second 5 is ended at the
  // first check from second 65 on.
  if (read_timeout > 0 && now - transfer.last_progress >= std::chrono::duration<double>(read_timeout)) {
    // The non-zero return makes libcurl abort; the flag lets perform tell this from other failures
    // and report a time-out.
    transfer.read_timed_out = true;
    return 1;
  }
  return 0;
}

// Sorts libcurl's result codes into TLS failures and the rest; perform uses it to choose the Kind
// of the HttpFailure. For send and receive errors the code is ambiguous, so the error text
// decides.
bool is_tls_failure(CURLcode code, std::string_view text) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // Alerts of the server after a TLS 1.3 handshake (a client certificate refused) come with
      // the first read.
      return utils::to_lower(text).find("ssl") != std::string::npos;
    default:
      return false;
  }
}

}  // namespace

void HttpHeaders::set(std::string name, std::string value) {
  erase(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals(field.first, name); });
}

// The view points into fields_, so it is valid until the headers are changed or destroyed;
// value_or returns a copy instead.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpHeaders::value_or(std::string_view name, std::string_view fallback) const {
  return std::string(get(name).value_or(fallback));
}

std::string TrustSetting::text() const {
  switch (mode) {
    case Mode::none: return "False";
    case Mode::ca_file: return ca_file;
    case Mode::default_store: break;
  }
  return "True";
}

// The libcurl share handle with one lock per kind of shared data.
struct HttpSession::Share {
  // global_init has to come before the share is created. libcurl is given this object's address
  // for its lock callbacks, so the object must stay where it is, hence the deleted copy operations
  // below.
  Share() {
    global_init();
    handle = curl_share_init();
    if (handle == nullptr) throw std::runtime_error("libcurl: cannot create a share handle");
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
      curl_share_setopt(handle, CURLSHOPT_SHARE, data);
    }
  }
  ~Share() {
    // The idle handles are still attached to the share, and libcurl refuses to clean up a share
    // that is in use, so they go first.
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_share_cleanup(handle);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // Shared and exclusive access both take the whole mutex. The remainder keeps the index inside
    // the array for whatever kind libcurl names.
    static_cast<Share*>(user)->mutexes[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle = nullptr;
  std::array<std::mutex, kLocks> mutexes;
  // Easy handles of finished requests, reset and used again: making one allocates its buffers.
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
};

namespace {

// An easy handle for one request, taken from the share's idle handles and given back after it.
class EasyHandle {
 public:
  explicit EasyHandle(HttpSession::Share& share) : share_(share) {
    {
      std::lock_guard lock(share_.idle_mutex);
      if (!share_.idle.empty()) {
        handle_ = share_.idle.back();
        share_.idle.pop_back();
      }
    }
    if (handle_ != nullptr) {
      // Options of the previous request, such as switched-off certificate checks or a proxy, would
      // otherwise carry over. The reset keeps the handle's share attachment.
      curl_easy_reset(handle_);
    } else {
      handle_ = curl_easy_init();
      if (handle_ == nullptr) {
        throw HttpFailure(HttpFailure::Kind::other, CURLE_FAILED_INIT, "libcurl: cannot create a handle");
      }
    }
  }
  ~EasyHandle() {
    // The handle must not keep pointers into this request's buffers.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    std::lock_guard lock(share_.idle_mutex);
    if (share_.idle.size() < kMaxIdle) {
      share_.idle.push_back(handle_);
    } else {
      curl_easy_cleanup(handle_);
    }
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  HttpSession::Share& share_;
  CURL* handle_ = nullptr;
};

}  // namespace

HttpSession::HttpSession() : share_(std::make_shared<Share>()) {}
HttpSession::~HttpSession() = default;

HttpAnswer HttpSession::perform(const HttpRequest& request) {
  Settings settings;
  // Declared before the EasyHandle, so it is destroyed after it: the handle's destructor still
  // needs the share, even when close_connections has replaced the session's.
  std::shared_ptr<Share> share;
  std::string cookie_header;
  {
    std::lock_guard lock(mutex_);
    // The copies let other threads change settings during the transfer, and the strings whose
    // c_str() is passed below live until this method returns.
    settings = settings_;
    share = share_;
    for (const auto& [name, value] : cookies_) {
      if (!cookie_header.empty()) cookie_header += "; ";
      cookie_header += name + "=" + value;
    }
  }
  EasyHandle easy(*share);
  CURL* handle = easy.get();
  Transfer transfer;
  transfer.request = &request;
  transfer.easy = handle;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  curl_easy_setopt(handle, CURLOPT_SHARE, share->handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Said, not left to the library's default: requests go out without waiting for acknowledgements.
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
  // Redirects are followed as far as they stay on HTTPS: credentials never go out in the clear.
  const char* protocols = request.allow_http ? "http,https" : "https";
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // libcurl does not call the progress function unless this is 0, and without those calls the read
  // time-out would not work.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(request.connect_timeout, 0.0) * 1000.0));

  // The order of the tests matters: a HEAD request does not send its body, a POST with an
  // upload_reader streams instead of using POSTFIELDS, and a GET with a body reaches the third
  // branch, where its method name has to be restored.
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.upload_reader) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.upload_reader ? request.upload_size : request.body.size()));
    if (request.method != "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST" || !request.body.empty()) {
    // libcurl does not copy this buffer, so it relies on the request staying alive. The explicit
    // size lets the body contain zero bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  HttpHeaders headers = settings.default_headers;
  // A field of the request replaces the default of the same name. Because set is used, a name
  // repeated within the request ends up once, with its last value.
  for (const auto& [name, value] : request.headers.fields()) headers.set(name, value);
  // libcurl writes the length of the bodies it sends itself.
  headers.erase("Content-Length");
  if (!cookie_header.empty() && !headers.get("Cookie") && !request.allow_http) headers.set("Cookie", cookie_header);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
  auto append = [&](const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list intact, so ownership is
    // released after the check. It has to be released before reset, since the returned head is the
    // same pointer once the list has an element and would be freed.
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    (void)header_list.release();
    header_list.reset(extended);
  };
  for (const auto& [name, value] : headers.fields()) append(name + ": " + value);
  // Bodies go out at once, without waiting for "100 Continue".
  append("Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

  if (settings.basic_auth && !request.allow_http) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(handle, CURLOPT_USERNAME, settings.basic_auth->first.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, settings.basic_auth->second.c_str());
  }
  switch (request.trust.mode) {
    case TrustSetting::Mode::none:
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case TrustSetting::Mode::ca_file:
      curl_easy_setopt(handle, CURLOPT_CAINFO, request.trust.ca_file.c_str());
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      break;
    case TrustSetting::Mode::default_store:
      break;
  }
  if (settings.client_certificate) {
    const ClientCertificate& certificate = *settings.client_certificate;
    curl_easy_setopt(handle, CURLOPT_SSLCERT, certificate.cert_file.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(handle, CURLOPT_SSLKEY,
                     (certificate.key_file.empty() ? certificate.cert_file : certificate.key_file).c_str());
    if (!certificate.key_password.empty()) {
      curl_easy_setopt(handle, CURLOPT_KEYPASSWD, certificate.key_password.c_str());
    }
  }
  if (settings.proxy_url) curl_easy_setopt(handle, CURLOPT_PROXY, settings.proxy_url->c_str());

  const CURLcode code = curl_easy_perform(handle);
  // Comes before the code check, which would otherwise report the parked exception as a plain
  // write or read failure.
  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
  if (code != CURLE_OK) {
    const std::string text = error_buffer[0] != '\0' ? error_buffer.data() : curl_easy_strerror(code);
    // Checked before the code, since libcurl reports the watchdog's abort as a callback abort and
    // not as a time-out.
    if (transfer.read_timed_out) {
      throw HttpFailure(HttpFailure::Kind::timeout, CURLE_OPERATION_TIMEDOUT,
                        fmt::format("Read timed out (read timeout={})", request.read_timeout));
    }
    if (code == CURLE_OPERATION_TIMEDOUT) throw HttpFailure(HttpFailure::Kind::timeout, code, text);
    throw HttpFailure(is_tls_failure(code, text) ? HttpFailure::Kind::tls : HttpFailure::Kind::other, code, text);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.answer.status = static_cast<int>(status);
  // store_cookies locks mutex_ itself, so it must be called without it; the lock above ended with
  // its block.
  store_cookies(transfer.answer.headers);
  if (!request.body_sink && !transfer.answer.body.empty()) {
    const std::string encoding = utils::to_lower(transfer.answer.headers.value_or("Content-Encoding", ""));
    if (encoding == "gzip" || encoding == "deflate") {
      transfer.answer.body = utils::decompress_data(transfer.answer.body, encoding);
    }
  }
  return std::move(transfer.answer);
}

void HttpSession::store_cookies(const HttpHeaders& headers) {
  std::lock_guard lock(mutex_);
  for (const auto& [name, value] : headers.fields()) {
    if (!iequals(name, "Set-Cookie")) continue;
    const std::string_view text = value;
    const std::string_view pair = text.substr(0, text.find(';'));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string cookie_name(utils::trim(pair.substr(0, equals)));
    std::string cookie_value(utils::trim(pair.substr(equals + 1)));
    // Removing first keeps names unique and moves a renewed cookie to the end; it also does the
    // deletion when the expiry test below skips the insert.
    std::erase_if(cookies_, [&](const auto& cookie) { return cookie.first == cookie_name; });
    // "Max-Age=0" (or less) deletes the cookie.
    const std::string lower = utils::to_lower(text);
    const auto max_age = lower.find("max-age=");
    if (max_age != std::string::npos && (lower.compare(max_age + 8, 1, "0") == 0 || lower.compare(max_age + 8, 1, "-") == 0)) {
      continue;
    }
    cookies_.emplace_back(std::move(cookie_name), std::move(cookie_value));
  }
}

void HttpSession::set_default_headers(HttpHeaders headers) {
  std::lock_guard lock(mutex_);
  settings_.default_headers = std::move(headers);
}

HttpHeaders HttpSession::default_headers() const {
  std::lock_guard lock(mutex_);
  return settings_.default_headers;
}

void HttpSession::set_basic_auth(std::optional<std::pair<std::string, std::string>> credentials) {
  std::lock_guard lock(mutex_);
  settings_.basic_auth = std::move(credentials);
}

void HttpSession::set_client_certificate(std::optional<ClientCertificate> certificate) {
  std::lock_guard lock(mutex_);
  settings_.client_certificate = std::move(certificate);
}

void HttpSession::set_proxy(std::optional<std::string> proxy_url) {
  std::lock_guard lock(mutex_);
  settings_.proxy_url = std::move(proxy_url);
}

std::vector<std::pair<std::string, std::string>> HttpSession::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

void HttpSession::clear_cookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

void HttpSession::set_cookie(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  // Same rule as in store_cookies: one cookie per name, compared with case, newest last.
  std::erase_if(cookies_, [&](const auto& cookie) { return cookie.first == name; });
  cookies_.emplace_back(std::move(name), std::move(value));
}

void HttpSession::close_connections() {
  // Built before the lock is taken, so if creating the share throws, the session keeps its old
  // one. The DNS cache and TLS sessions start empty too, while cookies and settings stay.
  auto fresh = std::make_shared<Share>();
  std::lock_guard lock(mutex_);
  share_ = std::move(fresh);
}

}  // namespace kelm::client
