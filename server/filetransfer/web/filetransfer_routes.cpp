#include "server/filetransfer/web/filetransfer_routes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/logger.hpp"
#include "common/exceptions/request_validation_error.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "server/application/base_middleware.hpp"
#include "server/application/websocket_endpoint.hpp"
#include "server/filetransfer/file_store.hpp"
#include "server/filetransfer/web/content_disposition.hpp"
#include "server/filetransfer/web/multipart_form.hpp"

namespace vozarerid::filetransfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using application::Request;
using application::Responder;
using application::Response;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kPrefix = "/file-transfer";
// An upload is written once this much of it has come (fewer hops to the pool than pieces).
constexpr std::size_t kRawWriteSize = 1024 * 1024;
// A multipart upload's file part is written in pieces of this size.
constexpr std::size_t kMultipartWriteSize = 1000000;
// Downloads leave in pieces of this size; the pool reads several of them at once.
constexpr std::size_t kDownloadPiece = 32768;
constexpr std::size_t kDownloadReadPieces = 8;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.filetransfer"); }

Response json_response(int status, const Value& value) {
  Response response{status, {{"Content-Type", "application/json"}}, kelm::types::json_encode(value)};
  return response;
}

Response permission_denied() { return json_response(403, Value(Map{{"error", "Permission denied"}})); }

Response file_id_answer(int status, const std::string& file_id) {
  return json_response(status, Value(Map{{"file_id", file_id}}));
}

std::string username_of(const Request& request) {
  return request.scope.session ? request.scope.session->username() : std::string();
}

bool is_admin(const Request& request) { return request.scope.session && request.scope.session->is_admin(); }

// Administrators reach every entry, others those stored under their own user name.
bool may_access(const Request& request, const std::optional<std::string>& owner) {
  if (is_admin(request)) return true;
  const std::string username = username_of(request);
  return owner && !username.empty() && *owner == username;
}

// A boolean query value the way request validation reads one.
bool query_flag(const Request& request, std::string_view name) {
  application::QueryParams params;
  try {
    params = application::parse_query(request.query);
  } catch (const kelm::exceptions::ValueError& error) {
    throw kelm::exceptions::RequestValidationError(error.what());
  }
  const auto values = application::query_values(params, name);
  if (!values || values->empty()) return false;
  const std::string value = kelm::utils::to_lower(values->back());
  if (value == "true" || value == "1" || value == "yes" || value == "on" || value == "t" || value == "y") return true;
  if (value == "false" || value == "0" || value == "no" || value == "off" || value == "f" || value == "n") return false;
  throw kelm::exceptions::RequestValidationError(fmt::format("Query parameter '{}' is not a boolean", name));
}

std::string last_modified(std::int64_t unix_second) {
  std::string text = application::server_date_text(unix_second);
  if (text.ends_with(" UTC")) text.replace(text.size() - 3, 3, "GMT");
  return text;
}

// Blocking work started in the pool now and awaited on the loop later, so that the loop goes on
// with the transfer meanwhile. The work holds what it uses: it may end after its result was given
// up. `Result` must be default constructible.
template <class Result>
class PoolWork {
 public:
  template <class Work>
  PoolWork(const asio::any_io_executor& loop, const asio::any_io_executor& pool, Work work)
      : state_(std::make_shared<State>(loop)) {
    asio::co_spawn(loop, run(pool, std::move(work)), [state = state_](std::exception_ptr failure, Result result) {
      state->done = true;
      state->failure = failure;
      state->result = std::move(result);
      state->woken.cancel();
    });
  }

  asio::awaitable<Result> get() {
    while (!state_->done) {
      auto [ec] = co_await state_->woken.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (state_->failure) std::rethrow_exception(state_->failure);
    co_return std::move(state_->result);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& loop) : woken(loop, asio::steady_timer::time_point::max()) {}
    bool done = false;
    std::exception_ptr failure;
    Result result{};
    asio::steady_timer woken;
  };

  template <class Work>
  static asio::awaitable<Result> run(asio::any_io_executor pool, Work work) {
    co_return co_await kelm::async::run_blocking(pool, std::move(work));
  }

  std::shared_ptr<State> state_;
};

// Writes the pieces of one upload in the pool, each once enough has come together. One write is
// under way while the next piece comes in: the body is read on while the disk takes the last
// piece, and no more than two pieces are held.
class PooledWriter {
 public:
  PooledWriter(asio::any_io_executor pool, std::shared_ptr<UploadFile> file, std::size_t write_size)
      : pool_(std::move(pool)), file_(std::move(file)), write_size_(write_size) {}

  void add(std::string_view bytes) { pending_.append(bytes); }
  bool full() const { return pending_.size() >= write_size_; }

  // Hands what has come together in whole pieces of the write size to the pool, once the write
  // before has ended; with `all` the rest too.
  asio::awaitable<void> flush(bool all = false) {
    const std::size_t whole = all ? pending_.size() : pending_.size() / write_size_ * write_size_;
    if (whole == 0) co_return;
    co_await wait_for_write();
    std::string bytes = std::exchange(pending_, pending_.substr(whole));
    bytes.resize(whole);
    pending_.reserve(write_size_ + pending_.size());
    auto write = [file = file_, bytes = std::move(bytes), size = write_size_] {
      for (std::size_t at = 0; at < bytes.size(); at += size) file->write(std::string_view(bytes).substr(at, size));
      return true;
    };
    write_.emplace(co_await asio::this_coro::executor, pool_, std::move(write));
  }

  // Everything written; the file stays partial.
  asio::awaitable<void> finish() {
    co_await flush(true);
    co_await wait_for_write();
  }

  // The write under way ended, whatever its outcome.
  asio::awaitable<void> settle() {
    try {
      co_await wait_for_write();
    } catch (const std::exception&) {
      // The failure that ends the upload is reported by whoever ends it.
    }
  }

 private:
  asio::awaitable<void> wait_for_write() {
    if (!write_) co_return;
    PoolWork<bool> write = std::move(*write_);
    write_.reset();
    co_await write.get();
  }

  asio::any_io_executor pool_;
  std::shared_ptr<UploadFile> file_;
  std::size_t write_size_;
  std::string pending_;
  std::optional<PoolWork<bool>> write_;
};

asio::awaitable<FileMetaData> prepare(const FileTransferSettings& settings, std::string username,
                                      std::optional<std::string> filename, std::optional<std::string> content_type) {
  auto work = [&] { return prepare_upload(settings.store, username, std::move(filename), std::move(content_type)); };
  co_return co_await kelm::async::run_blocking(settings.pool, work);
}

kelm::exceptions::HttpError quota_exceeded(const std::string& username, std::uint64_t quota) {
  return kelm::exceptions::HttpError(
      507, fmt::format("Storage quota exceeded: user '{}' may keep at most {} bytes in the file-transfer store",
                       username, quota));
}

// One upload into the store. The entry is prepared once the upload's name and type are known; its
// bytes go to the entry's partial file, which becomes its data only when the whole body came within
// the user's quota. `abandon` takes away whatever a failed upload made.
class StoreUpload {
 public:
  StoreUpload(const FileTransferSettings& settings, const Request& request, std::size_t write_size)
      : settings_(settings), username_(username_of(request)), write_size_(write_size) {
    if (settings.quota > 0 && !is_admin(request)) quota_ = settings.quota;
  }

  // Refuses at once a body that the user's quota has no room for, as far as its head tells.
  asio::awaitable<void> check_room(const Request& request) {
    if (!quota_) co_return;
    auto used = [store = settings_.store, username = username_] { return stored_bytes(store, username); };
    const std::uint64_t stored = co_await kelm::async::run_blocking(settings_.pool, used);
    std::uint64_t declared = 0;
    if (request.body_stream) declared = request.body_stream->declared_length().value_or(0);
    if (stored >= *quota_ || declared > *quota_ - stored) throw quota_exceeded(username_, *quota_);
    room_ = *quota_ - stored;
  }

  asio::awaitable<void> begin(std::optional<std::string> filename, std::optional<std::string> content_type) {
    meta_ = co_await prepare(settings_, username_, std::move(filename), std::move(content_type));
    auto open = [this] { return std::make_shared<UploadFile>(settings_.store, meta_->file_id); };
    file_ = co_await kelm::async::run_blocking(settings_.pool, open);
    writer_.emplace(settings_.pool, file_, write_size_);
  }

  bool begun() const { return writer_.has_value(); }
  const FileMetaData& meta() const { return *meta_; }

  asio::awaitable<void> add(std::string_view bytes) {
    received_ += bytes.size();
    if (room_ && received_ > *room_) throw quota_exceeded(username_, *quota_);
    writer_->add(bytes);
    if (writer_->full()) co_await writer_->flush();
  }

  // The body is complete: the partial file becomes the entry's data. Uploads of the same user that
  // ran beside this one count as well.
  asio::awaitable<void> commit() {
    co_await writer_->finish();
    auto finish = [this] {
      if (quota_ && stored_bytes(settings_.store, username_) > *quota_) throw quota_exceeded(username_, *quota_);
      file_->commit();
    };
    co_await kelm::async::run_blocking(settings_.pool, finish);
  }

  // Removes the partial file and the entry; a failure to do so is logged, the upload's own failure
  // is what the client hears of.
  asio::awaitable<void> abandon() {
    if (writer_) co_await writer_->settle();
    if (!meta_) co_return;
    auto drop = [this] {
      try {
        if (file_) file_->discard();
        delete_file(settings_.store, meta_->file_id);
      } catch (const std::exception& error) {
        log().error("Failed to remove the failed upload '{}': {}", meta_->file_id, error.what());
      }
    };
    co_await kelm::async::run_blocking(settings_.pool, drop);
  }

 private:
  const FileTransferSettings& settings_;
  std::string username_;
  std::size_t write_size_;
  std::optional<std::uint64_t> quota_;
  std::optional<std::uint64_t> room_;
  std::uint64_t received_ = 0;
  std::optional<FileMetaData> meta_;
  std::shared_ptr<UploadFile> file_;
  std::optional<PooledWriter> writer_;
};
// A failed upload leaves nothing behind; a disk that has no room for it answers 507.
asio::awaitable<void> end_failed_upload(StoreUpload& upload, std::exception_ptr failure) {
  co_await upload.abandon();
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    if (out_of_space(error)) {
      log().warning("Upload refused: {}", error.what());
      throw kelm::exceptions::HttpError(507, "Insufficient storage for the upload");
    }
    throw;
  }
}

asio::awaitable<void> filetransfer_post_file_raw(const FileTransferSettings& settings, Request& request,
                                                 Responder& responder) {
  if (username_of(request).empty()) {
    Response refusal = permission_denied();
    co_await responder.send(std::move(refusal));
    co_return;
  }
  std::optional<std::string> filename;
  if (const auto disposition = request.headers.get("Content-Disposition")) {
    filename = parse_content_disposition(*disposition).filename();
  }
  std::optional<std::string> content_type;
  if (const auto type = request.headers.get("Content-Type")) {
    const std::string_view trimmed = kelm::utils::trim(*type, kelm::utils::kSpaceAndTab);
    if (!trimmed.empty()) content_type = std::string(trimmed);
  }
  StoreUpload upload(settings, request, kRawWriteSize);
  co_await upload.check_room(request);
  std::exception_ptr failure;
  try {
    co_await upload.begin(std::move(filename), std::move(content_type));
    if (request.body_stream) {
      for (;;) {
        std::string piece = co_await request.body_stream->read();
        if (piece.empty()) break;
        co_await upload.add(piece);
      }
    } else {
      co_await upload.add(request.body);
    }
    co_await upload.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await end_failed_upload(upload, failure);
  Response created = file_id_answer(201, upload.meta().file_id);
  co_await responder.send(std::move(created));
}

// Keeps the first part named "file"; the content of every other part is dropped as it comes.
class FilePartCollector : public FormHandler {
 public:
  void part_begin(FormPart part) override {
    in_file_ = !part_ && part.name == "file";
    if (in_file_) part_ = std::move(part);
  }
  void part_data(std::string_view data) override {
    if (in_file_) data_.append(data);
  }
  void part_end() override { in_file_ = false; }

  const std::optional<FormPart>& part() const { return part_; }
  // The content that came since the last call.
  std::string take() { return std::exchange(data_, std::string()); }

 private:
  std::optional<FormPart> part_;
  bool in_file_ = false;
  std::string data_;
};

asio::awaitable<void> filetransfer_post_file_multipart(const FileTransferSettings& settings, Request& request,
                                                       Responder& responder) {
  if (username_of(request).empty()) {
    Response refusal = permission_denied();
    co_await responder.send(std::move(refusal));
    co_return;
  }
  const auto boundary = form_boundary(request.headers.get("Content-Type").value_or(""));
  if (!boundary) throw kelm::exceptions::RequestValidationError("Field required: file (no multipart form)");
  MultipartFormReader reader(*boundary);
  FilePartCollector collector;
  StoreUpload upload(settings, request, kMultipartWriteSize);
  co_await upload.check_room(request);
  // Takes what the last piece brought: the file part's entry is prepared once its headers came.
  auto absorb = [&]() -> asio::awaitable<void> {
    if (!collector.part()) co_return;
    if (!upload.begun()) co_await upload.begin(collector.part()->filename, collector.part()->content_type);
    const std::string data = collector.take();
    co_await upload.add(data);
  };
  std::exception_ptr failure;
  try {
    if (request.body_stream) {
      for (;;) {
        std::string piece = co_await request.body_stream->read();
        if (piece.empty()) break;
        reader.feed(piece, collector);
        co_await absorb();
      }
    } else {
      reader.feed(request.body, collector);
      co_await absorb();
    }
    reader.finish();
    if (!upload.begun()) throw kelm::exceptions::RequestValidationError("Field required: file");
    co_await upload.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await end_failed_upload(upload, failure);
  Response created = file_id_answer(201, upload.meta().file_id);
  co_await responder.send(std::move(created));
}

// What a download needs of an entry, read in the pool.
struct StoredFile {
  FileMetaData meta;
  std::shared_ptr<DataFileReader> reader;
};

asio::awaitable<void> filetransfer_get_file(const FileTransferSettings& settings, const std::string& file_id,
                                           Request& request, Responder& responder) {
  const bool remove = query_flag(request, "delete");
  auto unknown = [] { return kelm::exceptions::HttpError(404, "Invalid file ID"); };
  auto open = [&] {
    const fs::path data = data_file_path(settings.store, file_id);
    const fs::path meta = meta_file_path(settings.store, file_id);
    std::error_code ec;
    // An upload's partial file beside the data: its body never came whole (the data file was made
    // empty before the body by earlier versions), so there is nothing to serve.
    if (!fs::exists(data, ec) || !fs::exists(meta, ec) || fs::exists(partial_file_path(settings.store, file_id), ec)) {
      throw unknown();
    }
    StoredFile stored;
    try {
      stored.meta = read_meta(meta);
    } catch (const std::exception&) {
      throw unknown();
    }
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (static_cast<double>(stored.meta.expires) <= now) throw unknown();
    try {
      stored.reader = std::make_shared<DataFileReader>(data);
    } catch (const std::system_error&) {
      // Gone (or replaced by something else) since it was looked at.
      throw unknown();
    }
    return stored;
  };
  const StoredFile stored = co_await kelm::async::run_blocking(settings.pool, open);
  if (!may_access(request, stored.meta.username)) {
    Response refusal = permission_denied();
    co_await responder.send(std::move(refusal));
    co_return;
  }
  Response head{200, {}, {}};
  std::string content_type = "text/plain";
  if (stored.meta.content_type) {
    content_type = *stored.meta.content_type;
  } else if (stored.meta.filename) {
    content_type = std::string(media_type_for(*stored.meta.filename).value_or("text/plain"));
  }
  head.headers.add("Content-Type", content_type);
  // Whoever uploaded the file chose its type: a browser saves it and never runs it as a page of
  // this origin (where it could read the session).
  head.headers.add("Content-Disposition",
                   stored.meta.filename ? attachment_disposition(*stored.meta.filename) : std::string("attachment"));
  head.headers.add("Content-Security-Policy", "sandbox");
  head.headers.add("X-Content-Type-Options", "nosniff");
  head.headers.add("Content-Length", std::to_string(stored.reader->size()));
  head.headers.add("Last-Modified", last_modified(stored.reader->modified()));
  co_await responder.start(std::move(head));
  // The next block is read in the pool while the last one is sent.
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto read = [reader = stored.reader] { return reader->read(kDownloadPiece * kDownloadReadPieces); };
  PoolWork<std::string> next(loop, settings.pool, read);
  for (;;) {
    const std::string block = co_await next.get();
    const bool last = block.size() < kDownloadPiece * kDownloadReadPieces;
    if (!last) next = PoolWork<std::string>(loop, settings.pool, read);
    for (std::size_t at = 0; at < block.size(); at += kDownloadPiece) {
      std::string piece = block.substr(at, kDownloadPiece);
      co_await responder.write(std::move(piece));
    }
    if (last) break;
  }
  co_await responder.end();
  if (remove) {
    auto drop = [&] { delete_file(settings.store, file_id); };
    co_await kelm::async::run_blocking(settings.pool, drop);
  }
}

asio::awaitable<void> filetransfer_delete_file(const FileTransferSettings& settings, const std::string& file_id,
                                         Request& request, Responder& responder) {
  // Whose entry it is decides; one without readable metadata is for administrators to remove.
  auto owner = [&]() -> std::optional<std::string> {
    try {
      return read_meta(meta_file_path(settings.store, file_id)).username;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const std::optional<std::string> username = co_await kelm::async::run_blocking(settings.pool, owner);
  if (!may_access(request, username)) {
    Response refusal = permission_denied();
    co_await responder.send(std::move(refusal));
    co_return;
  }
  auto drop = [&] { delete_file(settings.store, file_id); };
  co_await kelm::async::run_blocking(settings.pool, drop);
  Response deleted = file_id_answer(200, file_id);
  co_await responder.send(std::move(deleted));
}

// "/file-transfer/<id>": the id must be a UUID text.
asio::awaitable<void> stored_file_route(const FileTransferSettings& settings, Request& request, Responder& responder) {
  const std::string_view rest = std::string_view(request.path).substr(kPrefix.size());
  if (!rest.starts_with('/') || rest.find('/', 1) != std::string_view::npos) {
    Response not_found = application::text_response(404, "Not Found");
    co_await responder.send(std::move(not_found));
    co_return;
  }
  if (request.method != "GET" && request.method != "DELETE") {
    Response not_allowed = application::text_response(405, "Method Not Allowed");
    not_allowed.headers.add("Allow", "GET, DELETE");
    co_await responder.send(std::move(not_allowed));
    co_return;
  }
  const std::optional<std::string> file_id = canonical_uuid(rest.substr(1));
  if (!file_id) throw kelm::exceptions::RequestValidationError("Invalid file id: not a UUID");
  if (request.method == "GET") {
    co_await filetransfer_get_file(settings, *file_id, request, responder);
  } else {
    co_await filetransfer_delete_file(settings, *file_id, request, responder);
  }
}

}  // namespace

void filetransfer_setup(application::VozareridApp& app, FileTransferSettings settings) {
  auto shared = std::make_shared<const FileTransferSettings>(std::move(settings));
  const application::Endpoint raw = [shared](Request& request, Responder& responder) {
    return filetransfer_post_file_raw(*shared, request, responder);
  };
  const application::Endpoint multipart = [shared](Request& request, Responder& responder) {
    return filetransfer_post_file_multipart(*shared, request, responder);
  };
  const application::Endpoint stored = [shared](Request& request, Responder& responder) {
    return stored_file_route(*shared, request, responder);
  };
  // The uploads go to disk as they arrive; a body sent to the others is not read whole either.
  auto add = [&app](application::RouteKind kind, std::string_view path, std::vector<std::string> methods,
                    const application::Endpoint& handler) {
    application::Route route(kind, std::string(kPrefix) + std::string(path), std::move(methods), handler);
    route.streamed_body = true;
    app.routes.push_back(std::move(route));
  };
  for (const std::string_view path : {"", "/", "/raw"}) add(application::RouteKind::http, path, {"POST"}, raw);
  add(application::RouteKind::http, "/multipart", {"POST"}, multipart);
  add(application::RouteKind::mount, "", {}, stored);
}

}  // namespace vozarerid::filetransfer
