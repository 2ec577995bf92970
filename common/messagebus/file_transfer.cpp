/*
 * Carries file uploads and downloads over message bus messages. `dispatch` looks up the transfer
 * by file id in a process-wide registry, then creates one, hands it a chunk or stops it, and
 * answers an exception with a FILE_TRANSFER_ERROR. A transfer that starts well answers the request
 * and spawns `manage_transfer` as a background task: for an upload it watches the stop flag and
 * the chunk timeout, for a download it sends the chunks. Opening, reading and writing files runs
 * on a separate pool through `run_blocking`. One mutex guards the settings, another the registry.
 */
#include "common/messagebus/file_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/async_lock.hpp"
#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/sleep.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"

namespace kelm::messagebus {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using types::Map;
using types::Value;

namespace {

logging::KELMLogger& log() {
  static logging::KELMLogger& instance = logging::get_logger("kelm.messagebus.filetransfer");
  return instance;
}

// Guards the three settings below. They are handed out as copies, so no caller holds the lock
// while it uses them.
std::mutex settings_mutex;
FileTransferTiming timing_settings;
std::optional<asio::any_io_executor> pool_executor;
std::optional<fs::path> upload_default_destination;

// The fallback pool is built by the first call that finds no pool set. Transfers ask for the
// executor at each file operation, so a pool set later takes over from the next operation on.
asio::any_io_executor own_or_set_pool() {
  std::lock_guard lock(settings_mutex);
  if (pool_executor) return *pool_executor;
  // Lives for the whole process, like the transfers that may use it.
  static asio::thread_pool* own_pool = new asio::thread_pool(2);
  return own_pool->get_executor();
}

// The registry: file id -> transfer.
std::mutex file_transfers_lock;
std::map<std::string, std::shared_ptr<FileTransfer>> file_transfers;

std::shared_ptr<FileTransfer> find_transfer(const std::string& file_id) {
  std::lock_guard lock(file_transfers_lock);
  const auto found = file_transfers.find(file_id);
  return found == file_transfers.end() ? nullptr : found->second;
}

// Removes the entry only while it is still this transfer (a later one may have taken the id).
void remove_transfer(const FileTransfer& transfer) {
  std::lock_guard lock(file_transfers_lock);
  const auto found = file_transfers.find(transfer.file_id());
  if (found != file_transfers.end() && found->second.get() == &transfer) file_transfers.erase(found);
}

// Null reads as an empty text, so callers need to test only for empty.
std::string text_field(const Message& message, std::string_view name) {
  const Value& value = message.get(name);
  return value.is_null() ? std::string() : value.as_string();
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

asio::any_io_executor file_pool() { return own_or_set_pool(); }

// The absolute path with every link followed, also a final link whose target does not exist (a
// link pointing outside must be judged by its target).
fs::path resolve_path(const fs::path& path) {
  fs::path current = fs::absolute(path);
  for (int depth = 0; depth < 40; ++depth) {
    const fs::path candidate = fs::weakly_canonical(current.parent_path()) / current.filename();
    if (!fs::is_symlink(candidate)) return fs::weakly_canonical(candidate);
    const fs::path target = fs::read_symlink(candidate);
    current = target.is_absolute() ? target : candidate.parent_path() / target;
  }
  throw std::system_error(ELOOP, std::generic_category(), path.string());
}

struct UploadTarget {
  std::string name;
  std::string content_type;
  std::optional<fs::path> destination;
  bool overwrite = false;

  // Checks the request and creates the empty file; returns its path.
  fs::path operator()() const {
    if (name.empty()) throw exceptions::ValueError("Invalid name");
    if (content_type.empty()) throw exceptions::ValueError("Invalid content_type");
    if (!destination || destination->empty()) throw exceptions::ValueError("Invalid destination_dir");
    const fs::path directory = resolve_path(*destination);
    const fs::path file = resolve_path(*destination / name);
    // Both sides are resolved before the comparison. With destination /srv/in, the name "../x"
    // resolves to /srv/x and is refused; an absolute name replaces the destination in the `/`
    // operator and is judged the same way. "sub/x" passes, but the open below fails unless sub
    // exists, since no directory is created here.
    if (!path_strictly_inside(file, directory)) throw exceptions::ValueError("Invalid name");
    // The old file goes before the search for a name, so that the exclusive open can take the
    // plain name again. Its content is therefore gone from the start of the upload, not from its
    // end.
    if (overwrite && fs::symlink_status(file).type() != fs::file_type::not_found) fs::remove(file);
    // A free name, then created exclusively so that nothing that appeared meanwhile is reused.
    for (int suffix = 0;; ++suffix) {
      const fs::path candidate = suffix == 0 ? file : fs::path(file.string() + "." + std::to_string(suffix));
      if (fs::symlink_status(candidate).type() != fs::file_type::not_found) continue;
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw_errno(candidate.string());
      }
      system::UniqueFd owned(fd);
      // The creation mode passed through the umask.
      if (::fchmod(fd, 0660) != 0) throw_errno(candidate.string());
      return candidate;
    }
  }
};

// Opens the file anew for each chunk, so no descriptor is held between chunks. Without O_CREAT, a
// file deleted during the upload makes the append fail instead of starting a new file with the
// middle of the content. A failure partway leaves the bytes already written in place.
struct ChunkAppend {
  fs::path path;
  std::string data;

  void operator()() const {
    system::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(path.string());
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(path.string());
      }
      written += static_cast<std::size_t>(n);
    }
  }
};

// Does not throw when the open fails: the -1 travels on to FileStatus, which turns it into the
// same empty result as a directory or a FIFO.
struct OpenForDownload {
  std::string path;

  // The descriptor, -1 when the open failed.
  std::shared_ptr<system::UniqueFd> operator()() const {
    // Non-blocking, so that a FIFO in place of the file does not hang the open.
    return std::make_shared<system::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  }
};

struct FileStatus {
  std::shared_ptr<system::UniqueFd> fd;

  // The size of an open regular file; none for anything else.
  std::optional<std::int64_t> operator()() const {
    struct stat info {};
    if (fd == nullptr || fd->get() < 0 || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
  }
};

struct PieceRead {
  std::shared_ptr<system::UniqueFd> fd;
  std::int64_t size;

  std::string operator()() const {
    std::string piece(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    // Reads until the piece is full or the file ends, so a short read does not make a short chunk.
    // With size 4096 and 100 bytes left, the first read gives 100, the next 0, and the piece is
    // cut to 100; the following call returns an empty piece, which means the end. The position is
    // the descriptor's own, so two reads of one transfer must not overlap.
    while (filled < piece.size()) {
      const ssize_t n = ::read(fd->get(), piece.data() + filled, piece.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category());
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    piece.resize(filled);
    return piece;
  }
};

// The shared pointer lives in this coroutine's frame and keeps the transfer alive until its
// manager ends, even when it has left the registry.
template <class T>
asio::awaitable<void> run_manager(std::shared_ptr<T> transfer) {
  co_await transfer->manage_transfer();
}

}  // namespace

void set_file_transfer_timing(const FileTransferTiming& timing) {
  std::lock_guard lock(settings_mutex);
  timing_settings = timing;
}

FileTransferTiming file_transfer_timing() {
  std::lock_guard lock(settings_mutex);
  return timing_settings;
}

void set_file_transfer_pool(asio::any_io_executor pool) {
  std::lock_guard lock(settings_mutex);
  pool_executor = std::move(pool);
}

asio::any_io_executor file_transfer_pool() { return file_pool(); }

// Compares whole path elements, not characters: /srv/in/a is inside /srv/in, while /srv/input and
// /srv/in itself are not. It does not touch the file system, so links and ".." must be resolved
// beforehand.
bool path_strictly_inside(const fs::path& path, const fs::path& directory) {
  auto inner = path.begin();
  for (auto outer = directory.begin(); outer != directory.end(); ++outer) {
    if (outer->empty()) continue;  // the trailing empty element of "dir/"
    if (inner == path.end() || *inner != *outer) return false;
    ++inner;
  }
  return inner != path.end() && !inner->empty();
}

// --- FileTransfer ---

FileTransfer::FileTransfer(Message request, FileTransferSend send, FileTransferOptions options,
                           asio::any_io_executor loop)
    : request_(std::move(request)), send_(std::move(send)), options_(std::move(options)), loop_(std::move(loop)) {}

// Only raises the flag and returns at once. An upload's manager sees it after its current sleep, a
// download's at its next check between pieces, and the manager then takes the transfer out of the
// registry.
asio::awaitable<void> FileTransfer::stop() {
  should_stop_ = true;
  co_return;
}

std::string FileTransfer::description() const {
  return fmt::format("{}({})", class_name(), request_.debug_form());
}

std::optional<fs::path> FileTransfer::file_path() const {
  std::lock_guard lock(mutex_);
  return file_path_;
}

std::optional<std::string> FileTransfer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void FileTransfer::set_file_path(fs::path path) {
  std::lock_guard lock(mutex_);
  file_path_ = std::move(path);
}

// Addresses the answer to the request's response channel. These four entries replace entries of
// the same name in `fields`.
Message FileTransfer::reply(MessageType type, Map fields) const {
  fields.insert_or_assign("sender", options_.sender);
  fields.insert_or_assign("channel", std::string(request_.response_channel()));
  fields.insert_or_assign("back_channel", options_.back_channel.value_or(std::string(kConnectionSessionChannel)));
  fields.insert_or_assign("file_id", file_id());
  return Message::create(type, std::move(fields));
}

asio::awaitable<void> FileTransfer::send(Message message) { co_await send_(std::move(message)); }

// The order matters. The error is stored before the stop flag is raised, so an upload's manager
// that sees the flag finds error() set and sends no second error. The entry leaves the registry
// before the send suspends, so messages for this id no longer reach the failed transfer meanwhile.
asio::awaitable<void> FileTransfer::transfer_error(std::string text, std::optional<std::string> ref_id) {
  {
    std::lock_guard lock(mutex_);
    error_ = text;
  }
  log().error("{}: {}", description(), text);
  should_stop_ = true;
  remove_transfer(*this);
  Map fields{{"error", Map{{"message", text}, {"code", nullptr}, {"details", nullptr}}}};
  if (ref_id) fields.insert_or_assign("ref_id", *ref_id);
  std::optional<std::string> failure;
  // A failed send is logged and goes no further; passed on to `dispatch`, it would lead to another
  // error message for the same fault.
  try {
    co_await send(reply(MessageType::FILE_TRANSFER_ERROR, std::move(fields)));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) log().error("Failed to send the error of {}: {}", description(), *failure);
}

// --- FileUpload ---

struct FileUpload::AppendQueue {
  async::AsyncLock lock;
};

// The chunk clock starts at construction, so a client that never sends its first chunk runs into
// the timeout as well.
FileUpload::FileUpload(Message request, FileTransferSend send, FileTransferOptions options, asio::any_io_executor loop,
                       std::optional<fs::path> destination_dir)
    : FileTransfer(std::move(request), std::move(send), std::move(options), std::move(loop)),
      destination_dir_(std::move(destination_dir)),
      last_chunk_time_(std::chrono::steady_clock::now()),
      appends_(std::make_shared<AppendQueue>()) {}

void FileUpload::set_default_destination(std::optional<fs::path> directory) {
  std::lock_guard lock(settings_mutex);
  upload_default_destination = std::move(directory);
}

std::optional<fs::path> FileUpload::default_destination() {
  std::lock_guard lock(settings_mutex);
  return upload_default_destination;
}

asio::awaitable<void> FileUpload::start() {
  log().notice("Received FileUploadRequestMessage {}", description());
  UploadTarget target;
  target.name = text_field(request_, "name");
  target.content_type = text_field(request_, "content_type");
  target.destination = destination_dir_;
  // The directory given by the local caller wins over the one in the request, and the process-wide
  // default comes last. If none is set, UploadTarget throws and the upload fails.
  if (!target.destination) {
    const std::string requested = text_field(request_, "destination_dir");
    target.destination = requested.empty() ? default_destination() : std::optional<fs::path>(requested);
  }
  target.overwrite = request_.get("overwrite").as_bool();
  // The text is carried out of the handler because co_await is not allowed inside a catch block;
  // the other coroutines here do the same.
  std::optional<std::string> failure;
  fs::path path;
  try {
    path = co_await async::run_blocking(file_pool(), target);
  } catch (const std::exception& error) {
    log().log_exception(logging::ERROR, std::current_exception(), "Failed to start {}: {}", description(), error.what());
    failure = error.what();
  }
  if (failure) {
    co_await transfer_error(*failure, std::string(request_.id()));
    co_return;
  }
  // Set before the response goes out: the client may send its first chunk as soon as it has the
  // response, and `process_file_chunk` dereferences the path.
  set_file_path(path);
  Message response = reply(MessageType::FILE_UPLOAD_RESPONSE, Map{{"path", path.string()}});
  co_await send(std::move(response));
  // shared_from_this requires that a shared pointer already owns the object, which `register_new`
  // receives from `dispatch`.
  auto self = std::static_pointer_cast<FileUpload>(shared_from_this());
  async::create_background_task(run_manager(self), loop_, "FileUpload-" + file_id());
  log().notice("Started {}", description());
}

asio::awaitable<void> FileUpload::process_file_chunk(const Message& chunk) {
  last_chunk_time_ = std::chrono::steady_clock::now();
  const std::int64_t number = chunk.get("number").as_int();
  // Chunks must arrive without gaps or repeats: after chunk 4, another 4 or a 6 ends the transfer
  // with "Expected chunk number 5". The number is advanced before the first suspension, so an
  // overlapping dispatch of the next chunk already compares against the new value.
  if (number != last_chunk_number_ + 1) {
    co_await transfer_error(fmt::format("Expected chunk number {}", last_chunk_number_ + 1), std::string(chunk.id()));
    co_return;
  }
  last_chunk_number_ = number;
  const std::shared_ptr<AppendQueue> appends = appends_;
  // Appends keep the order of the chunks even when their dispatches overlap.
  co_await appends->lock.lock();
  std::optional<std::string> failure;
  try {
    const ChunkAppend append{*file_path(), chunk.get("data").as_bytes().data};
    co_await async::run_blocking(file_pool(), append);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The lock is released by hand. A return or an uncaught exception between lock and unlock would
  // leave later chunks waiting, which is why a failure is only noted above and handled after this
  // line.
  appends->lock.unlock();
  if (failure) {
    co_await transfer_error(fmt::format("Unexpected IOError: {}", *failure), std::string(chunk.id()));
    co_return;
  }
  if (chunk.get("last").as_bool()) {
    // Set before the send: if that throws and `dispatch` stops the transfer, the manager finds it
    // completed and just removes it, without reporting an early stop.
    completed_ = true;
    Message result = reply(MessageType::FILE_UPLOAD_RESULT, Map{{"path", file_path()->string()}});
    co_await send(std::move(result));
    should_stop_ = true;
  }
}

asio::awaitable<void> FileUpload::manage_transfer() {
  for (;;) {
    // Read anew each round, so changed timing also applies to running uploads.
    const FileTransferTiming timing = file_transfer_timing();
    co_await async::sleep_seconds(timing.manager_interval);
    if (should_stop_) {
      // An upload that already failed has sent its error.
      if (completed_ || error()) {
        remove_transfer(*this);
      } else {
        co_await transfer_error("File transfer stopped before completion", std::nullopt);
      }
      co_return;
    }
    // Measured from the arrival of the last chunk, not from the end of its write. It is tested
    // once per manager_interval, so a timeout can be noticed up to about one interval late.
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - last_chunk_time_;
    if (waited.count() > timing.chunk_timeout) {
      co_await transfer_error("File transfer timed out while waiting for next chunk", std::nullopt);
      co_return;
    }
  }
}

// --- FileDownload ---

FileDownload::FileDownload(Message request, FileTransferSend send, FileTransferOptions options,
                           asio::any_io_executor loop)
    : FileTransfer(std::move(request), std::move(send), std::move(options), std::move(loop)) {
  const Value& chunk_size = request_.get("chunk_size");
  // A null, zero or negative size keeps the member's initial value, so `read_file` does not ask
  // for empty pieces, which would look like the end of the file.
  if (!chunk_size.is_null() && chunk_size.as_int() > 0) chunk_size_ = chunk_size.as_int();
  // When the caller supplies an open file, `start` does not open the path, though the request must
  // still name one.
  file_ = options_.opened_file;
}

asio::awaitable<void> FileDownload::start() {
  log().notice("Received FileDownloadRequestMessage {}", description());
  const std::string path = text_field(request_, "path");
  if (path.empty()) {
    co_await transfer_error("File path missing", std::string(request_.id()));
    co_return;
  }
  if (file_ == nullptr) {
    const OpenForDownload open{path};
    file_ = co_await async::run_blocking(file_pool(), open);
  }
  const FileStatus status{file_};
  const std::optional<std::int64_t> size = co_await async::run_blocking(file_pool(), status);
  if (!size) {
    co_await transfer_error(fmt::format("File '{}' is missing or file path is incorrect", path),
                            std::string(request_.id()));
    co_return;
  }
  // A followed file may grow, so its size stays unset and goes out as null.
  if (!request_.get("follow").as_bool()) size_ = *size;
  set_file_path(path);
  // The size goes out before the first chunk.
  Message information = reply(MessageType::FILE_DOWNLOAD_INFORMATION, Map{{"size", size_ ? Value(*size_) : Value(nullptr)}});
  co_await send(std::move(information));
  auto self = std::static_pointer_cast<FileDownload>(shared_from_this());
  async::create_background_task(run_manager(self), loop_, "FileDownload-" + file_id());
}

// Returns a piece with data, one empty piece with last_ set at the end of the file, or nothing
// once the transfer is stopped, has failed or has passed its end. With 10 bytes and a chunk size
// of 4 the pieces hold 4, 4, 2 and 0 bytes, and only the empty one is marked last. An empty file
// still yields that one final piece.
asio::awaitable<std::optional<std::string>> FileDownload::read_file() {
  const bool follow = request_.get("follow").as_bool();
  while (!last_ && !should_stop_) {
    const PieceRead read{file_, chunk_size_};
    std::optional<std::string> failure;
    std::string piece;
    try {
      piece = co_await async::run_blocking(file_pool(), read);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      co_await transfer_error(fmt::format("Unexpected IOError: {}", *failure), std::nullopt);
      co_return std::nullopt;
    }
    if (!piece.empty()) co_return piece;
    // When following, the end of the file only means no data yet, so this loop goes on until the
    // transfer is stopped or a read fails.
    if (follow) {
      co_await async::sleep_seconds(file_transfer_timing().follow_interval);
      continue;
    }
    last_ = true;
    co_return piece;
  }
  co_return std::nullopt;
}

asio::awaitable<void> FileDownload::manage_transfer() {
  using namespace asio::experimental::awaitable_operators;
  std::int64_t number = 0;
  std::optional<std::string> failure;
  try {
    std::optional<std::string> piece;
    if (!should_stop_) piece = co_await read_file();
    while (piece && !should_stop_) {
      // The last flag as it was when this piece was read.
      const bool last = last_;
      // The piece is moved in: entries of an initializer list would be copied.
      Map fields{{"number", number}, {"last", last}};
      fields.insert_or_assign("data", Value(types::Bytes(std::move(*piece))));
      Message chunk = reply(MessageType::FILE_CHUNK, std::move(fields));
      ++number;
      if (last) {
        co_await send(std::move(chunk));
        break;
      }
      // The next piece is read while this one goes out.
      piece = co_await (send(std::move(chunk)) && read_file());
    }
    log().notice("File interaction stopped");
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // No error message is attempted here, only a log entry; failed reads were already reported by
  // `read_file` and do not arrive as exceptions.
  if (failure) {
    log().error("{} failed: {}", description(), *failure);
    should_stop_ = true;
  }
  remove_transfer(*this);
}

// --- dispatch and registry ---

namespace {

// Looks up and inserts under a single lock, so of two simultaneous requests with one id only one
// is registered. The check in `dispatch` alone could not ensure this, as the lock is released
// after it.
template <class T>
std::shared_ptr<T> register_new(const std::string& file_id, std::string_view running_text, std::shared_ptr<T> created) {
  std::lock_guard lock(file_transfers_lock);
  const auto found = file_transfers.find(file_id);
  if (found != file_transfers.end()) {
    throw std::runtime_error(fmt::format("{}{}", running_text, found->second->description()));
  }
  file_transfers.emplace(file_id, created);
  return created;
}

asio::awaitable<void> dispatch(Message message, FileTransferSend send, FileTransferOptions options,
                               std::optional<fs::path> upload_destination) {
  const std::string file_id = text_field(message, "file_id");
  const std::optional<MessageType> type = message.message_class().type();
  const auto loop = co_await asio::this_coro::executor;
  std::optional<std::string> failure;
  try {
    const std::shared_ptr<FileTransfer> transfer = find_transfer(file_id);
    if (type == MessageType::FILE_UPLOAD_REQUEST) {
      if (transfer) throw std::runtime_error("File upload already running: " + transfer->description());
      // Message, send function and options are copied, not moved, because the error path below
      // still needs them if the start throws.
      auto upload = register_new(file_id, "File upload already running: ",
                                 std::make_shared<FileUpload>(message, send, options, loop, upload_destination));
      co_await upload->start();
    } else if (type == MessageType::FILE_DOWNLOAD_REQUEST) {
      if (transfer) throw std::runtime_error("File download already running: " + transfer->description());
      auto download = register_new(file_id, "File download already running: ",
                                   std::make_shared<FileDownload>(message, send, options, loop));
      co_await download->start();
    } else if (!transfer) {
      throw std::runtime_error(fmt::format("FileTransfer {} not found", file_id));
    } else if (type == MessageType::FILE_CHUNK && std::dynamic_pointer_cast<FileUpload>(transfer)) {
      co_await std::static_pointer_cast<FileUpload>(transfer)->process_file_chunk(message);
    } else if (type == MessageType::FILE_DOWNLOAD_ABORT_REQUEST) {
      co_await transfer->stop();
    } else {
      throw exceptions::ValueError(fmt::format("Invalid message type {} received", message.type()));
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure) co_return;
  log().warning("{}", *failure);
  std::optional<std::string> send_failure;
  try {
    // Built by hand instead of with `reply`, since there may be no transfer for this id. The
    // ref_id points to the message that caused the failure.
    Map fields{{"sender", options.sender},
               {"channel", std::string(message.response_channel())},
               {"ref_id", std::string(message.id())},
               {"file_id", file_id},
               {"error", Map{{"message", *failure}, {"code", nullptr}, {"details", nullptr}}}};
    co_await send(Message::create(MessageType::FILE_TRANSFER_ERROR, std::move(fields)));
  } catch (const std::exception& error) {
    send_failure = error.what();
  }
  if (send_failure) log().error("Failed to send a file transfer error: {}", *send_failure);
  if (const std::shared_ptr<FileTransfer> transfer = find_transfer(file_id)) co_await transfer->stop();
}

}  // namespace

asio::awaitable<void> process_messagebus_message(Message message, FileTransferSend send, FileTransferOptions options) {
  co_await dispatch(std::move(message), std::move(send), std::move(options), std::nullopt);
}

// The given directory takes precedence over the request's destination_dir, whereas
// `process_messagebus_message` passes none and leaves the choice to the request and the default.
asio::awaitable<void> start_file_upload(Message request, fs::path destination_dir, FileTransferSend send,
                                        FileTransferOptions options) {
  co_await dispatch(std::move(request), std::move(send), std::move(options), std::move(destination_dir));
}

// Erases just the entry; a manager task that is already running goes on and keeps its transfer.
void remove_file_transfer(const std::string& file_id) {
  std::lock_guard lock(file_transfers_lock);
  file_transfers.erase(file_id);
}

asio::awaitable<void> stop_running_file_transfers() {
  // Works on a snapshot, because the registry lock must not be held while stop() is awaited. The
  // erase below compares pointers with this snapshot, so a transfer registered in the meantime
  // stays.
  const std::vector<std::shared_ptr<FileTransfer>> stopped = get_file_transfers();
  for (const std::shared_ptr<FileTransfer>& transfer : stopped) co_await transfer->stop();
  // The registry outlives the loop that the transfers belong to: they leave it now, on that loop,
  // not at the process's exit. Their own tasks keep them until those end.
  std::lock_guard lock(file_transfers_lock);
  for (const std::shared_ptr<FileTransfer>& transfer : stopped) {
    std::erase_if(file_transfers, [&](const auto& entry) { return entry.second == transfer; });
  }
}

std::vector<std::shared_ptr<FileTransfer>> get_file_transfers() {
  std::lock_guard lock(file_transfers_lock);
  std::vector<std::shared_ptr<FileTransfer>> transfers;
  transfers.reserve(file_transfers.size());
  for (const auto& [id, transfer] : file_transfers) transfers.push_back(transfer);
  return transfers;
}

}  // namespace kelm::messagebus
