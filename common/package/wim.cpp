/*
 * Turns the printed information of wimlib-imagex into typed records, and starts that program for
 * queries and captures. A query runs the program, collects its whole output and hands it to the
 * parser, which first sorts lines into maps of raw text and converts them only after the last
 * line. Conversion goes through one small lookup class that decides between required and optional
 * fields, so every missing or malformed value ends in a ValueError. Captures share the same runner
 * but drop its output.
 */
#include "common/package/wim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/text.hpp"

namespace kelm::package {

namespace {

logging::KELMLogger& wim_log() { return logging::get_logger("kelm.package.wim"); }

using Fields = std::map<std::string, std::string, std::less<>>;

// Keys are listed in their normalised form, lower case with underscores. Keep each array's length
// equal to its number of entries: a larger length leaves empty views at the end, and these would
// match the empty key of a line that starts with a colon.
constexpr std::array<std::string_view, 8> kFileKeys{"guid",       "version",    "part_number", "image_count",
                                                    "chunk_size", "boot_index", "size",        "compression"};
// "index" is dealt with by the parser before this list is consulted.
constexpr std::array<std::string_view, 12> kImageKeys{
    "index",      "name",        "directory_count",    "file_count",   "creation_time", "last_modification_time",
    "total_bytes", "hard_link_bytes", "wimboot_compatible", "description", "display_name",  "display_description"};
// A single one of these keys makes an image count as having Windows data, and then the required
// Windows fields must all be there.
constexpr std::array<std::string_view, 15> kWindowsKeys{
    "architecture", "product_name", "edition_id",    "installation_type",  "product_type",
    "languages",    "default_language", "system_root", "major_version",     "minor_version",
    "build",        "service_pack_build", "service_pack_level", "product_suite", "hal"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view known : keys) {
    if (known == key) return true;
  }
  return false;
}

// Raw text of one image. Nothing but the index is checked while lines are collected, so a later
// line can still replace a malformed earlier one.
struct ImageFields {
  Fields image;
  Fields windows;
};

// Does not return, so callers can go on with the value right after the check.
[[noreturn]] void invalid(std::string_view key, std::string_view value) {
  throw exceptions::ValueError(fmt::format("Invalid value '{}' of '{}' in WIM information", value, key));
}

// Takes three forms: "0x8000" gives 32768, "32768 bytes" loses its last five characters and the
// blank before them, and plain decimal digits are read as they are. The forms do not mix: "0x10
// bytes" is refused, because the hexadecimal branch leaves the suffix in place. A minus sign is
// accepted, a plus sign is not.
std::int64_t read_number(std::string_view key, std::string_view value) {
  std::string_view digits = value;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  } else if (digits.ends_with("bytes")) {
    digits = utils::trim(digits.substr(0, digits.size() - 5));
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
  // from_chars stops at the first character it cannot use and reports success, so "19041a" is only
  // caught by comparing the end. Numbers beyond 64 bits come back as an error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) invalid(key, value);
  return number;
}

// "<weekday> <month> <day> <hh>:<mm>:<ss> <year> <zone>", taken as UTC whatever the zone's name.
std::chrono::sys_seconds read_date_time(std::string_view key, std::string_view value) {
  // Runs of blanks count as one separator, so a day padded to two columns, as in "Dec  2", still
  // gives six words. The words are views into `value`.
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = value.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; find() then returns npos, which is cut down to the
    // length.
    const std::size_t end = std::min(value.find(' ', start), value.size());
    words.push_back(value.substr(start, end - start));
    pos = end;
  }
  // The weekday and the zone only have to be present; their text is not looked at.
  if (words.size() != 6) invalid(key, value);
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Zero stands for a name not found and is refused below. Names must match in case.
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (words[1] == kMonths[i]) month = i + 1;
  }
  // Reports the whole date text rather than the bad part, so the message shows what the program
  // printed. Negative parts are refused here because from_chars would take them.
  const auto number = [&](std::string_view text) {
    int result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || result < 0) invalid(key, value);
    return result;
  };
  const std::vector<std::string> clock = utils::split(words[3], ':');
  if (month == 0 || clock.size() != 3) invalid(key, value);
  const int day = number(words[2]);
  const int year = number(words[4]);
  const int hours = number(clock[0]);
  const int minutes = number(clock[1]);
  const int seconds = number(clock[2]);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as Jan 32 or Feb 30. Second 60 is let through
  // for leap seconds and carries over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 60) invalid(key, value);
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}

// Typed access to one map of raw fields. It keeps a reference, so the map must outlive it;
// `where_` is added to the message for a missing field, such as " of image 2".
class Reader {
 public:
  Reader(const Fields& fields, std::string where) : fields_(fields), where_(std::move(where)) {}

  // The map's transparent comparison allows the lookup without building a string. The pointer
  // leads into the map.
  const std::string* find(std::string_view key) const {
    const auto it = fields_.find(key);
    return it == fields_.end() ? nullptr : &it->second;
  }
  // Only an absent key is an error; a key with an empty value gives an empty string.
  const std::string& text(std::string_view key) const {
    const std::string* value = find(key);
    if (value == nullptr) {
      throw exceptions::ValueError(fmt::format("Missing field '{}' in WIM information{}", key, where_));
    }
    return *value;
  }
  std::optional<std::string> optional_text(std::string_view key) const {
    const std::string* value = find(key);
    return value == nullptr ? std::nullopt : std::optional<std::string>(*value);
  }
  std::int64_t number(std::string_view key) const { return read_number(key, text(key)); }
  // The fallback covers an absent key only. A value that is there but malformed still throws.
  std::int64_t number_or(std::string_view key, std::int64_t fallback) const {
    const std::string* value = find(key);
    return value == nullptr ? fallback : read_number(key, *value);
  }
  std::chrono::sys_seconds date_time(std::string_view key) const { return read_date_time(key, text(key)); }

 private:
  const Fields& fields_;
  std::string where_;
};

WIMImageWindowsInfo windows_info(const Fields& fields, std::int64_t index) {
  const Reader read(fields, fmt::format(" of image {}", index));
  WIMImageWindowsInfo info;
  info.architecture = read.text("architecture");
  info.product_name = read.text("product_name");
  info.edition_id = read.text("edition_id");
  info.installation_type = read.text("installation_type");
  info.product_type = read.text("product_type");
  // Two blanks in a row would give an empty piece, which is not a language.
  for (std::string& language : utils::split(read.text("languages"), ' ')) {
    if (!language.empty()) info.languages.push_back(std::move(language));
  }
  info.default_language = read.text("default_language");
  info.system_root = read.text("system_root");
  info.major_version = read.number("major_version");
  info.minor_version = read.number("minor_version");
  info.build = read.number("build");
  info.service_pack_build = read.number("service_pack_build");
  info.service_pack_level = read.number("service_pack_level");
  info.product_suite = read.optional_text("product_suite");
  info.hal = read.optional_text("hal");
  return info;
}

// at() cannot fail, since the parser creates each record together with its "index". The index is
// read first because messages about the other fields name it.
WIMImageInfo image_info(const ImageFields& fields) {
  const std::int64_t index = read_number("index", fields.image.at("index"));
  const Reader read(fields.image, fmt::format(" of image {}", index));
  WIMImageInfo info;
  info.index = index;
  info.name = read.text("name");
  info.directory_count = read.number("directory_count");
  info.file_count = read.number("file_count");
  info.creation_time = read.date_time("creation_time");
  info.last_modification_time = read.date_time("last_modification_time");
  info.total_bytes = read.number("total_bytes");
  info.hard_link_bytes = read.number_or("hard_link_bytes", 0);
  // Any other text, including "Yes", means false, as does an absent key.
  if (const std::string* flag = read.find("wimboot_compatible")) info.wimboot_compatible = *flag == "yes" || *flag == "1";
  info.description = read.optional_text("description");
  info.display_name = read.optional_text("display_name");
  info.display_description = read.optional_text("display_description");
  if (!fields.windows.empty()) info.windows_info = windows_info(fields.windows, index);
  return info;
}

// "['wimlib-imagex', 'info', '<file>']", as the log shows an argument list.
std::string argument_list(const std::vector<std::string>& args) {
  // For the log only: quotes inside an argument are not escaped. The program gets the vector
  // itself.
  std::string text = "[";
  for (std::size_t i = 0; i < args.size(); ++i) text += fmt::format("{}'{}'", i == 0 ? "" : ", ", args[i]);
  return text + "]";
}

// Runs the program to its end with both outputs on one pipe, no time limit; the output as text,
// or the failure of a non-zero exit status.
std::string run_wimlib_imagex(std::vector<std::string> args) {
  wim_log().info("Executing {}", argument_list(args));
  int fds[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write end, which
  // would delay the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "Failed to create a pipe");
  system::UniqueFd reader(fds[0]);
  system::UniqueFd writer(fds[1]);
  system::ProcessOptions options;
  options.args = std::move(args);
  options.stdin_mode = system::Stdio::null;
  options.stdout_mode = system::Stdio::descriptor;
  options.stderr_mode = system::Stdio::descriptor;
  // One write end serves both outputs, so a single loop drains them and neither can fill up
  // unread.
  options.descriptors = {-1, writer.get(), writer.get()};
  system::Popen process(std::move(options));
  // Must come before the loop: while this process holds a write end, read() never reports the end
  // and the loop would hang.
  writer.reset();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Failed to read the output of wimlib-imagex");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // Wait only after draining. A program with more output than the pipe holds blocks until it is
  // read, and waiting first would block both sides.
  const int code = process.wait();
  std::string output = system::utf8_text(bytes);
  wim_log().debug("Command returncode: {}, output {}", code, output);
  if (code != 0) throw std::runtime_error(fmt::format("Failed to execute wimlib-imagex: {} - {}", code, output));
  return output;
}

}  // namespace

WIMInfo parse_wim_info(std::string_view output) {
  Fields file;
  std::vector<ImageFields> images;
  for (std::string_view line : utils::split_lines(output)) {
    line = utils::trim(line);
    // Only the first colon splits, so the clock in "Creation Time: Thu Jan 16 07:40:02 2020 UTC"
    // stays whole in the value.
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string key = utils::to_lower(utils::trim(line.substr(0, colon)));
    for (char& c : key) {
      if (c == ' ') c = '_';
    }
    std::string value(utils::trim(line.substr(colon + 1)));
    // The number is checked at once, so a malformed index is reported before any other field, and
    // read again when the image is converted.
    if (key == "index") {
      (void)read_number(key, value);
      images.emplace_back().image.insert_or_assign(std::move(key), std::move(value));
    } else if (images.empty()) {
      // Both groups have overlapping moments only by position: once an image has begun, "GUID" or
      // "Size" no longer reaches the file's fields.
      if (is_one_of(kFileKeys, key)) file.insert_or_assign(std::move(key), std::move(value));
    } else if (is_one_of(kImageKeys, key)) {
      images.back().image.insert_or_assign(std::move(key), std::move(value));
    } else if (is_one_of(kWindowsKeys, key)) {
      images.back().windows.insert_or_assign(std::move(key), std::move(value));
    }
  }

  WIMInfo info;
  // Images are converted before the file's own fields, so when both lack something, the error
  // names the image's field.
  for (const ImageFields& image : images) info.images.push_back(image_info(image));
  const Reader read(file, "");
  // The view points into `file`, which lives until the return.
  std::string_view guid = read.text("guid");
  if (guid.starts_with("0x")) guid.remove_prefix(2);
  info.guid = std::string(guid);
  info.version = read.number("version");
  // Written as "<part>/<total>": "2/3" gives part 2 of 3, and blanks around the slash are dropped.
  // Without a slash the whole value is refused.
  const std::string& part = read.text("part_number");
  const std::size_t slash = part.find('/');
  if (slash == std::string::npos) invalid("part_number", part);
  info.part_number = read_number("part_number", utils::trim(std::string_view(part).substr(0, slash)));
  info.total_parts = read_number("part_number", utils::trim(std::string_view(part).substr(slash + 1)));
  // Taken as printed and not compared with the number of images collected.
  info.image_count = read.number("image_count");
  info.chunk_size = read.number("chunk_size");
  info.boot_index = read.number("boot_index");
  info.size = read.number("size");
  info.compression = read.optional_text("compression");
  return info;
}

WIMInfo wim_info(const std::filesystem::path& wim_file) {
  return parse_wim_info(run_wimlib_imagex({"wimlib-imagex", "info", wim_file.string()}));
}

void wim_capture(const std::filesystem::path& source, const std::filesystem::path& wim_file,
                 const std::optional<std::string>& image_name, const std::optional<std::string>& image_description,
                 bool boot, bool dereference, bool unix_data) {
  std::vector<std::string> args{"wimlib-imagex", "capture", source.string(), wim_file.string()};
  // Name and description are told apart by position alone. A description without a name therefore
  // needs an empty name before it, or it would be taken as the name.
  if (image_name || image_description) args.push_back(image_name.value_or(""));
  if (image_description) args.push_back(*image_description);
  if (boot) args.emplace_back("--boot");
  // The daemon runs on Linux only, where both of these options exist.
  if (dereference) args.emplace_back("--dereference");
  if (unix_data) args.emplace_back("--unix-data");
  (void)run_wimlib_imagex(std::move(args));
}

}  // namespace kelm::package
