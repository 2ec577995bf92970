#pragma once
// The base of the older library's file classes: an object bound to a path, with an open stream
// or none. Subclasses add advisory locks (lockable_file.hpp), text reading (text_file.hpp) and
// parsing (config_file.hpp, ini_file.hpp).
//
// A file object is used by one thread at a time. Failures the operating system reports (a
// missing file, a refused open) are raised as std::filesystem::filesystem_error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::legacy::util {

// An open file: a descriptor with the mode it was opened in. Writes go straight to the file;
// nothing is buffered. With an encoding, read() decodes and write() encodes text in it.
class FileStream {
 public:
  FileStream(int fd, std::string path, std::optional<std::string> encoding, std::string errors);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  int fileno() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& encoding() const { return encoding_; }

  // Everything from the current position to the end.
  std::string read();
  void write(std::string_view data);
  std::int64_t seek(std::int64_t offset, int whence = 0);
  std::int64_t tell() const;
  void truncate(std::int64_t size);
  // Nothing is buffered here; kept so that callers can say when data must be out.
  void flush() {}
  void close() noexcept;
  bool closed() const { return fd_ < 0; }

 private:
  int fd_;
  std::string path_;
  std::optional<std::string> encoding_;
  std::string errors_;
};

// Open flags for a mode text ("r", "rb", "r+", "w", "wb", "w+", "a", "a+", "x"), without
// truncation: callers that write truncate once they may. Any other mode is a ValueError.
struct OpenMode {
  int flags = 0;
  bool truncate = false;
  bool read_only = false;
};
OpenMode parse_open_mode(std::string_view mode);

class File {
 public:
  explicit File(const types::Value& filename);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::string getFilename() const { return filename_; }
  void setFilename(const types::Value& filename);
  bool exists() const;
  // Removes the file when it exists.
  void remove();
  // A user or group given as a number is used when it is 0 or more; as a name it is looked up
  // (ValueError "Unknown user '<user>'" / "Unknown group '<group>'"); null leaves it unchanged.
  void chown(const types::Value& user = {}, const types::Value& group = {});
  // The mode through forceOct: an integer or a text of octal digits.
  void chmod(const types::Value& mode);
  // Makes an empty file when there is none (under the class's lock), then sets owner and mode
  // when they are given.
  void create(const types::Value& user = {}, const types::Value& group = {}, const types::Value& mode = {});

  // Opens with the class's default encoding and error handling; replaces any open stream.
  FileStream& open(std::string_view mode = "r");
  FileStream& open(std::string_view mode, std::optional<std::string> encoding, std::string errors = "replace");
  // Closing the stream releases any lock it holds.
  virtual void close();

  // The open stream, or nullptr.
  FileStream* stream() { return stream_.get(); }
  // The stream's operations; no value while no stream is open.
  std::optional<std::string> read();
  // False while no stream is open.
  bool write(std::string_view data);
  std::optional<std::int64_t> seek(std::int64_t offset, int whence = 0);
  std::optional<std::int64_t> tell() const;
  std::optional<int> fileno() const;
  bool flush();

 protected:
  virtual std::optional<std::string> default_encoding() const { return std::nullopt; }
  // Opens `mode` and makes the stream; the plain file takes no lock.
  virtual std::unique_ptr<FileStream> open_stream(std::string_view mode, std::optional<std::string> encoding,
                                                  std::string errors);
  void write_to_stream(std::string_view data);

  std::string filename_;
  std::unique_ptr<FileStream> stream_;
};

}  // namespace kelm::legacy::util
