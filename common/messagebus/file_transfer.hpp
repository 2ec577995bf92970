#pragma once
// Files over the message bus, in chunks. `FileUpload` receives an upload and writes the file,
// `FileDownload` reads a file and sends it; `process_messagebus_message` routes every
// file-transfer message to its transfer by `file_id`. Client agents and the server's workers use
// the same component.
//
// A transfer runs on the event loop that dispatched its request: the dispatcher, the manager task
// of each transfer and the reading of a download run there; file appends, opens and reads run in
// the file-transfer thread pool. The registry of running transfers is process-wide and guarded by
// a mutex, so it may be read from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/system/unique_fd.hpp"

namespace kelm::messagebus {

// Sends one message of a transfer (to the bus of whoever dispatched it).
using FileTransferSend = std::function<boost::asio::awaitable<void>(Message)>;

inline constexpr std::int64_t DEFAULT_CHUNK_SIZE = 262144;

// The waiting times of the transfers, in seconds; tests shorten them.
struct FileTransferTiming {
  // Allowed between two upload chunks (and between the request and the first chunk).
  double chunk_timeout = 300;
  // How often an upload's manager looks at its transfer.
  double manager_interval = 1;
  // How long a download in follow mode waits after reading nothing.
  double follow_interval = 0.1;
};
void set_file_transfer_timing(const FileTransferTiming& timing);
FileTransferTiming file_transfer_timing();

// The thread pool of the file I/O; without one the component uses a small pool of its own.
void set_file_transfer_pool(boost::asio::any_io_executor pool);
boost::asio::any_io_executor file_transfer_pool();

// `path` lies below `directory` (both absolute and normalised), compared by whole components:
// "/var/log/kelm-x/a" is not below "/var/log/kelm", and a directory is not below itself.
bool path_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& directory);

// How a dispatched transfer talks back.
struct FileTransferOptions {
  // Put into every message the transfer sends.
  std::string sender = "@";
  // The back channel the transfer announces; none: "$".
  std::optional<std::string> back_channel = std::nullopt;
  // A download's file already opened (and checked) by the caller; the download sends from it
  // instead of opening the requested path.
  std::shared_ptr<system::UniqueFd> opened_file = nullptr;
};

class FileTransfer : public std::enable_shared_from_this<FileTransfer> {
 public:
  FileTransfer(Message request, FileTransferSend send, FileTransferOptions options,
               boost::asio::any_io_executor loop);
  virtual ~FileTransfer() = default;
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  virtual boost::asio::awaitable<void> start() = 0;
  // Sets the stop flag; the manager task ends the transfer.
  virtual boost::asio::awaitable<void> stop();

  // "<class name>(<request>)", in logs and errors.
  std::string description() const;
  virtual std::string_view class_name() const = 0;
  std::string file_id() const { return std::string(request_.get("file_id").as_string()); }
  const Message& request() const { return request_; }
  std::optional<std::filesystem::path> file_path() const;
  std::optional<std::string> error() const;
  bool completed() const { return completed_.load(); }
  bool stop_requested() const { return should_stop_.load(); }

 protected:
  // Remembers and logs the error, sets the stop flag, removes the transfer from the registry and
  // sends a FileTransferErrorMessage to the requester.
  boost::asio::awaitable<void> transfer_error(std::string text, std::optional<std::string> ref_id);
  // A message of this transfer to the request's response channel: sender, back channel, file id.
  Message reply(MessageType type, types::Map fields) const;
  boost::asio::awaitable<void> send(Message message);
  void set_file_path(std::filesystem::path path);

  Message request_;
  FileTransferSend send_;
  FileTransferOptions options_;
  boost::asio::any_io_executor loop_;
  std::int64_t last_chunk_number_ = 0;
  std::atomic<bool> should_stop_{false};
  std::atomic<bool> completed_{false};

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_path_;
  std::optional<std::string> error_;
};

class FileUpload : public FileTransfer {
 public:
  // `destination_dir`, when given, is where the file goes whatever the request names (the
  // working directory of a terminal).
  FileUpload(Message request, FileTransferSend send, FileTransferOptions options, boost::asio::any_io_executor loop,
             std::optional<std::filesystem::path> destination_dir = std::nullopt);

  // The directory of requests that name none; unset by default.
  static void set_default_destination(std::optional<std::filesystem::path> directory);
  static std::optional<std::filesystem::path> default_destination();

  std::string_view class_name() const override { return "FileUpload"; }
  // Checks the request, creates the empty file (0660), answers with the path and starts the
  // manager.
  boost::asio::awaitable<void> start() override;
  // Appends one chunk; chunks are numbered from 1 and must come in order.
  boost::asio::awaitable<void> process_file_chunk(const Message& chunk);
  // The manager task that `start` runs: ends the upload when it is stopped, completed or no
  // chunk came within the chunk time-out.
  boost::asio::awaitable<void> manage_transfer();

 private:

  std::optional<std::filesystem::path> destination_dir_;
  std::chrono::steady_clock::time_point last_chunk_time_;
  struct AppendQueue;
  std::shared_ptr<AppendQueue> appends_;
};

class FileDownload : public FileTransfer {
 public:
  FileDownload(Message request, FileTransferSend send, FileTransferOptions options, boost::asio::any_io_executor loop);

  std::string_view class_name() const override { return "FileDownload"; }
  // Opens the file (or takes the one opened by the caller), sends its size and starts sending.
  boost::asio::awaitable<void> start() override;
  // The next piece of the file: a non-empty piece, the empty last piece, or none once the last
  // flag or the stop flag is set. In follow mode it waits for data appended to the file.
  boost::asio::awaitable<std::optional<std::string>> read_file();

  std::int64_t chunk_size() const { return chunk_size_; }
  std::optional<std::int64_t> size() const { return size_; }
  // The manager task that `start` runs: sends the pieces as chunks numbered from 0.
  boost::asio::awaitable<void> manage_transfer();

 private:

  std::int64_t chunk_size_ = DEFAULT_CHUNK_SIZE;
  std::optional<std::int64_t> size_;
  bool last_ = false;
  std::shared_ptr<system::UniqueFd> file_;
};

// The entry point of every file-transfer message that reaches a file holder or receiver. Runs on
// the caller's event loop; failures are answered with a FileTransferErrorMessage, never raised.
boost::asio::awaitable<void> process_messagebus_message(Message message, FileTransferSend send,
                                                        FileTransferOptions options = {});
// An upload request whose file goes into `destination_dir` (a terminal's working directory),
// dispatched and registered like any other, so that its chunks reach it.
boost::asio::awaitable<void> start_file_upload(Message request, std::filesystem::path destination_dir,
                                               FileTransferSend send, FileTransferOptions options = {});

void remove_file_transfer(const std::string& file_id);
// Stops every running transfer and takes them out of the registry (the worker's shutdown: the
// registry must not hold them past their loop).
boost::asio::awaitable<void> stop_running_file_transfers();
std::vector<std::shared_ptr<FileTransfer>> get_file_transfers();

}  // namespace kelm::messagebus
