#include "server/backup/format/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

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

void write_backup_file(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".partial");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open " + temp.string());
  auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), fmt::format("{} {}", what, temp.string()));
  };
  // A leftover partial file of a killed run may have any mode.
  if (::fchmod(fd, 0600) != 0) fail("Failed to set the mode of");
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("Failed to write");
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) fail("Failed to write");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "Failed to write " + temp.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "Failed to write " + path.string());
  }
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
