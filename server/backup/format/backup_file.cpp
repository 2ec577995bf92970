#include "server/backup/format/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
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

constexpr std::string_view kLz4Magic("\x04\x22\x4D\x18", 4);
constexpr std::string_view kGzipMagic("\x1F\x8B", 2);

void show(BackupProgress* progress, std::string_view line) {
  if (progress) progress->print(line);
}

// JSON has no bytes: they are written as base64 text, everything else as the JSON codec writes it.
void write_backup_json(const Value& value, std::string& out) {
  switch (value.kind()) {
    case kelm::types::Kind::Bytes:
      kelm::types::write_json_string(kelm::utils::base64_encode(value.as_bytes().data), out);
      return;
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
  const std::size_t close = data.find('}');
  if (close == std::string_view::npos || close > 30 || data.substr(1, close - 1) != kEncryptionHeader.substr(1, 18)) {
    throw kelm::exceptions::ValueError("Failed to decrypt data");
  }
  const std::string_view rest = data.substr(close + 1);
  if (rest.size() < 64) throw kelm::exceptions::ValueError("Failed to decrypt data");
  return kelm::crypto::aes_decrypt_with_password(rest.substr(64), rest.substr(0, 32), rest.substr(32, 16),
                                                 rest.substr(48, 16), password);
}

}  // namespace

BackupFileFormat backup_file_format(std::string_view file_name) {
  std::vector<std::string_view> suffixes;
  std::string_view rest = file_name.substr(file_name.find_last_of('/') + 1);
  // The last three suffixes, last first; the part before the first dot is the stem.
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) break;
    suffixes.push_back(rest.substr(dot + 1));
    rest = rest.substr(0, dot);
  }
  std::size_t next = 0;
  if (next < suffixes.size() && suffixes[next] == "aes") ++next;
  BackupFileFormat format;
  if (next < suffixes.size()) {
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

Value decode_backup_data(std::string_view data, std::string_view password, BackupProgress* progress,
                         const BackupReadLimits& limits) {
  std::string buffer;
  if (data.starts_with("{aes")) {
    if (password.empty()) throw kelm::exceptions::ValueError("Backup file is encrypted, but no password supplied");
    file_log().notice("Decrypting data");
    show(progress, "Decrypting data");
    buffer = decrypt_container(data, password);
    data = buffer;
  }
  const char* compression = data.starts_with(kLz4Magic) ? "lz4" : data.starts_with(kGzipMagic) ? "gz" : nullptr;
  if (compression) {
    file_log().notice("Decomressing {} data", compression);
    show(progress, fmt::format("Decomressing {} data", compression));
    std::string plain = kelm::utils::decompress_data(data, compression, limits.max_data_size);
    buffer = std::move(plain);
    data = buffer;
  }
  const bool json = data.starts_with('{');
  file_log().notice("Decoding {} data", json ? "json" : "msgpack");
  show(progress, fmt::format("Decoding {} data", json ? "json" : "msgpack"));
  if (json) return kelm::types::json_decode(data, kelm::types::JsonLimits{.max_depth = limits.max_depth});
  kelm::utils::MsgpackLimits msgpack_limits;
  msgpack_limits.max_depth = limits.max_depth;
  msgpack_limits.max_input_size = limits.max_data_size;
  msgpack_limits.max_container_size = limits.max_data_size;
  msgpack_limits.max_string_size = limits.max_data_size;
  msgpack_limits.max_bin_size = limits.max_data_size;
  return kelm::utils::msgpack_decode(data, msgpack_limits);
}

namespace {

// A file written under a temporary name beside its place (".<name>.partial", mode 0600) and put
// there by commit(); removed when destroyed before that.
class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& path)
      : path_(path), temp_(path.parent_path() / ("." + path.filename().string() + ".partial")) {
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
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("Failed to write");
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
  }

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

  void commit() {
    if (::fsync(fd_) != 0) fail("Failed to write");
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("Failed to write");
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp_.c_str());
      throw std::system_error(error, std::generic_category(), "Failed to write " + path_.string());
    }
    committed_ = true;
  }

 private:
  void discard() noexcept {
    if (committed_) return;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    committed_ = true;
  }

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

struct BackupFileWriter::State {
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
    if (levels.empty()) {
      if (top_written) throw std::logic_error("Backup record already written");
      top_written = true;
      return;
    }
    Level& level = levels.back();
    if (level.map) {
      if (!level.awaiting_value) throw std::logic_error("Backup record: map value without a key");
      level.awaiting_value = false;
      return;
    }
    if (level.items == level.count) throw std::logic_error("Backup record: more list items than counted");
    if (json && level.items > 0) encoded.push_back(',');
    ++level.items;
  }

  void flush(bool final) {
    std::string* data = &encoded;
    if (compressor) {
      compressor->update(encoded, compressed);
      if (final) compressor->finish(compressed);
      encoded.clear();
      data = &compressed;
    }
    if (encryptor) {
      encryptor->update(*data, encrypted);
      data->clear();
      data = &encrypted;
    }
    file.write(*data);
    data->clear();
  }

  void maybe_flush() {
    if (encoded.size() >= kWriteBuffer) flush(false);
  }
};

BackupFileWriter::BackupFileWriter(const std::filesystem::path& path, std::string_view file_encoding,
                                   const std::optional<std::string>& compression, std::string_view password,
                                   BackupProgress* progress) {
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
    state_->file.write(encryptor->key_salt());
    state_->file.write(std::string(kelm::crypto::kGcmTagLength, '\0'));
    state_->file.write(encryptor->nonce());
    state_->encryptor = std::move(encryptor);
  }
}

BackupFileWriter::~BackupFileWriter() = default;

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

void BackupFileWriter::value(const Value& value) {
  state_->element();
  if (state_->json) {
    write_backup_json(value, state_->encoded);
  } else {
    kelm::utils::msgpack_encode(value, state_->encoded);
  }
  state_->maybe_flush();
}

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

void BackupFileWriter::commit() {
  if (!state_->levels.empty() || !state_->top_written) throw std::logic_error("Backup record incomplete");
  state_->flush(true);
  if (state_->encryptor) {
    std::string rest;
    const std::string tag = state_->encryptor->finish(rest);
    state_->file.write(rest);
    state_->file.write_at(static_cast<off_t>(kEncryptionHeader.size() + kelm::crypto::kPasswordKeySaltLength), tag);
  }
  state_->file.commit();
}

void write_backup_file(const std::filesystem::path& path, std::string_view data) {
  PartialFile file(path);
  file.write(data);
  file.commit();
}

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
