/*
 * Turns a backup record into file bytes and back, either whole in memory or piece by piece for
 * records too large to hold. Writing encodes to JSON or MessagePack, then optionally compresses,
 * then optionally encrypts; reading undoes the layers in reverse order, recognising each by its
 * first bytes and not by the file name. Files are written under a temporary name and renamed into
 * place at commit, so an aborted run leaves an existing backup untouched. The streaming writer
 * needs the size of each map and list up front and checks that the calls match it. The streaming
 * reader is walked with begin, next and value calls, and an encrypted record is verified only once
 * the whole file has been read, in finish() or check_authentic().
 */
#include "server/backup/format/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto/aes_gcm.hpp"
#include "common/crypto/aes_password.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"

namespace vozarerid::backup {
namespace {

using kelm::types::Value;

kelm::logging::KELMLogger& file_log() { return kelm::logging::get_logger("vozarerid.backup"); }

// The first bytes of an LZ4 frame and of a gzip file. The readers choose the decompressor by them,
// so a renamed backup still opens.
constexpr std::string_view kLz4Magic("\x04\x22\x4D\x18", 4);
constexpr std::string_view kGzipMagic("\x1F\x8B", 2);

// Progress display is optional: a null pointer means no display, so callers need no check of their
// own.
void show(BackupProgress* progress, std::string_view line) {
  if (progress) progress->print(line);
}

// JSON has no bytes: they are written as base64 text, everything else as the JSON codec writes it.
void write_backup_json(const Value& value, std::string& out) {
  switch (value.kind()) {
    case kelm::types::Kind::Bytes:
      // The result is an ordinary JSON string without a mark, so the file does not tell whether a
      // text was bytes before.
      kelm::types::write_json_string(kelm::utils::base64_encode(value.as_bytes().data), out);
      return;
    // Lists and maps are walked here and not handed to json_encode, because bytes may sit at any
    // depth inside them and must reach the base64 branch.
    case kelm::types::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        write_backup_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case kelm::types::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        kelm::types::write_json_string(key, out);
        out.push_back(':');
        write_backup_json(item, out);
      }
      out.push_back('}');
      return;
    }
    default:
      kelm::types::json_encode(value, out);
  }
}

// Puts salt, tag and nonce in front of the ciphertext, in the order in which decrypt_container()
// and BackupFileReader cut them out again. BackupFileWriter writes the same layout, so a change of
// order has to be made in all four places.
std::string encrypt_container(std::string_view plaintext, std::string_view password) {
  const kelm::crypto::PasswordEncrypted sealed = kelm::crypto::aes_encrypt_with_password(plaintext, password);
  std::string out;
  out.reserve(kEncryptionPrefixLength + sealed.ciphertext.size());
  out.append(kEncryptionHeader);
  out.append(sealed.key_salt);
  out.append(sealed.tag);
  out.append(sealed.nonce);
  out.append(sealed.ciphertext);
  return out;
}

std::string decrypt_container(std::string_view data, std::string_view password) {
  // The header ends at the first closing brace. It must lie within the first 31 bytes, so that a
  // brace somewhere in the binary part is not taken for it.
  const std::size_t close = data.find('}');
  if (close == std::string_view::npos || close > 30 || data.substr(1, close - 1) != kEncryptionHeader.substr(1, 18)) {
    throw kelm::exceptions::ValueError("Failed to decrypt data");
  }
  const std::string_view rest = data.substr(close + 1);
  // 64 bytes follow the header: 32 of salt, 16 of tag, 16 of nonce. The ciphertext starts behind
  // them and may be empty.
  if (rest.size() < 64) throw kelm::exceptions::ValueError("Failed to decrypt data");
  return kelm::crypto::aes_decrypt_with_password(rest.substr(64), rest.substr(0, 32), rest.substr(32, 16),
                                                 rest.substr(48, 16), password);
}

}  // namespace

// Reads the format off the file name's suffixes from the right: an optional "aes", an optional
// compression, then the encoding. For "b.msgpack.lz4.aes" the suffixes are aes, lz4, msgpack; aes
// is stepped over, lz4 becomes the compression and msgpack the encoding. "b.json" gives json
// without compression. A name without a usable encoding throws ValueError.
BackupFileFormat backup_file_format(std::string_view file_name) {
  std::vector<std::string_view> suffixes;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string_view rest = file_name.substr(file_name.find_last_of('/') + 1);
  // The last three suffixes, last first; the part before the first dot is the stem.
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.rfind('.');
    // A dot at the very front marks a hidden file and starts no suffix: ".json" has none and is
    // refused for its missing encoding.
    if (dot == std::string_view::npos || dot == 0) break;
    suffixes.push_back(rest.substr(dot + 1));
    rest = rest.substr(0, dot);
  }
  std::size_t next = 0;
  if (next < suffixes.size() && suffixes[next] == "aes") ++next;
  BackupFileFormat format;
  if (next < suffixes.size()) {
    // An encoding at this place means that the file is not compressed; `next` then stays where it
    // is and the encoding is read from the same suffix below.
    const std::string_view last = suffixes[next];
    if (last == "lz4" || last == "gz") {
      format.compression = std::string(last);
      ++next;
    } else if (last != "msgpack" && last != "json") {
      throw kelm::exceptions::ValueError(
          fmt::format("Invalid compression '{}', valid compressions are 'lz4' and 'gz'", last));
    }
  }
  const std::string_view encoding = next < suffixes.size() ? suffixes[next] : std::string_view();
  if (encoding != "msgpack" && encoding != "json") {
    throw kelm::exceptions::ValueError(
        fmt::format("Invalid encoding '{}', valid encodings are 'msgpack' and 'json'", encoding));
  }
  format.encoding = std::string(encoding);
  return format;
}

// Builds the whole file content in memory. Compression has to come before encryption, since
// encrypted bytes hardly compress and decode_backup_data() peels the layers in the opposite order.
// An empty password means no encryption.
std::string encode_backup_data(const Value& record, std::string_view file_encoding,
                               const std::optional<std::string>& compression, std::string_view password,
                               BackupProgress* progress) {
  file_log().notice("Encoding data to {}", file_encoding);
  show(progress, fmt::format("Encoding data to {}", file_encoding));
  std::string data;
  if (file_encoding == "json") {
    write_backup_json(record, data);
  } else if (file_encoding == "msgpack") {
    kelm::utils::msgpack_encode(record, data);
  } else {
    throw kelm::exceptions::ValueError(fmt::format("Invalid encoding '{}'", file_encoding));
  }
  if (compression) {
    file_log().notice("Compressing data with {}", *compression);
    show(progress, fmt::format("Compressing data with {}", *compression));
    if (*compression != "lz4" && *compression != "gz") {
      throw kelm::utils::CompressionError(fmt::format("Unhandled compression '{}'", *compression));
    }
    data = kelm::utils::compress_data(data, *compression, 0, true);
  }
  if (!password.empty()) {
    file_log().notice("Encrypting data");
    show(progress, "Encrypting data");
    data = encrypt_container(data, password);
  }
  return data;
}

// Peels off encryption, then compression, then decodes, going by the leading bytes at each stage.
// `data` is a view that is moved on to `buffer` after each layer.
Value decode_backup_data(std::string_view data, std::string_view password, BackupProgress* progress,
                         const BackupReadLimits& limits) {
  std::string buffer;
  // This test has to precede the JSON test below, because both the encryption header and a JSON
  // map start with a brace.
  if (data.starts_with("{aes")) {
    if (password.empty()) throw kelm::exceptions::ValueError("Backup file is encrypted, but no password supplied");
    file_log().notice("Decrypting data");
    show(progress, "Decrypting data");
    buffer = decrypt_container(data, password);
    data = buffer;
  }
  // A record that is a map cannot be mistaken for compressed data: in MessagePack the bytes 0x04
  // and 0x1F are the integers 4 and 31, and JSON text starts with neither.
  const char* compression = data.starts_with(kLz4Magic) ? "lz4" : data.starts_with(kGzipMagic) ? "gz" : nullptr;
  if (compression) {
    file_log().notice("Decomressing {} data", compression);
    show(progress, fmt::format("Decomressing {} data", compression));
    std::string plain = kelm::utils::decompress_data(data, compression, limits.max_data_size);
    buffer = std::move(plain);
    // The move replaced what `data` pointed into, so the view has to be taken anew before it is
    // read again.
    data = buffer;
  }
  // The record is expected to be a map. In MessagePack a brace (0x7B) is the integer 123 and
  // starts no map, so the first byte is enough to tell the encodings apart. JSON that starts with
  // white space or a list would be taken for MessagePack.
  const bool json = data.starts_with('{');
  file_log().notice("Decoding {} data", json ? "json" : "msgpack");
  show(progress, fmt::format("Decoding {} data", json ? "json" : "msgpack"));
  if (json) return kelm::types::json_decode(data, kelm::types::JsonLimits{.max_depth = limits.max_depth});
  kelm::utils::MsgpackLimits msgpack_limits;
  msgpack_limits.max_depth = limits.max_depth;
  msgpack_limits.max_input_size = limits.max_data_size;
  // No container or string can have more elements than the limit on the data itself, so that one
  // limit serves for all of them.
  msgpack_limits.max_container_size = limits.max_data_size;
  msgpack_limits.max_string_size = limits.max_data_size;
  msgpack_limits.max_bin_size = limits.max_data_size;
  return kelm::utils::msgpack_decode(data, msgpack_limits);
}

// "/b/x.json" gives "/b/.x.json.partial". The name lies in the same directory so that the final
// rename stays within one file system, and it is the same on each run so that a leftover is
// overwritten and does not pile up.
std::filesystem::path partial_file_path(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".partial");
}

namespace {

// A file written under a temporary name beside its place (".<name>.partial", mode 0600) and put
// there by commit(); removed when destroyed before that.
class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& path)
      : path_(path), temp_(partial_file_path(path)) {
    // O_TRUNC empties a leftover of an earlier run; O_NOFOLLOW makes the open fail when the name
    // is a symbolic link, so that no other file is written through it.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Failed to open " + temp_.string());
    // A leftover partial file of a killed run may have any mode.
    if (::fchmod(fd_, 0600) != 0) fail("Failed to set the mode of");
  }
  ~PartialFile() { discard(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      // write() may take only part of the data, so the loop drops what was taken and goes on with
      // the rest; a signal before the first byte (EINTR) is simply retried.
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("Failed to write");
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Overwrites bytes at a fixed offset. pwrite() does not move the file position, so later calls
  // of write() still append at the end.
  void write_at(off_t offset, std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::pwrite(fd_, data.data(), data.size(), offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("Failed to write");
      }
      data.remove_prefix(static_cast<std::size_t>(written));
      offset += written;
    }
  }

  // Order matters: the data is forced to disk before the rename, so that after a crash the final
  // name does not stand for content that was never stored. The rename replaces an existing file in
  // one step.
  void commit() {
    if (::fsync(fd_) != 0) fail("Failed to write");
    // The descriptor is given up before close(), since discard() would otherwise close it a second
    // time when close() reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("Failed to write");
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      // unlink() may change errno, so the rename's error is kept first.
      const int error = errno;
      ::unlink(temp_.c_str());
      throw std::system_error(error, std::generic_category(), "Failed to write " + path_.string());
    }
    committed_ = true;
  }

 private:
  // Closes and removes the temporary file unless it has been put in place. Setting `committed_`
  // here too makes a second call, such as the destructor's after fail(), do nothing.
  void discard() noexcept {
    if (committed_) return;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    committed_ = true;
  }

  // Cleans up itself because the constructor also calls it, and a constructor that throws gets no
  // destructor call. errno is saved before the cleanup can change it.
  [[noreturn]] void fail(const char* what) {
    const int error = errno;
    discard();
    throw std::system_error(error, std::generic_category(), fmt::format("{} {}", what, temp_.string()));
  }

  std::filesystem::path path_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Encoded bytes are compressed and encrypted once this much has gathered.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

}  // namespace

// The writer's open maps and lists and its layers. Encoded bytes gather in `encoded` and go
// through `compressor` and `encryptor`, where present, into `file`; destroying the state without a
// commit removes the partial file.
struct BackupFileWriter::State {
  // One open map or list. `count` is the promised size and `items` what has been written, where a
  // map entry counts from its key on; `awaiting_value` is true between a key and its value.
  struct Level {
    bool map;
    std::size_t count;
    std::size_t items = 0;
    bool awaiting_value = false;
  };

  PartialFile file;
  bool json;
  std::optional<kelm::utils::StreamCompressor> compressor;
  std::optional<kelm::crypto::PasswordEncryptor> encryptor;
  std::vector<Level> levels;
  bool top_written = false;
  std::string encoded;
  std::string compressed;
  std::string encrypted;

  State(const std::filesystem::path& path, bool is_json) : file(path), json(is_json) {}

  // Bookkeeping before a value or a map or list head.
  void element() {
    // Outside any map or list there is room for exactly one value, the record itself.
    if (levels.empty()) {
      if (top_written) throw std::logic_error("Backup record already written");
      top_written = true;
      return;
    }
    Level& level = levels.back();
    // For a map, key() has already counted the entry and written the comma and colon; here only
    // the pending value is ticked off.
    if (level.map) {
      if (!level.awaiting_value) throw std::logic_error("Backup record: map value without a key");
      level.awaiting_value = false;
      return;
    }
    if (level.items == level.count) throw std::logic_error("Backup record: more list items than counted");
    // Only JSON needs separators: MessagePack states the number of items in the list's head.
    if (json && level.items > 0) encoded.push_back(',');
    ++level.items;
  }

  void flush(bool final) {
    write_encoded(encoded, final);
    encoded.clear();
  }

  // Encoded bytes through compression and encryption into the file.
  void write_encoded(std::string_view data, bool final) {
    if (compressor) {
      compressor->update(data, compressed);
      // The compressor may hold back data until it is finished, so this must happen exactly once,
      // with the last piece. The encryptor is finished in commit() instead, because that also
      // yields the tag.
      if (final) compressor->finish(compressed);
      data = compressed;
    }
    if (encryptor) {
      encryptor->update(data, encrypted);
      data = encrypted;
    }
    file.write(data);
    // Cleared only after the write, since `data` may be a view of either string.
    compressed.clear();
    encrypted.clear();
  }

  void maybe_flush() {
    if (encoded.size() >= kWriteBuffer) flush(false);
  }
};

BackupFileWriter::BackupFileWriter(const std::filesystem::path& path, std::string_view file_encoding,
                                   const std::optional<std::string>& compression, std::string_view password,
                                   BackupProgress* progress) {
  // All arguments are checked before the state is made, since making it creates the partial file.
  if (file_encoding != "json" && file_encoding != "msgpack") {
    throw kelm::exceptions::ValueError(fmt::format("Invalid encoding '{}'", file_encoding));
  }
  if (compression && *compression != "lz4" && *compression != "gz") {
    throw kelm::utils::CompressionError(fmt::format("Unhandled compression '{}'", *compression));
  }
  std::optional<kelm::crypto::PasswordEncryptor> encryptor;
  if (!password.empty()) encryptor.emplace(password);  // a password that cannot be used fails before the file
  state_ = std::make_unique<State>(path, file_encoding == "json");
  file_log().notice("Encoding data to {}", file_encoding);
  show(progress, fmt::format("Encoding data to {}", file_encoding));
  if (compression) {
    file_log().notice("Compressing data with {}", *compression);
    show(progress, fmt::format("Compressing data with {}", *compression));
    state_->compressor.emplace(*compression == "gz" ? "gzip" : "lz4");
  }
  if (encryptor) {
    file_log().notice("Encrypting data");
    show(progress, "Encrypting data");
    // The tag's slot stays zero until commit.
    state_->file.write(kEncryptionHeader);
    // Goes straight to the file, past compression and encryption, because the reader needs salt
    // and nonce before it can decrypt anything. The order salt, tag, nonce is the one the reader
    // expects.
    state_->file.write(encryptor->key_salt());
    state_->file.write(std::string(kelm::crypto::kGcmTagLength, '\0'));
    state_->file.write(encryptor->nonce());
    state_->encryptor = std::move(encryptor);
  }
}

// Defined here because State is complete only in this file. Without a preceding commit() this
// removes the partial file.
BackupFileWriter::~BackupFileWriter() = default;

// `count` has to be exact: MessagePack writes it into the head before any entry is known. JSON
// does not write it, but end() checks it for both encodings, so a wrong count shows up either way.
void BackupFileWriter::begin_map(std::size_t count) {
  state_->element();
  if (state_->json) {
    state_->encoded.push_back('{');
  } else {
    kelm::utils::msgpack_write_map_head(count, state_->encoded);
  }
  state_->levels.push_back({.map = true, .count = count});
}

void BackupFileWriter::begin_list(std::size_t count) {
  state_->element();
  if (state_->json) {
    state_->encoded.push_back('[');
  } else {
    kelm::utils::msgpack_write_array_head(count, state_->encoded);
  }
  state_->levels.push_back({.map = false, .count = count});
}

// Has to be followed by exactly one value, begin_map() or begin_list(). With begin_map(2), the
// first key raises `items` to 1 and sets `awaiting_value`, its value clears that, the second key
// raises `items` to 2, and a third would throw.
void BackupFileWriter::key(std::string_view name) {
  if (state_->levels.empty() || !state_->levels.back().map) throw std::logic_error("Backup record: key outside a map");
  State::Level& level = state_->levels.back();
  if (level.awaiting_value) throw std::logic_error("Backup record: key without a value");
  if (level.items == level.count) throw std::logic_error("Backup record: more map entries than counted");
  if (state_->json) {
    if (level.items > 0) state_->encoded.push_back(',');
    kelm::types::write_json_string(name, state_->encoded);
    state_->encoded.push_back(':');
  } else {
    kelm::utils::msgpack_write_str(name, state_->encoded);
  }
  ++level.items;
  level.awaiting_value = true;
}

// Writes a complete value, nested content included, as one element of the open map or list.
void BackupFileWriter::value(const Value& value) {
  state_->element();
  if (state_->json) {
    write_backup_json(value, state_->encoded);
  } else {
    kelm::utils::msgpack_encode(value, state_->encoded);
  }
  state_->maybe_flush();
}

// Takes list items that the caller has already encoded. They must be in this writer's encoding,
// see json(), with commas between them but not around them for JSON. `count` is taken on trust, as
// the bytes are not parsed.
void BackupFileWriter::encoded_items(std::size_t count, std::string_view items) {
  if (count == 0) return;
  if (state_->levels.empty() || state_->levels.back().map) throw std::logic_error("Backup record: items outside a list");
  State::Level& level = state_->levels.back();
  // `items` never exceeds `count`, so the subtraction cannot wrap, whereas adding a huge `count`
  // to `items` could.
  if (level.count - level.items < count) throw std::logic_error("Backup record: more list items than counted");
  if (state_->json && level.items > 0) state_->encoded.push_back(',');
  level.items += count;
  // Large pieces go through the layers as they are, without a copy into the buffer.
  if (items.size() < kWriteBuffer) {
    state_->encoded.append(items);
    state_->maybe_flush();
    return;
  }
  // What is already buffered has to go first, or the pieces would overtake it. 2.5 MiB of items
  // then go out as 1, 1 and 0.5 MiB.
  state_->flush(false);
  for (std::size_t done = 0; done < items.size(); done += kWriteBuffer) {
    state_->write_encoded(items.substr(done, kWriteBuffer), false);
  }
}

bool BackupFileWriter::json() const { return state_->json; }

// Closes the innermost map or list, which must be filled exactly. MessagePack writes nothing here,
// as its head already tells where the container ends.
void BackupFileWriter::end() {
  if (state_->levels.empty()) throw std::logic_error("Backup record: end without a map or list");
  const State::Level& level = state_->levels.back();
  if (level.items != level.count || level.awaiting_value) {
    throw std::logic_error("Backup record: fewer entries than counted");
  }
  if (state_->json) state_->encoded.push_back(level.map ? '}' : ']');
  state_->levels.pop_back();
  state_->maybe_flush();
}

// The last call, allowed once the record is complete and all maps and lists are closed. Without it
// the destination keeps its former content.
void BackupFileWriter::commit() {
  if (!state_->levels.empty() || !state_->top_written) throw std::logic_error("Backup record incomplete");
  state_->flush(true);
  if (state_->encryptor) {
    std::string rest;
    const std::string tag = state_->encryptor->finish(rest);
    state_->file.write(rest);
    // The tag depends on the whole ciphertext, so it is known only now and goes into the slot that
    // the constructor left behind header and salt. This has to happen before the file is renamed.
    state_->file.write_at(static_cast<off_t>(kEncryptionHeader.size() + kelm::crypto::kPasswordKeySaltLength), tag);
  }
  state_->file.commit();
}

void write_backup_file(const std::filesystem::path& path, std::string_view data) {
  PartialFile file(path);
  file.write(data);
  file.commit();
}

// Loads and decodes the file in one go, so file content and record are in memory together;
// BackupFileReader avoids that for large backups.
Value read_backup_file_data(const std::filesystem::path& backup_file, BackupProgress* progress,
                            std::string_view password) {
  file_log().notice("Reading data from file {}", backup_file.string());
  show(progress, "Reading data from file");
  const auto task = progress ? progress->add_task("Processing backup file", std::nullopt) : 0;
  std::ifstream in(backup_file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Failed to open " + backup_file.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Failed to read " + backup_file.string());
  Value record = decode_backup_data(data, password, progress);
  if (progress) progress->complete(task);
  return record;
}

}  // namespace vozarerid::backup

namespace vozarerid::backup {
namespace {

// Raw bytes are read in pieces of this size; compressed bytes go to the decompressor in smaller
// ones, so that a piece that decompresses well stays small in memory.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
constexpr std::size_t kDecompressPiece = std::size_t{64} << 10;

// For the bytes 01 2C the value goes 0, 1, 1 * 256 + 44 = 300. The cast keeps bytes from 0x80 on
// from being sign-extended. The caller makes sure that the range lies within `data`.
std::uint64_t big_endian(std::string_view data, std::size_t at, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// The size of the one MessagePack value at the start of `data`, or none when it goes on after
// `data`. Only heads are read: the decoder checks the rest (a byte that starts no value ends the
// extent there, for the decoder to name).
std::optional<std::size_t> msgpack_extent(std::string_view data) {
  std::size_t pos = 0;
  // The number of values still to be passed, which replaces recursion, so deep nesting costs no
  // stack. For 92 01 A2 68 69, the list head takes it from 1 to 0 and adds 2 children, the integer
  // leaves 1, and the two-byte text leaves 0 at position 5.
  std::uint64_t pending = 1;
  while (pending > 0) {
    if (pos >= data.size()) return std::nullopt;
    const auto head = static_cast<unsigned char>(data[pos]);
    --pending;
    std::size_t head_size = 1;
    std::size_t length_size = 0;  // bytes of a length or count after the type byte
    std::uint64_t payload = 0;
    std::uint64_t children = 0;
    int per_child = 0;  // 1 for an array's count, 2 for a map's
    // Small integers, nil, false and true consist of their head alone.
    if (head <= 0x7F || head >= 0xE0 || head == 0xC0 || head == 0xC2 || head == 0xC3) {
    } else if (head >= 0xA0 && head <= 0xBF) {
      payload = head & 0x1F;
    } else if (head >= 0x80 && head <= 0x8F) {
      children = 2 * static_cast<std::uint64_t>(head & 0x0F);
    } else if (head >= 0x90 && head <= 0x9F) {
      children = head & 0x0F;
    } else {
      switch (head) {
        case 0xC4: case 0xD9: length_size = 1; break;
        case 0xC5: case 0xDA: length_size = 2; break;
        case 0xC6: case 0xDB: length_size = 4; break;
        case 0xC7: length_size = 1; payload = 1; break;  // extension: length, then the type byte
        case 0xC8: length_size = 2; payload = 1; break;
        case 0xC9: length_size = 4; payload = 1; break;
        case 0xCA: payload = 4; break;
        case 0xCB: payload = 8; break;
        case 0xCC: case 0xD0: payload = 1; break;
        case 0xCD: case 0xD1: payload = 2; break;
        case 0xCE: case 0xD2: payload = 4; break;
        case 0xCF: case 0xD3: payload = 8; break;
        // Extensions of fixed size: the type byte plus 1, 2, 4, 8 or 16 bytes of data, hence 2 to
        // 17.
        case 0xD4: payload = 2; break;
        case 0xD5: payload = 3; break;
        case 0xD6: payload = 5; break;
        case 0xD7: payload = 9; break;
        case 0xD8: payload = 17; break;
        case 0xDC: length_size = 2; per_child = 1; break;
        case 0xDD: length_size = 4; per_child = 1; break;
        case 0xDE: length_size = 2; per_child = 2; break;
        case 0xDF: length_size = 4; per_child = 2; break;
        // Reached only by 0xC1, which MessagePack leaves unassigned.
        default: return pos + 1;
      }
    }
    head_size += length_size;
    if (data.size() - pos < head_size) return std::nullopt;
    if (length_size > 0) {
      const std::uint64_t length = big_endian(data, pos + 1, length_size);
      if (per_child > 0) {
        children = length * static_cast<std::uint64_t>(per_child);
      } else {
        payload += length;
      }
    }
    // The check above ensures that the head fits, so this subtraction cannot wrap, and a huge
    // stated length is refused without being added to `pos`.
    if (data.size() - pos - head_size < payload) return std::nullopt;
    pos += head_size + static_cast<std::size_t>(payload);
    pending += children;
  }
  return pos;
}

// The size of the one JSON value at the start of `data` (which starts with no white space), or
// none when it may go on after `data`; at the end of the data, all of it. Strings and nesting
// are followed, everything else is left to the decoder.
std::optional<std::size_t> json_extent(std::string_view data, bool at_end) {
  // Takes the position of the opening quote and gives the one after the closing quote. A backslash
  // skips the character behind it, so an escaped quote does not end the string.
  const auto string_end = [&data](std::size_t pos) -> std::optional<std::size_t> {
    for (++pos; pos < data.size(); ++pos) {
      if (data[pos] == '\\') {
        ++pos;
      } else if (data[pos] == '"') {
        return pos + 1;
      }
    }
    return std::nullopt;
  };
  std::optional<std::size_t> size;
  const char first = data.empty() ? '\0' : data[0];
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      const char c = data[pos];
      if (c == '"') {
        const auto end = string_end(pos);
        if (!end) break;
        // One less than the end, because the loop steps on by one.
        pos = *end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        size = pos + 1;
        break;
      }
    }
  } else if (first == '"') {
    size = string_end(0);
  } else {
    // A number or word shows its end only by what follows: "12" at the end of the buffer may go on
    // as "123", so without a delimiter the caller has to fetch more.
    const std::size_t end = data.find_first_of(",:]} \t\r\n");
    if (end != std::string_view::npos) size = end;
  }
  if (!size && at_end) size = data.size();
  return size;
}

}  // namespace

// The reader's layers and its place in the record. File bytes go through `decryptor`, then through
// `plain` and `decompressor` when the data is compressed, into `buffer`, where `pos` marks the
// next unread byte.
struct BackupFileReader::State {
  struct Level {
    bool map;
    std::uint64_t remaining = 0;  // MessagePack: entries or items left
    bool first = true;            // JSON: no entry or item read yet
  };

  BackupReadLimits limits;
  int fd = -1;
  std::optional<kelm::crypto::PasswordDecryptor> decryptor;
  std::string tag;
  bool authenticated = false;
  std::optional<kelm::utils::StreamDecompressor> decompressor;
  bool decompressed_to_end = false;
  bool json = false;
  bool raw_end = false;
  bool ended = false;  // no more encoded bytes
  std::string raw;
  std::string plain;  // plaintext not yet given to the decompressor
  std::size_t plain_pos = 0;
  std::string buffer;  // encoded bytes
  std::size_t pos = 0;
  std::size_t consumed = 0;  // bytes dropped from the buffer's front
  std::vector<Level> levels;
  bool started = false;
  bool done = false;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Appends the next piece of plaintext to `out`; false at the file's end.
  bool pull_plain(std::string& out) {
    if (raw_end) return false;
    raw.resize(kReadPiece);
    ssize_t got;
    do {
      got = ::read(fd, raw.data(), raw.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "Failed to read backup file");
    raw.resize(static_cast<std::size_t>(got));
    if (got == 0) {
      raw_end = true;
      return false;
    }
    if (decryptor) {
      decryptor->update(raw, out);
    } else {
      out.append(raw);
    }
    return true;
  }

  // Appends encoded bytes to the buffer; false at their end.
  bool pull_encoded() {
    if (ended) return false;
    if (!decompressor) {
      if (pull_plain(buffer)) return true;
      ended = true;
      return false;
    }
    // Repeats until the buffer really grows, since a piece of compressed input, such as a frame's
    // head, may yield no output yet.
    for (;;) {
      if (plain_pos == plain.size()) {
        plain.clear();
        plain_pos = 0;
        if (!pull_plain(plain)) {
          // Set before finish(), so that if it throws, a later call reports the end and does not
          // finish the decompressor again.
          ended = true;
          if (!decompressed_to_end) {
            decompressed_to_end = true;
            decompressor->finish();
          }
          return false;
        }
        continue;
      }
      const std::size_t piece = std::min(kDecompressPiece, plain.size() - plain_pos);
      const std::size_t before = buffer.size();
      decompressor->update(std::string_view(plain).substr(plain_pos, piece), buffer);
      plain_pos += piece;
      if (buffer.size() > before) return true;
    }
  }

  std::size_t available() const { return buffer.size() - pos; }

  // At least `count` bytes unread in the buffer, unless the data ends before.
  bool more(std::size_t count) {
    // Drops the bytes already read once they make up 1 MiB or half of the buffer, not on each
    // call, to save moving the rest. With 100 bytes and `pos` 50, the first 50 go, `consumed`
    // grows by 50 and `pos` becomes 0. Any view or index into the buffer is therefore invalid
    // after this call.
    if (pos > 0 && (pos >= kReadPiece || pos * 2 >= buffer.size())) {
      buffer.erase(0, pos);
      consumed += pos;
      pos = 0;
    }
    while (available() < count) {
      if (!pull_encoded()) return false;
    }
    return true;
  }

  [[noreturn]] static void fail(std::string_view what) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid backup data: {}", what));
  }

  void skip_space() {
    // In MessagePack the white space bytes are data: 0x20 is the integer 32.
    if (!json) return;
    for (;;) {
      while (pos < buffer.size() && (buffer[pos] == ' ' || buffer[pos] == '\t' || buffer[pos] == '\n' || buffer[pos] == '\r')) ++pos;
      if (pos < buffer.size() || !more(1)) return;
    }
  }

  // Looks at the next significant byte without consuming it; the end of the data is an error here.
  char next_byte() {
    skip_space();
    if (!more(1)) fail("unexpected end");
    return buffer[pos];
  }

  // Bookkeeping before a value or a map or list head.
  void start_value() {
    // Catches only a second record. Within a map or list the caller has to call next_key() or
    // next_item() before each value.
    if (done || (levels.empty() && started)) throw std::logic_error("Backup record already read");
    started = true;
  }

  void end_value() {
    if (levels.empty()) done = true;
  }

  void expect(char c) {
    if (next_byte() != c) fail(fmt::format("'{}' expected at byte {}", c, consumed + pos));
    ++pos;
  }

  void push(bool map, std::uint64_t count) {
    // Limits the open maps and lists together, which also keeps the subtraction in decode() from
    // wrapping.
    if (levels.size() + 1 > limits.max_depth) fail("nested too deeply");
    levels.push_back({.map = map, .remaining = count});
  }

  // The size of the next value in the buffer, read into it whole.
  std::size_t extent() {
    // Skips white space first, because json_extent() must start at the value itself.
    next_byte();
    for (;;) {
      const std::string_view rest = std::string_view(buffer).substr(pos);
      const auto size = json ? json_extent(rest, ended) : msgpack_extent(rest);
      if (size) return *size;
      if (ended) return rest.size();
      const std::size_t had = available();
      // Each attempt scans the value from its start again, so the buffer at least doubles in
      // between, which keeps the repeated work in proportion to the value's size. When the data
      // ends early, the next round sees `ended` and hands over what there is, for the decoder to
      // refuse.
      more(had + std::max(had, kDecompressPiece));
    }
  }

  kelm::types::Value decode(std::size_t size) {
    const std::string_view data = std::string_view(buffer).substr(pos, size);
    // The levels already open use up part of the allowed depth: with a limit of 100 and 3 open,
    // the value may nest 97 deep.
    const std::size_t depth = limits.max_depth - levels.size();
    kelm::types::Value value;
    if (json) {
      value = kelm::types::json_decode(data, kelm::types::JsonLimits{.max_depth = depth});
    } else {
      kelm::utils::MsgpackLimits msgpack_limits;
      msgpack_limits.max_depth = depth;
      msgpack_limits.max_input_size = limits.max_data_size;
      msgpack_limits.max_container_size = limits.max_data_size;
      msgpack_limits.max_string_size = limits.max_data_size;
      msgpack_limits.max_bin_size = limits.max_data_size;
      value = kelm::utils::msgpack_decode(data, msgpack_limits);
    }
    pos += size;
    return value;
  }

  // Leaves the innermost map or list.
  void pop() {
    // A closed map or list is itself a finished value, so closing the outermost one completes the
    // record.
    levels.pop_back();
    end_value();
  }
};

BackupFileReader::BackupFileReader(const std::filesystem::path& path, std::string_view password,
                                   BackupProgress* progress, const BackupReadLimits& limits)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.limits = limits;
  file_log().notice("Reading data from file {}", path.string());
  show(progress, "Reading data from file");
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open " + path.string());
  // The container's head: text, salt, tag and nonce, with a closing brace within its first 31 bytes.
  std::string head;
  // 95 bytes hold the longest accepted head: 31 up to the brace and 64 of salt, tag and nonce. A
  // shorter file just ends the loop and is judged below.
  while (head.size() < 31 + 64 && s.pull_plain(head)) {
  }
  std::string plain;
  if (std::string_view(head).starts_with("{aes")) {
    if (password.empty()) throw kelm::exceptions::ValueError("Backup file is encrypted, but no password supplied");
    file_log().notice("Decrypting data");
    show(progress, "Decrypting data");
    const std::size_t close = head.find('}');
    if (close == std::string::npos || close > 30 || head.substr(1, close - 1) != kEncryptionHeader.substr(1, 18)) {
      throw kelm::exceptions::ValueError("Failed to decrypt data");
    }
    const std::string_view rest = std::string_view(head).substr(close + 1);
    if (rest.size() < 64) throw kelm::exceptions::ValueError("Failed to decrypt data");
    // From here on pull_plain() decrypts. The ciphertext read along with the head has to be passed
    // on first, as decryption depends on the order of the bytes.
    s.decryptor.emplace(password, rest.substr(0, 32), rest.substr(48, 16));
    s.tag = std::string(rest.substr(32, 16));
    s.decryptor->update(rest.substr(64), plain);
  } else {
    plain = std::move(head);
  }
  // The longer of the two magics has 4 bytes, and a short piece may have been all there was so
  // far.
  while (plain.size() < 4 && s.pull_plain(plain)) {
  }
  const std::string_view start(plain);
  const char* compression = start.starts_with(kLz4Magic) ? "lz4" : start.starts_with(kGzipMagic) ? "gz" : nullptr;
  if (compression) {
    file_log().notice("Decomressing {} data", compression);
    show(progress, fmt::format("Decomressing {} data", compression));
    s.decompressor.emplace(compression, limits.max_data_size);
    s.plain = std::move(plain);
  } else {
    s.buffer = std::move(plain);
  }
  // Decompression starts here and may stumble over damaged or wrongly decrypted data. Checking the
  // tag first lets that cause be reported in place of the decompressor's error.
  try {
    s.more(1);
  } catch (...) {
    check_authentic();
    throw;
  }
  // An empty file gets this far with an empty buffer; the first read then fails with "unexpected
  // end".
  s.json = std::string_view(s.buffer).starts_with('{');
  file_log().notice("Decoding {} data", s.json ? "json" : "msgpack");
  show(progress, fmt::format("Decoding {} data", s.json ? "json" : "msgpack"));
}

BackupFileReader::~BackupFileReader() = default;

// Tells what comes next without consuming it, so the caller can choose between begin_map(),
// begin_list(), value() and skip().
BackupFileReader::Next BackupFileReader::peek() {
  const auto c = static_cast<unsigned char>(state_->next_byte());
  if (state_->json) return c == '{' ? Next::map : c == '[' ? Next::list : Next::other;
  if ((c >= 0x80 && c <= 0x8F) || c == 0xDE || c == 0xDF) return Next::map;
  if ((c >= 0x90 && c <= 0x9F) || c == 0xDC || c == 0xDD) return Next::list;
  return Next::other;
}

void BackupFileReader::begin_map() {
  State& s = *state_;
  s.start_value();
  if (peek() != Next::map) State::fail(fmt::format("map expected at byte {}", position()));
  if (s.json) {
    ++s.pos;
    // JSON does not state a count; next_key() finds the end by the closing brace.
    s.push(true, 0);
    return;
  }
  // Copied out, since more() below may move the buffer.
  const auto c = static_cast<unsigned char>(s.buffer[s.pos]);
  const std::size_t length = c == 0xDE ? 2 : c == 0xDF ? 4 : 0;
  if (!s.more(1 + length)) State::fail("unexpected end");
  // 0x83 holds its count in the low four bits, 3; DE 01 2C has it in two bytes, 300, and `pos`
  // moves on by 3.
  const std::uint64_t count = length == 0 ? (c & 0x0F) : big_endian(s.buffer, s.pos + 1, length);
  s.pos += 1 + length;
  s.push(true, count);
}

// Works as begin_map() does, with the heads of arrays: 0x90 to 0x9F hold the count themselves,
// 0xDC and 0xDD have it in 2 or 4 bytes.
void BackupFileReader::begin_list() {
  State& s = *state_;
  s.start_value();
  if (peek() != Next::list) State::fail(fmt::format("list expected at byte {}", position()));
  if (s.json) {
    ++s.pos;
    s.push(false, 0);
    return;
  }
  const auto c = static_cast<unsigned char>(s.buffer[s.pos]);
  const std::size_t length = c == 0xDC ? 2 : c == 0xDD ? 4 : 0;
  if (!s.more(1 + length)) State::fail("unexpected end");
  const std::uint64_t count = length == 0 ? (c & 0x0F) : big_endian(s.buffer, s.pos + 1, length);
  s.pos += 1 + length;
  s.push(false, count);
}

// Gives the next key, after which the caller must read or skip its value, or nothing at the map's
// end. The map is then already left, so a further call concerns the enclosing one.
std::optional<std::string> BackupFileReader::next_key() {
  State& s = *state_;
  if (s.levels.empty() || !s.levels.back().map) throw std::logic_error("Backup record: no map to read a key of");
  State::Level& level = s.levels.back();
  if (s.json) {
    if (s.next_byte() == '}') {
      ++s.pos;
      s.pop();
      return std::nullopt;
    }
    // The comma is due before each entry but the first. A closing brace after it, as in {"a":1,},
    // fails the quote test below.
    if (!level.first) s.expect(',');
    level.first = false;
    if (s.next_byte() != '"') State::fail(fmt::format("key expected at byte {}", position()));
    std::string key = s.decode(s.extent()).as_string();
    s.expect(':');
    return key;
  }
  if (level.remaining == 0) {
    s.pop();
    return std::nullopt;
  }
  --level.remaining;
  kelm::types::Value key = s.decode(s.extent());
  if (!key.is_string()) State::fail(fmt::format("map key is no text before byte {}", position()));
  return std::move(key.as_string());
}

// True means that an item is to be read or skipped now; false means that the list has ended and
// has been left.
bool BackupFileReader::next_item() {
  State& s = *state_;
  if (s.levels.empty() || s.levels.back().map) throw std::logic_error("Backup record: no list to read an item of");
  State::Level& level = s.levels.back();
  if (s.json) {
    if (s.next_byte() == ']') {
      ++s.pos;
      s.pop();
      return false;
    }
    if (!level.first) s.expect(',');
    level.first = false;
    return true;
  }
  if (level.remaining == 0) {
    s.pop();
    return false;
  }
  --level.remaining;
  return true;
}

// Reads the next value whole into memory. Large maps and lists are better walked with begin_map()
// or begin_list().
kelm::types::Value BackupFileReader::value() {
  State& s = *state_;
  s.start_value();
  kelm::types::Value value = s.decode(s.extent());
  s.end_value();
  return value;
}

// Finds the value's end without decoding it, so errors inside it go unnoticed; its bytes still
// pass through the buffer whole.
void BackupFileReader::skip() {
  State& s = *state_;
  s.start_value();
  s.pos += s.extent();
  s.end_value();
}

// Counts encoded bytes after decryption and decompression, so it is no offset into an encrypted or
// compressed file.
std::size_t BackupFileReader::position() const { return state_->consumed + state_->pos; }

// Has to be called after the last value: only here is an encrypted file's tag compared, so until
// then what has been read is provisional.
void BackupFileReader::finish() {
  State& s = *state_;
  if (!s.done) State::fail("record incomplete");
  s.skip_space();
  // White space may follow a JSON record, anything else is an error. Looking for one more byte
  // also reads the file to its end, which the tag check below needs.
  if (s.more(1)) State::fail(fmt::format("data after the record at byte {}", position()));
  if (s.decryptor && !s.authenticated) {
    s.authenticated = true;
    s.decryptor->finish(s.tag);
  }
}

// For a caller that met an error in the middle of the record: it settles whether the file itself
// fails its tag. It reads the rest of the file past the decompressor, so the record cannot be read
// further afterwards. Without encryption, or after an earlier check, it does nothing.
void BackupFileReader::check_authentic() {
  State& s = *state_;
  if (!s.decryptor || s.authenticated) return;
  s.authenticated = true;
  // Only the decryptor has to see the remaining bytes; emptying the string each round keeps memory
  // at one piece.
  std::string discarded;
  while (s.pull_plain(discarded)) discarded.clear();
  s.decryptor->finish(s.tag);
}

}  // namespace vozarerid::backup
