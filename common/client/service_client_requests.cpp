// The request side of ServiceClient: the request layer with its retries, back-off after 503 and
// failure mapping, JSON-RPC, the proxy operations and WebDAV transfers.

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/client/service_client.hpp"
#include "common/client/service_client_state.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_attributes.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/text.hpp"
#include "common/utils/uuid4.hpp"

namespace kelm::client {

namespace {

logging::KELMLogger& request_log() { return logging::get_logger("kelm.client"); }

// Seconds on the steady clock, used for the 503 deadline. Changes to the system time neither
// lengthen nor shorten a back-off, but the value means nothing outside this process.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// allow_any_status wins over a list, and a list replaces the defaults instead of adding to them:
// with {200, 500} a 201 is refused.
bool status_accepted(const RequestOptions& options, int status) {
  if (options.allow_any_status) return true;
  static const std::vector<int> kDefault = {200, 201, 202, 203, 204, 206, 207, 208};
  const std::vector<int>& accepted = options.allow_status_codes ? *options.allow_status_codes : kDefault;
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

// Seconds from now during which a 503 blocks the client: Retry-After bounded to 1..7200, else 60.
double retry_after_seconds(const HttpHeaders& headers) {
  const auto value = headers.get("Retry-After");
  if (!value) return 60.0;
  const std::string text(utils::trim(*value));
  // Retry-After may also be an HTTP date. That form, like "-5" or "1.5", holds a character that is
  // no digit and gives the default of 60.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 60.0;
  // The length check keeps a very long digit string from std::stod, which throws when the number
  // is out of range. "0" is raised to 1 by the clamp, and "99999" is cut to 7200.
  const double seconds = text.size() > 9 ? 7200.0 : std::stod(text);
  return std::clamp(seconds, 1.0, 7200.0);
}

// Maps a refused status to an exception type. Anything below 500 reads as a client error, for
// example "404 Client Error: Not Found for url: ...", and so does a 2xx that the caller's list
// leaves out.
[[noreturn]] void throw_status_error(const HttpAnswer& answer, const std::string& url, double now) {
  const std::string message = fmt::format("{} {} Error: {} for url: {}", answer.status,
                                          answer.status < 500 ? "Client" : "Server", answer.reason, url);
  switch (answer.status) {
    case 503:
      // The error carries an absolute deadline. `now` must come from monotonic_seconds, because
      // send compares the deadline with that clock.
      throw exceptions::KelmServiceUnavailableError(message, answer.status, answer.body,
                                                    now + retry_after_seconds(answer.headers));
    case 401: throw exceptions::KelmServiceAuthenticationError(message, answer.status, answer.body);
    case 403: throw exceptions::KelmServicePermissionError(message, answer.status, answer.body);
    default: throw exceptions::KelmServiceError(message, answer.status, answer.body);
  }
}

// Sorts TLS failures by their lowercased message. Client certificate problems are tested first,
// then dropped connections; whatever matches neither counts as a failed verification of the
// server.
[[noreturn]] void throw_tls_error(const HttpFailure& failure) {
  const std::string text = utils::to_lower(failure.what());
  if (text.find("certificate required") != std::string::npos || text.find("unknown ca") != std::string::npos) {
    throw exceptions::KelmServiceClientCertificateError(failure.what());
  }
  // The peer closed the connection during the handshake.
  if (text.find("unexpected eof") != std::string::npos || text.find("ssl_error_syscall") != std::string::npos ||
      text.find("connection reset") != std::string::npos) {
    throw exceptions::KelmServiceConnectionError(failure.what());
  }
  throw exceptions::KelmServiceVerificationError(failure.what());
}

// Methods with these endings return plain hashes, so their results are not turned into objects. It
// is only a default: jsonrpc asks it when the caller left create_objects unset.
bool creates_objects_by_default(std::string_view method) {
  return !(method.ends_with("_hash") || method.ends_with("_listOfHashes") || method.ends_with("_getHashes"));
}

// Gives one leading slash and no trailing one: "depot/" becomes "/depot", and both "" and "/"
// become "/".
std::string normalized_dav_path(std::string_view path) { return "/" + std::string(utils::trim(path, "/")); }

}  // namespace

// The public entry adds the connection check and leaves the rest to send. Calls that must work
// without that check set assert_connected to false.
Response ServiceClient::request(std::string_view method, std::string_view path, RequestOptions options) {
  if (options.assert_connected) assert_connected();
  return send(method, path, std::move(options));
}

// Builds the HTTP request once and repeats it for one kind of TLS failure. It either returns an
// accepted answer or throws, so callers never see a refused status as a Response.
Response ServiceClient::send(std::string_view method, std::string_view path, RequestOptions options) {
  {
    // The lock covers only the back-off check and is released before any network traffic, so a
    // slow request does not hold up other users of the state.
    std::lock_guard lock(state_mutex_);
    if (state_->unavailable) {
      // Until the deadline, calls fail at once with a copy of the stored 503 error and do not
      // reach the server. The first call after it clears the error and goes out normally.
      if (state_->unavailable->until().value_or(0) >= monotonic_seconds()) throw *state_->unavailable;
      state_->unavailable.reset();
    }
  }
  HttpRequest request;
  request.method = std::string(method);
  request.url = base_url() + (path.starts_with('/') ? "" : "/") + std::string(path);
  request.headers = std::move(options.headers);
  request.body = std::move(options.data);
  request.upload_reader = options.upload_reader;
  request.upload_size = options.upload_size;
  request.body_sink = options.body_sink;
  // The write timeout is added to the connect timeout: with a connect timeout of 10 and the 86400
  // that upload sets, the request gets 86410.
  request.connect_timeout = options.connect_timeout.value_or(connect_timeout_) + options.write_timeout;
  request.read_timeout = options.read_timeout.value_or(read_timeout_);
  request.trust = options.trust ? *options.trust : session_trust();

  // There is no loop condition because each pass ends in a return, a throw or the single
  // `continue` below. With attempt < 3 there, a request is tried at most three times.
  for (int attempt = 1;; ++attempt) {
    HttpAnswer answer;
    try {
      answer = session_.perform(request);
    } catch (const HttpFailure& failure) {
      // Timeouts and general connection failures are reported at once. What passes these two
      // checks is handled as a TLS failure.
      if (failure.kind() == HttpFailure::Kind::timeout) throw exceptions::KelmServiceTimeoutError(failure.what());
      if (failure.kind() == HttpFailure::Kind::other) throw exceptions::KelmServiceConnectionError(failure.what());
      const std::string text = utils::to_lower(failure.what());
      if (text.find("permission denied") != std::string::npos && attempt < 3) {
        // The generator is thread_local because std::mt19937 has no locking of its own. The random
        // wait of 0.5 to 3 seconds keeps clients that failed together from retrying in step.
        thread_local std::mt19937 random{std::random_device{}()};
        const int milliseconds = std::uniform_int_distribution<int>(500, 3000)(random);
        request_log().warning("{}, retrying in {:.3f} seconds", failure.what(), milliseconds / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        continue;
      }
      // This call does not return, so the status check below is reached only with an answer that
      // perform really delivered.
      throw_tls_error(failure);
    }
    if (status_accepted(options, answer.status)) {
      return Response{answer.status, std::move(answer.reason), std::move(answer.headers), std::move(answer.body)};
    }
    // The error is thrown and caught on the spot so that a 503 can be remembered for later calls;
    // other types pass straight through. A 503 that the caller's options accept has already been
    // returned above and starts no back-off.
    try {
      throw_status_error(answer, request.url, monotonic_seconds());
    } catch (const exceptions::KelmServiceUnavailableError& error) {
      std::lock_guard lock(state_mutex_);
      state_->unavailable = error;
      throw;
    }
  }
}

void ServiceClient::delete_(std::string_view path) {
  request_log().info("Deleting '{}'", path);
  RequestOptions options;
  // Only 204 counts as deleted. Any other answer, 200 included, is raised as an error.
  options.allow_status_codes = std::vector<int>{204};
  request("DELETE", path, std::move(options));
}

// Encodes the call, posts it and unpacks the answer. With return_result_only, errors in the answer
// become KelmRpcError and the bare result is returned; without it the caller gets the whole
// decoded answer and has to look for errors itself.
objects::ObjectValue ServiceClient::jsonrpc(const std::string& method, const objects::ObjectValue& params,
                                            JsonRpcOptions options) {
  // The login comes first: the server's version decides the encoding.
  if (options.assert_connected) assert_connected();
  types::Value given = objects::to_value(params);
  types::List list;
  // Parameters end up as a positional list. A map is ordered by the method's parameter table, a
  // list is used as it is, null gives an empty list, and any other value, even false or 0, becomes
  // a single argument.
  if (given.is_map()) {
    ParameterTable table;
    {
      // The table is copied under the lock, since load_interface may replace the whole map while
      // the parameters are being placed. A name that is not in the table fails here, before
      // anything is sent.
      std::lock_guard lock(state_mutex_);
      const auto found = state_->parameters.find(method);
      if (found == state_->parameters.end()) {
        throw exceptions::ValueError(fmt::format("Method '{}' not found in interface description", method));
      }
      table = found->second;
    }
    list = place_named_parameters(method, table, given.as_map());
  } else if (given.is_list()) {
    list = std::move(given.as_list());
  } else if (!given.is_null()) {
    list.push_back(std::move(given));
  }
  // The id appears in both the request and the response log line, which lets the two be matched
  // when calls overlap.
  const std::string id = utils::new_uuid4();
  const types::Value rpc(types::Map{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(list)}});
  // Secret fields are masked before the call is written out, and the level check saves building
  // that text when tracing is off.
  if (request_log().is_enabled_for(logging::TRACE)) request_log().trace("RPC: {}", types::repr(logging::mask_secret_fields(rpc)));

  RequestOptions request_options;
  // This offer holds if the body goes out uncompressed. Once it is compressed, the header is
  // narrowed below to the encoding used for the request.
  request_options.headers.set("Accept-Encoding", "deflate, gzip, lz4");
  const std::string_view serialization = server_version_at_least(versions::MIN_VERSION_MSGPACK) ? "msgpack" : "json";
  const std::string content_type = utils::media_type(serialization);
  utils::encode_body(rpc, serialization, request_options.data);
  request_options.headers.set("Content-Type", content_type);
  request_options.headers.set("Accept", content_type);
  std::string content_encoding;
  // lz4 is preferred and gzip is the fallback for servers that lack it. For servers older than
  // both limits the encoding stays empty.
  if (server_version_at_least(versions::MIN_VERSION_LZ4)) {
    content_encoding = "lz4";
  } else if (server_version_at_least(versions::MIN_VERSION_GZIP)) {
    content_encoding = "gzip";
  }
  // Calls are compressed whatever their size.
  if (utils::compress_body(request_options.data, content_encoding, 0)) {
    request_options.headers.set("Content-Encoding", content_encoding);
    request_options.headers.set("Accept-Encoding", content_encoding);
  }
  // A read timeout of 0 is treated like none and gives the method's own default, not an unlimited
  // or immediate one.
  const double read_timeout =
      options.read_timeout && *options.read_timeout != 0 ? *options.read_timeout : get_rpc_timeout(method);
  request_options.connect_timeout = options.connect_timeout;
  request_options.read_timeout = read_timeout;
  // The check was made at the top if it was wanted. Leaving it on here would bring it back for
  // load_interface, which asks to skip it.
  request_options.assert_connected = false;
  if (options.return_result_only) {
    // A 500 is let through because its body may hold the JSON-RPC error, which says more than the
    // status. Other refused codes are thrown by send.
    request_options.allow_status_codes = std::vector<int>{200, 500};
  } else {
    // With this setting send refuses no status, so a 401 or 503 reaches the decoder below and is
    // not thrown as a status error.
    request_options.allow_any_status = true;
  }
  if (request_log().is_enabled_for(logging::INFO)) {
    request_log().info("JSON-RPC request to {}: id={}, method={}, Content-Type={}, Content-Encoding={}, timeout={}",
                       base_url(), id, method, content_type, content_encoding, read_timeout);
  }
  const auto start = std::chrono::steady_clock::now();
  Response answer = request("POST", jsonrpc_path(), std::move(request_options));
  const std::string answer_type = answer.headers.value_or("Content-Type", "");
  const std::string answer_encoding = answer.headers.value_or("Content-Encoding", "");
  request_log().info("Got response status={}, id={}, method={}, Content-Type={}, Content-Encoding={}, duration={:.3f}s",
                     answer.status_code, id, method, answer_type, answer_encoding,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  // The status error is held back so that an error in the body can take its place. A 500 whose
  // body carries the message "x" throws "x"; one with an unreadable body throws "500 - " and the
  // reason.
  std::optional<exceptions::KelmRpcError> pending;
  if (answer.status_code != 200) {
    pending.emplace(fmt::format("{} - {}", answer.status_code, answer.reason));
  }
  types::Value decoded;
  try {
    std::string body = std::move(answer.content);
    // The session has already undone gzip and deflate.
    const std::string_view compression = answer_encoding.find("lz4") != std::string::npos ? "lz4" : "";
    // The type must match exactly. An absent Content-Type, or any other value, is read as JSON.
    decoded = utils::decode_body(body, answer_type == "application/msgpack" ? "msgpack" : "json", compression);
  } catch (const std::exception&) {
    if (pending) throw *pending;
    throw;
  }
  // Leaves before the error checks, so a readable answer is returned even if its status was not
  // 200. An unreadable one has already thrown above.
  if (!options.return_result_only) return objects::ObjectValue(std::move(decoded));
  if (decoded.is_map()) {
    const types::Value* error = decoded.as_map().find("error");
    // Truthiness matters because an answer may contain an error member set to null on success.
    if (error != nullptr && error->truthy()) {
      // Without a usable message the whole error value becomes the text, for instance when the
      // server sends a plain string. The decoded answer goes along in the exception.
      const types::Value* message = error->is_map() ? error->as_map().find("message") : nullptr;
      throw exceptions::KelmRpcError(message != nullptr && message->truthy() ? types::to_text(*message)
                                                                            : types::to_text(*error),
                                     decoded);
    }
  }
  // Reached when the body was readable but named no error; a 500 must still not pass as a result.
  if (pending) throw *pending;
  // An answer that is no map, or has no result member, gives a null value and no error.
  types::Value result;
  if (decoded.is_map()) {
    if (types::Value* found = decoded.as_map().find("result"); found != nullptr) result = std::move(*found);
  }
  // The caller's setting wins outright. Otherwise the client's setting and the method name must
  // both allow objects.
  const bool create = options.create_objects.value_or(jsonrpc_create_objects_ && creates_objects_by_default(method));
  if (create) return objects::deserialize(std::move(result));
  return objects::ObjectValue(std::move(result));
}

// Asks the server for its method descriptions and rebuilds the tables that named parameters,
// lookups and proxies rely on. Until it has run, jsonrpc rejects parameters given as a map.
void ServiceClient::load_interface() {
  JsonRpcOptions options;
  options.assert_connected = false;
  // The descriptions must stay plain maps, because the loop below reads them as values.
  options.create_objects = false;
  const objects::ObjectValue result = jsonrpc("backend_getInterface", {}, options);
  // The new tables are built in locals without the lock and then swapped in together, so a reader
  // never finds the interface of one load with the parameters of another.
  std::map<std::string, types::Map, std::less<>> interface;
  std::vector<std::string> order;
  std::map<std::string, ParameterTable, std::less<>> parameters;
  if (result.is_value() && result.value().is_list()) {
    for (const types::Value& entry : result.value().as_list()) {
      if (!entry.is_map()) continue;
      const types::Value* name = entry.as_map().find("name");
      if (name == nullptr || !name->is_string()) continue;
      // For a repeated name the first position is kept but the last description wins, so the order
      // list holds each name once.
      if (!interface.contains(name->as_string())) order.push_back(name->as_string());
      interface.insert_or_assign(name->as_string(), entry.as_map());
      parameters.insert_or_assign(name->as_string(), method_parameters(entry.as_map()));
    }
  }
  {
    // The inner block ends before create_jsonrpc_methods is called, because that method takes the
    // same lock itself.
    std::lock_guard lock(state_mutex_);
    state_->interface = std::move(interface);
    state_->interface_order = std::move(order);
    state_->parameters = std::move(parameters);
  }
  create_jsonrpc_methods();
}

// Rebuilds the list in the order the server sent, which the map sorted by name has lost. Each name
// in the order list has an entry, so at() finds it.
types::List ServiceClient::jsonrpc_interface() const {
  std::lock_guard lock(state_mutex_);
  types::List list;
  for (const std::string& name : state_->interface_order) list.emplace_back(state_->interface.at(name));
  return list;
}

// Returns a copy, which stays valid if load_interface replaces the table after the lock is
// released.
types::Map ServiceClient::get_jsonrpc_method(std::string_view name) const {
  std::lock_guard lock(state_mutex_);
  const auto found = state_->interface.find(name);
  if (found == state_->interface.end()) {
    throw exceptions::ValueError(fmt::format("Method '{}' not found in JSON-RPC interface", name));
  }
  return found->second;
}

void ServiceClient::create_jsonrpc_methods() {
  std::lock_guard lock(state_mutex_);
  for (const std::string& name : state_->interface_order) {
    // These two get no proxy because `call` answers them itself, and has_jsonrpc_method reports
    // them even before an interface is loaded.
    if (name == "backend_getInterface" || name == "backend_exit") continue;
    const types::Map& entry = state_->interface.at(name);
    // The try block stands inside the loop so that one description that cannot be turned into a
    // proxy is logged and the remaining methods are still created.
    try {
      state_->proxies.insert_or_assign(name, JsonRpcProxy(entry));
    } catch (const std::exception& error) {
      request_log().error("Failed to create instance method '{}': {}", types::repr(types::Value(entry)), error.what());
    }
  }
}

bool ServiceClient::has_jsonrpc_method(std::string_view name) const {
  if (name == "backend_getInterface" || name == "backend_exit") return true;
  std::lock_guard lock(state_mutex_);
  return state_->proxies.contains(name);
}

// Runs a method by name: the proxy arranges positional and named arguments, then jsonrpc sends
// them. backend_getInterface is answered from the loaded tables without a request, and
// backend_exit disconnects and returns an empty value.
objects::ObjectValue ServiceClient::call(std::string_view method, const types::List& positional,
                                         const types::Map& named) {
  if (method == "backend_getInterface") return objects::ObjectValue(types::Value(jsonrpc_interface()));
  if (method == "backend_exit") {
    disconnect();
    return {};
  }
  types::List params;
  {
    // The proxy is used in place, so the lock must last until its parameters are ready. It has to
    // end before jsonrpc, which locks the same state and waits for the network.
    std::lock_guard lock(state_mutex_);
    const auto found = state_->proxies.find(method);
    if (found == state_->proxies.end()) {
      throw exceptions::ValueError(fmt::format("Method '{}' not found in JSON-RPC interface", method));
    }
    params = found->second.call_parameters(positional, named);
  }
  // The parameters are already a list here, so jsonrpc uses them as they are and needs no
  // parameter table.
  return jsonrpc(std::string(method), objects::ObjectValue(types::Value(std::move(params))));
}

// Streams the file through a reader callback, so it is not loaded into memory as a whole.
// Directories and files that cannot be opened are refused before any request is made.
void ServiceClient::upload(const std::filesystem::path& source, std::string_view path, ProgressCallback progress) {
  if (std::filesystem::is_directory(source)) throw std::logic_error("Directory upload not supported");
  // send copies the reader into the HTTP request and a std::ifstream cannot be copied, so copies
  // share one stream. The position is shared for the same reason, so they also keep one count.
  auto file = std::make_shared<std::ifstream>(source, std::ios::binary);
  if (!*file) throw exceptions::FileNotFoundError(fmt::format("Failed to open '{}'", source.string()));
  // The size is read once and serves as Content-Length, as upload size and as progress total, so
  // the file should not change while it is being sent.
  const std::uint64_t size = std::filesystem::file_size(source);
  // Reports the start. For an empty file this is the only progress call, because the reader
  // reports only when it has read something.
  if (progress) progress(0, size);
  request_log().info("Uploading '{}' to '{}' (size: {})", source.string(), path, size);
  RequestOptions options;
  options.headers.set("Content-Type", "binary/octet-stream");
  options.headers.set("Content-Length", std::to_string(size));
  options.write_timeout = 86400.0;
  options.allow_status_codes = std::vector<int>{200, 201};
  options.upload_size = size;
  auto position = std::make_shared<std::uint64_t>(0);
  options.upload_reader = [file, position, size, progress](char* buffer, std::size_t room) -> std::size_t {
    // A short read at the end sets eof and fail but not bad, so only a real I/O error throws. For
    // 20 bytes with room for 16 the reader returns 16, 4 and then 0, and progress shows 16 and 20.
    file->read(buffer, static_cast<std::streamsize>(room));
    if (file->bad()) throw std::runtime_error("Failed to read the upload file");
    const auto n = static_cast<std::size_t>(file->gcount());
    *position += n;
    if (progress && n > 0) progress(*position, size);
    return n;
  };
  request("PUT", path, std::move(options));
}

// Lists one level with PROPFIND: depth 1 covers the path itself and its direct children. Only 207,
// WebDAV's multi-status answer, is accepted.
std::vector<DAVFileInfo> ServiceClient::webdav_content(std::string_view path, bool include_base_path) {
  std::string base = normalized_dav_path(path);
  RequestOptions options;
  options.headers.set("depth", "1");
  options.allow_status_codes = std::vector<int>{207};
  const Response answer = request("PROPFIND", base == "/" ? base : base + "/", std::move(options));
  request_log().trace("{}", answer.content);
  std::vector<DAVFileInfo> infos = get_file_infos_from_dav_xml(answer.content);
  if (!include_base_path) {
    // The base entry is recognised by an exact match with the path, without a trailing slash; for
    // the root that is the empty string.
    const std::string base_path = base == "/" ? std::string() : base;
    std::erase_if(infos, [&](const DAVFileInfo& info) { return info.path == base_path; });
  }
  return infos;
}

// Lists the source, then either writes one file or creates a directory and walks its entries,
// calling itself for subdirectories. Each level of directories costs one more listing request.
void ServiceClient::download(std::string_view source, const std::filesystem::path& destination,
                             bool preserve_source_dir, ProgressCallback progress) {
  const std::vector<DAVFileInfo> listing = webdav_content(source, true);
  if (listing.empty()) {
    throw exceptions::FileNotFoundError(fmt::format("File/Directory not found: {}", source));
  }
  // The first entry is taken to be the source itself, which is why the listing above is asked to
  // include the base path.
  const DAVFileInfo& entry = listing.front();
  if (entry.type == "dir") {
    // For a directory named "pkg" and the destination "/tmp", files land in "/tmp/pkg" with
    // preserve_source_dir and directly in "/tmp" without it.
    const std::filesystem::path target = preserve_source_dir ? destination / entry.name() : destination;
    request_log().info("Creating directory '{}'", target.string());
    // Creates just the last level and accepts a directory that already exists; a missing parent is
    // an error.
    std::filesystem::create_directory(target);
    for (std::size_t i = 1; i < listing.size(); ++i) {
      // Only what lies below the directory: a listing that named the directory's parent again would
      // make the download run without end.
      if (!listing[i].path.starts_with(entry.path + "/")) {
        // The slash added to the prefix matters: without it "/depot/ab" would count as lying
        // inside "/depot/a".
        request_log().warning("Skipping '{}', which is not inside '{}'", listing[i].path, entry.path);
        continue;
      }
      // The listing already describes the files; only directories are listed again.
      if (listing[i].type == "dir") {
        // Passing true gives each subdirectory its own folder below target; with false the
        // contents of nested directories would be mixed together.
        download(listing[i].path, target, true, progress);
      } else {
        download_file(listing[i], target, progress);
      }
    }
    return;
  }
  download_file(entry, destination, progress);
}

// Writes into an existing directory under the entry's own name and replaces a file already there.
// The size from the listing serves only the log and the progress total.
void ServiceClient::download_file(const DAVFileInfo& entry, const std::filesystem::path& destination,
                                  const ProgressCallback& progress) {
  const std::filesystem::path target = destination / entry.name();
  request_log().info("Downloading '{}' to '{}' (size: {})", entry.path, target.string(), entry.size);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(fmt::format("Failed to open '{}' for writing", target.string()));
  static constexpr std::size_t kChunkSize = 8192;
  std::uint64_t written = 0;
  RequestOptions options;
  options.read_timeout = 86400.0;
  // The callback captures locals by reference, which holds because request returns only after the
  // transfer, while this function is still running.
  options.body_sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      // Large pieces are split so that progress advances in small steps: a piece of 20000 bytes is
      // reported as 8192, 16384 and 20000.
      const std::size_t n = std::min(piece.size(), kChunkSize);
      out.write(piece.data(), static_cast<std::streamsize>(n));
      if (!out) throw std::runtime_error(fmt::format("Failed to write '{}'", target.string()));
      written += n;
      piece.remove_prefix(n);
      if (progress) progress(written, entry.size);
    }
  };
  request("GET", entry.path, std::move(options));
}

}  // namespace kelm::client
