/*
 * Converts zsync control files between bytes and ZsyncFileInfo, in both directions. Reading loads
 * the whole file, takes header lines up to the empty one, checks their values and only then slices
 * the remaining bytes into block checksums. Writing builds the header and the block checksums as
 * one string and hands it to an atomic file write. Both directions depend on the same block
 * layout, the rolling checksum in big-endian order and then the MD4 prefix, so append_block_sums
 * and the last loop of parse_zsync_file must change together.
 */
#include "rangepatch/zsync_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "common/config/atomic_file.hpp"
#include "common/utils/text.hpp"

namespace kelm::rangepatch {
namespace {

// Being noreturn, it lets a caller go on as if the bad case were gone, as parse_zsync_file does
// when it dereferences the split header after its check.
[[noreturn]] void invalid_control_file(std::string_view detail) {
  throw ZsyncFileError(fmt::format("Invalid zsync control file: {}", detail));
}

std::string_view trim_blanks(std::string_view text) { return utils::trim(text, " \t\r"); }

// The whole text must be one number in range: from_chars takes no leading blank or plus sign, and
// no minus for unsigned types. It also succeeds on "12x", stopping at the x, hence the comparison
// of `end`.
template <typename Number>
Number header_number(std::string_view key, std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) invalid_control_file(fmt::format("bad {} '{}'", key, text));
  return number;
}

bool is_hex_digest(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char value, which bytes above
    // 0x7f can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A line break would end the header line early and turn the rest of the value into a header of its
// own.
void check_header_value(std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw ZsyncFileError(fmt::format("Invalid zsync control file: line break in {}", key));
  }
}

// 16,777,216 bytes, the largest Blocksize that parse_zsync_file accepts.
constexpr std::uint32_t kMaxBlockSize = 1u << 24;

}  // namespace

std::string format_http_time(std::int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  // The names come from the tables above, so the text does not depend on the locale. The zone is
  // fixed because gmtime_r gives UTC.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_time(std::string_view text) {
  // Three letters per month, so a position divided by 3 is the month counted from 0: "Mar" is at 6
  // and gives 2. A position that is no multiple of 3 straddles two names and is refused.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char day_name[4] = {};
  char month_name[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  char sign = '+';
  int zone = 0;
  // sscanf needs a terminating null, which a string_view need not have.
  const std::string copy(text);
  // %n is not counted in the result, so a full match gives 9. Comparing `consumed` with the size
  // refuses text after the zone.
  if (std::sscanf(copy.c_str(), "%3s, %d %3s %d %d:%d:%d %c%4d%n", day_name, &day, month_name, &year, &hour, &minute,
                  &second, &sign, &zone, &consumed) != 9 ||
      static_cast<std::size_t>(consumed) != copy.size() || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  const auto month = kMonths.find(month_name);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month == std::string_view::npos || month % 3 != 0 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || year < 1900 || year > 9999) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The zone is hhmm read as one decimal number: 0530 becomes 530, so 5 * 3600 + 30 * 60 = 19800
  // seconds.
  const std::int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  // A zone ahead of UTC shows a later clock, so its offset is subtracted: 01:00:00 +0100 on the
  // first day of 1970 gives 3600 - 3600 = 0.
  return static_cast<std::int64_t>(::timegm(&tm)) - (sign == '+' ? offset : -offset);
}

// Filename, MTime, URL and SHA-1 are left out when unset. The version, Blocksize and Length are
// always written, since parse_zsync_file refuses a header without them.
std::string format_zsync_header(const ZsyncFileInfo& info) {
  check_header_value("Filename", info.filename);
  check_header_value("URL", info.url);
  std::string header = fmt::format("zsync: {}\n", info.zsync);
  if (!info.filename.empty()) header += fmt::format("Filename: {}\n", info.filename);
  if (info.mtime) header += fmt::format("MTime: {}\n", format_http_time(*info.mtime));
  header += fmt::format("Blocksize: {}\nLength: {}\nHash-Lengths: {},{},{}\n", info.block_size, info.length,
                        info.seq_matches, info.rsum_bytes, info.checksum_bytes);
  if (!info.url.empty()) header += fmt::format("URL: {}\n", info.url);
  if (!info.sha1.empty()) header += fmt::format("SHA-1: {}\n", info.sha1);
  header += "\n";
  return header;
}

void append_block_sums(std::string& out, std::uint32_t rsum, const Md4::Digest& checksum, int rsum_bytes,
                       int checksum_bytes) {
  // Highest kept byte first: 0x01020304 with rsum_bytes 2 is stored as 03 04.
  for (int i = rsum_bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((rsum >> (8 * i)) & 0xff));
  out.append(reinterpret_cast<const char*>(checksum.data()), static_cast<std::size_t>(checksum_bytes));
}

std::optional<std::pair<std::string_view, std::string_view>> split_zsync_header_line(std::string_view line) {
  // Only the first colon splits, so the colons in a time or a URL stay in the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
}

bool is_zsync_mtime_key(std::string_view key) { return equals_ignoring_case(key, "mtime"); }

// Each pass of the header loop cuts one line off the front of `data`, so after the empty line
// `data` holds just the checksum bytes. Header lines may come in any order, which is why required
// keys and ranges are checked after the loop.
ZsyncFileInfo parse_zsync_file(std::string_view data) {
  ZsyncFileInfo info;
  bool have_block_size = false, have_length = false, have_version = false;
  for (;;) {
    const auto line_end = data.find('\n');
    if (line_end == std::string_view::npos) invalid_control_file("header not ended by an empty line");
    std::string_view line = data.substr(0, line_end);
    data.remove_prefix(line_end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const auto header = split_zsync_header_line(line);
    if (!header) invalid_control_file(fmt::format("header line without ':' '{}'", line));
    const auto [key, value] = *header;
    if (key == "zsync") {
      info.zsync = value;
      have_version = true;
    } else if (key == "Filename") {
      info.filename = value;
    } else if (is_zsync_mtime_key(key)) {
      info.mtime = parse_http_time(value);
      if (!info.mtime) invalid_control_file(fmt::format("bad MTime '{}'", value));
    } else if (key == "Blocksize") {
      info.block_size = header_number<std::uint32_t>(key, value);
      have_block_size = true;
    } else if (key == "Length") {
      info.length = header_number<std::uint64_t>(key, value);
      have_length = true;
    } else if (key == "Hash-Lengths") {
      const auto first = value.find(',');
      // A missing first comma is passed on as npos; searching from npos + 1 would wrap round to
      // position 0.
      const auto second = first == std::string_view::npos ? first : value.find(',', first + 1);
      if (second == std::string_view::npos) invalid_control_file(fmt::format("bad Hash-Lengths '{}'", value));
      info.seq_matches = header_number<int>(key, value.substr(0, first));
      info.rsum_bytes = header_number<int>(key, value.substr(first + 1, second - first - 1));
      info.checksum_bytes = header_number<int>(key, value.substr(second + 1));
    } else if (key == "URL") {
      // With several URL lines the first non-empty one is kept.
      if (info.url.empty()) info.url = value;
    } else if (key == "SHA-1") {
      if (!is_hex_digest(value, 40)) invalid_control_file(fmt::format("bad SHA-1 '{}'", value));
      info.sha1 = value;
      // Stored in lower case, so digests differing only in letter case give equal infos.
      for (char& c : info.sha1) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Other keys (compressed-file maps, minimum versions) say nothing about the plain file.
  }
  if (!have_version) invalid_control_file("no zsync version line");
  if (!have_block_size || !have_length) invalid_control_file("Blocksize and Length are required");
  // Zero must be refused before block_count() below divides by the block size.
  if (info.block_size == 0 || info.block_size > kMaxBlockSize) invalid_control_file(fmt::format("bad Blocksize {}", info.block_size));
  // These limits keep the rolling checksum within 32 bits and the copy below within the 16-byte
  // digest. Without a Hash-Lengths line the defaults 1, 4 and 16 apply.
  if (info.seq_matches < 1 || info.seq_matches > 2 || info.rsum_bytes < 1 || info.rsum_bytes > 4 ||
      info.checksum_bytes < 3 || info.checksum_bytes > 16) {
    invalid_control_file(fmt::format("bad Hash-Lengths {},{},{}", info.seq_matches, info.rsum_bytes, info.checksum_bytes));
  }
  const std::uint64_t per_block = static_cast<std::uint64_t>(info.rsum_bytes + info.checksum_bytes);
  const std::uint64_t blocks = info.block_count();
  // Checked before anything is allocated: a header may claim any length.
  if (data.size() / per_block < blocks) {
    invalid_control_file(fmt::format("{} block checksums announced, {} bytes of checksums present", blocks, data.size()));
  }
  info.block_info.reserve(blocks);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (std::uint64_t id = 0; id < blocks; ++id, bytes += per_block) {
    BlockInfo block;
    block.block_id = id;
    block.offset = id * info.block_size;
    // With Length 6 and Blocksize 4, block 1 starts at 4 and gets min(4, 6 - 4) = 2 bytes.
    block.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(info.block_size, info.length - block.offset));
    for (int i = 0; i < info.rsum_bytes; ++i) block.rsum = (block.rsum << 8) | bytes[i];
    std::copy_n(bytes + info.rsum_bytes, info.checksum_bytes, block.checksum.begin());
    info.block_info.push_back(block);
  }
  return info;
}

ZsyncFileInfo read_zsync_file(const std::filesystem::path& zsync_file) {
  std::ifstream in(zsync_file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Failed to open zsync control file", zsync_file,
                                            std::error_code(errno, std::generic_category()));
  }
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_zsync_file(data);
}

void write_zsync_file(const ZsyncFileInfo& zsync_info, const std::filesystem::path& zsync_file) {
  std::string data = format_zsync_header(zsync_info);
  data.reserve(data.size() + zsync_info.block_info.size() *
                                 static_cast<std::size_t>(zsync_info.rsum_bytes + zsync_info.checksum_bytes));
  // Neither ids nor offsets are stored; the reader derives them from the position, so block_info
  // must be in file order.
  for (const BlockInfo& block : zsync_info.block_info) {
    append_block_sums(data, block.rsum, block.checksum, zsync_info.rsum_bytes, zsync_info.checksum_bytes);
  }
  // The header was formatted first, so a refused Filename or URL throws before the target is
  // touched.
  config::write_file_atomically(zsync_file, data);
}

}  // namespace kelm::rangepatch
