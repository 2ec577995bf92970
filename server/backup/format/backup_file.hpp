#pragma once
// The backup file: the backup record wrapped in up to three layers, innermost first.
//
//   1. encoding     JSON (compact UTF-8, bytes as standard base64 text) or MessagePack
//   2. compression  optional: one lz4 frame (magic 04 22 4D 18) or one gzip member (1F 8B)
//   3. encryption   optional, when a password is given: the container below
//
// Encryption container, byte by byte: the ASCII text "{aes-256-gcm-sha256}" (20 bytes), the
// PBKDF2 salt (32), the GCM tag (16), the GCM nonce (16), then the ciphertext, as long as the
// plaintext. The key derivation and the cipher are those of common/crypto/aes_password.hpp.
//
// Reading takes outside input: the layers are recognised from the bytes alone (never from the
// file name), decompression and decoding are bounded by `BackupReadLimits`, and every fault ends
// in a ValueError with the decoder's message.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace vozarerid::backup {

inline constexpr std::string_view kEncryptionHeader = "{aes-256-gcm-sha256}";
// Header, salt, tag and nonce.
inline constexpr std::size_t kEncryptionPrefixLength = 20 + 32 + 16 + 16;

// What a backup operation shows while it runs: tasks with a total (or none: running until
// completed) and lines on the console. Implemented by the console of the commands.
class BackupProgress {
 public:
  using TaskId = std::size_t;
  virtual ~BackupProgress() = default;
  virtual TaskId add_task(std::string_view description, std::optional<std::size_t> total) = 0;
  virtual void advance(TaskId task, std::size_t steps) = 0;
  virtual void complete(TaskId task) = 0;
  // One line in the console's markup ("[bold]…[/bold]", "[red]…[/red]").
  virtual void print(std::string_view line) = 0;
};

struct BackupReadLimits {
  // The decompressed size and the size of the encoded record.
  std::size_t max_data_size = std::size_t{64} << 30;
  // Nesting of the record's lists and maps.
  std::size_t max_depth = 64;
};

// Encoding and compression of a backup file name, from its last three suffixes: a last "aes" is
// dropped, then "lz4" or "gz" is the compression, then "msgpack" or "json" the encoding. Fails with
// "Invalid compression '<suffix>', valid compressions are 'lz4' and 'gz'" or "Invalid encoding
// '<suffix>', valid encodings are 'msgpack' and 'json'" (ValueError).
struct BackupFileFormat {
  std::string encoding;
  std::optional<std::string> compression;
};
BackupFileFormat backup_file_format(std::string_view file_name);

// The record in its file form. `file_encoding` is "msgpack" or "json"; `compression` "lz4", "gz"
// or none; an empty password means no encryption. A character of the password above U+00FF fails.
std::string encode_backup_data(const kelm::types::Value& record, std::string_view file_encoding,
                               const std::optional<std::string>& compression, std::string_view password,
                               BackupProgress* progress = nullptr);

// The record of a file's bytes, layers recognised from the bytes; the record is not validated.
kelm::types::Value decode_backup_data(std::string_view data, std::string_view password,
                                      BackupProgress* progress = nullptr, const BackupReadLimits& limits = {});

// The partial file beside `path` that a backup file is written to before it takes its place:
// ".<name>.partial" in the same directory.
std::filesystem::path partial_file_path(const std::filesystem::path& path);

// A backup file written while its record is made: the record goes in piece by piece (a map or list
// head with its count, keys, whole values, the end of each map and list), every piece is encoded
// as encode_backup_data encodes it, compressed and encrypted as it comes and written to a partial
// file beside `path` (mode 0600), so memory holds a buffer and the largest value handed in, never
// the record. commit() ends the layers, writes the GCM tag into its slot of the container head and
// puts the file in the place of `path`; a writer destroyed before that removes the partial file.
// Before compression the bytes are those of encode_backup_data for the same record; an lz4 frame
// names no content size. A count that does not match the pieces is a std::logic_error.
class BackupFileWriter {
 public:
  BackupFileWriter(const std::filesystem::path& path, std::string_view file_encoding,
                   const std::optional<std::string>& compression, std::string_view password,
                   BackupProgress* progress = nullptr);
  ~BackupFileWriter();
  BackupFileWriter(const BackupFileWriter&) = delete;
  BackupFileWriter& operator=(const BackupFileWriter&) = delete;

  void begin_map(std::size_t count);
  void begin_list(std::size_t count);
  // The key of the next entry of the innermost map.
  void key(std::string_view name);
  void value(const kelm::types::Value& value);
  // `count` items of the innermost list, encoded by the caller as value() would encode them (JSON:
  // separated by commas).
  void encoded_items(std::size_t count, std::string_view items);
  bool json() const;
  // Ends the innermost map or list.
  void end();
  void commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A backup file read as a stream: the layers are recognised as decode_backup_data does, and the
// record is walked from its start, maps and lists entered and their entries and items taken one
// by one, each whole value decoded as decode_backup_data decodes it (limits as there, the depth
// counted from the record's top). Memory holds the read buffers and the value being read, never
// the record.
//
// With a password, the plaintext is used before the tag at the file's end has been checked: a
// caller walks the file once and calls finish() (which checks the tag) before it acts on anything
// read; after a fault while walking, check_authentic() tells a wrong password or a damaged file
// (its decryption error) from a fault of the record itself.
class BackupFileReader {
 public:
  enum class Next { map, list, other };

  BackupFileReader(const std::filesystem::path& path, std::string_view password, BackupProgress* progress = nullptr,
                   const BackupReadLimits& limits = {});
  ~BackupFileReader();
  BackupFileReader(const BackupFileReader&) = delete;
  BackupFileReader& operator=(const BackupFileReader&) = delete;

  // The kind of the next value, unread.
  Next peek();
  // Enter the next value, which must be a map or a list (ValueError otherwise).
  void begin_map();
  void begin_list();
  // The key of the next entry of the innermost map, or none at its end (which is left).
  std::optional<std::string> next_key();
  // Whether the innermost list has another item; false at its end (which is left).
  bool next_item();
  // The next value whole, or skipped unread.
  kelm::types::Value value();
  void skip();
  // Bytes of the encoded record read so far.
  std::size_t position() const;
  // Checks the end: the record complete and nothing after it, the compressed data ended, the
  // tag authentic. ValueError otherwise.
  void finish();
  // After a failure while walking an encrypted file: decrypts the rest and fails with the
  // decryption error when the tag does not authenticate the file; does nothing otherwise.
  void check_authentic();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the bytes to `path`, replacing an existing file; the file has mode 0600 afterwards, also
// when it existed with a wider mode. A failure leaves no partial file behind.
void write_backup_file(const std::filesystem::path& path, std::string_view data);

// Reads the whole file and decodes it (decode_backup_data).
kelm::types::Value read_backup_file_data(const std::filesystem::path& backup_file, BackupProgress* progress,
                                         std::string_view password);

}  // namespace vozarerid::backup
