/*
 * Turns dhcpd.conf text into calls on a DhcpdConfBuilder and holds the rules for quoting values
 * that are written back. A scan appends lines to a pending buffer, cuts it at the first mark
 * outside quotes and hands the piece over as comment, statement or block; the text behind a
 * statement or block mark stays pending for the next round. Option values get a second pass that
 * splits them at commas. The check for a single statement uses the same scanner: it formats one
 * parameter, scans it into a probe builder and refuses it unless the same key and text come back.
 */
#include "common/utils/dhcpd_conf_syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"

namespace kelm::utils {
namespace {

bool dhcpd_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool dhcpd_all_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), dhcpd_blank); }

std::string_view dhcpd_trim(std::string_view text) {
  while (!text.empty() && dhcpd_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && dhcpd_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view dhcpd_rtrim(std::string_view text) {
  while (!text.empty() && dhcpd_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_mark(char c) { return c == '#' || c == ';' || c == '{' || c == '}'; }

[[noreturn]] void bad_line(int line, std::string_view what) {
  throw exceptions::BackendBadValueError(fmt::format("Bad dhcpd.conf line {}: {}", line, what));
}

std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The values of an option: commas outside quoted stretches separate them, the quotes of a
// stretch are dropped. A quote that nothing closes is an ordinary character, as in the scanner;
// `unpaired` tells whether there was one.
std::vector<DhcpdConfValue> split_option_values(std::string_view text, bool& unpaired) {
  // Positions of quotes that an earlier pass found unclosed. Each failed pass marks one more
  // opener and starts again, so the loop ends. For it's, "a,b" the first pass runs to the end
  // inside the apostrophe's stretch; the second takes the apostrophe as text and yields it's and
  // a,b, the latter quoted.
  std::vector<bool> literal(text.size(), false);
  for (;;) {
    std::vector<DhcpdConfValue> values;
    DhcpdConfValue current;
    // Set by text or by an opening quote since the last comma. It lets a final "" count as an
    // empty value, while a trailing comma adds none: "a," gives one value, "a,,b" gives three with
    // an empty one in the middle.
    bool collected = false;
    char quote = 0;
    std::size_t opener = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          current.text += c;
        }
      } else if (is_quote(c) && !literal[i]) {
        quote = c;
        opener = i;
        current.quoted = true;
        collected = true;
      } else if (c == ',') {
        current.text = std::string(dhcpd_trim(current.text));
        values.push_back(std::move(current));
        current = {};
        collected = false;
      } else {
        current.text += c;
        collected = true;
      }
    }
    if (quote != 0) {
      literal[opener] = true;
      unpaired = true;
      continue;
    }
    if (collected) {
      current.text = std::string(dhcpd_trim(current.text));
      values.push_back(std::move(current));
    }
    return values;
  }
}

class Scanner {
 public:
  Scanner(std::vector<std::string_view> lines, DhcpdConfBuilder& builder, const DhcpdConfScanOptions& options)
      : lines_(std::move(lines)), builder_(builder), options_(options) {}

  int run() {
    for (;;) {
      // Nothing but blanks pending means that no statement is under way. What is left of a line
      // behind its last mark, often just the line end, is therefore not reported as an empty line;
      // that takes a further line that is blank too. A blank line inside an unfinished statement
      // is not reported either.
      if (dhcpd_all_blank(pending_)) {
        if (!take_line()) break;
        if (dhcpd_all_blank(pending_)) {
          builder_.empty_line(line_);
          pending_.clear();
          reset_scan();
        }
        continue;
      }
      const std::size_t at = find_mark();
      if (at == std::string::npos) {
        if (take_line()) continue;
        if (quote_ != 0) {
          // End of file inside a stretch: its opening quote was an ordinary character. Scanning
          // goes on behind it from the line it stood on, so that the statements after it keep
          // their own lines.
          builder_.unpaired_quote(opener_line_);
          // Drops the lines appended since the quote opened; setting next_ back lets them be taken
          // again. No mark was found inside the stretch, so the builder received nothing from it
          // and no call is repeated.
          pending_.resize(opener_pending_size_);
          next_ = opener_next_;
          line_ = opener_line_;
          scanned_ = opener_ + 1;
          quote_ = 0;
          continue;
        }
        unclosed(dhcpd_trim(pending_));
        break;
      }
      const char mark = pending_[at];
      const std::string_view before = std::string_view(pending_).substr(0, at);
      if (mark == '#') {
        // Earlier lines in the buffer were searched without finding a mark, so everything behind
        // the '#' belongs to the current line. The text before it stays pending: a statement can
        // go on after the comment, and the builder then gets the comment first.
        builder_.comment(line_, std::string(dhcpd_rtrim(std::string_view(pending_).substr(at + 1))));
        pending_.resize(at);
      } else {
        if (mark == ';') {
          statement(before);
        } else if (mark == '{') {
          open_block(before);
        } else {
          if (open_blocks_.empty()) bad_line(line_, "'}' without an open block");
          // Leftover text goes out before the block closes, so that the builder still counts it as
          // part of this block.
          unclosed(dhcpd_trim(before));
          builder_.close_block(line_);
          open_blocks_.pop_back();
        }
        // Must follow the handling above, because `before` is a view into pending_ and erasing
        // shifts the characters under it.
        pending_.erase(0, at + 1);
      }
      reset_scan();
    }
    // The last entry is the innermost open block, so the message names the line of its '{' and not
    // the end of the file.
    if (!open_blocks_.empty()) bad_line(open_blocks_.back(), "block not closed");
    return static_cast<int>(lines_.size());
  }

 private:
  bool take_line() {
    if (next_ >= lines_.size()) return false;
    pending_ += lines_[next_++];
    ++line_;
    return true;
  }

  void reset_scan() {
    scanned_ = 0;
    quote_ = 0;
  }

  // Resumes at scanned_ with the quote state of the previous call, so a statement over many lines
  // is not searched from its start after each added line. On an opening quote it records the
  // position, buffer size and line counters that run() needs to go back if the quote stays open.
  std::size_t find_mark() {
    for (; scanned_ < pending_.size(); ++scanned_) {
      const char c = pending_[scanned_];
      if (quote_ != 0) {
        if (c == quote_) quote_ = 0;
      } else if (is_quote(c)) {
        quote_ = c;
        opener_ = scanned_;
        opener_pending_size_ = pending_.size();
        opener_next_ = next_;
        opener_line_ = line_;
      } else if (is_mark(c)) {
        return scanned_;
      }
    }
    return std::string::npos;
  }

  void unclosed(std::string_view text) {
    // Blank text before a '}' or at the end of the file is normal and passes under either setting
    // of the option.
    if (text.empty()) return;
    if (!options_.keep_unclosed_text) bad_line(line_, "text without a closing ';'");
    builder_.unclosed_text(line_, std::string(text));
  }

  void statement(std::string_view text) {
    std::vector<std::string> words = split_dhcpd_words(text);
    if (words.empty()) bad_line(line_, "';' without a statement");
    if (words[0] == "option") {
      if (words.size() < 2) bad_line(line_, "option without a name");
      std::string raw = join_words(words, 2);
      bool unpaired = false;
      auto values = split_option_values(raw, unpaired);
      if (unpaired) builder_.unpaired_quote(line_);
      builder_.option(line_, std::move(words[1]), std::move(values), std::move(raw));
      return;
    }
    DhcpdConfValue value{join_words(words, 1), false};
    // The size test matters for a value that is one lone double quote: it is front and back at
    // once, and cutting two characters from it would underflow the length. Single quotes stay in
    // the text.
    if (value.text.size() > 1 && value.text.front() == '"' && value.text.back() == '"') {
      value.text = value.text.substr(1, value.text.size() - 2);
      value.quoted = true;
    }
    builder_.parameter(line_, std::move(words[0]), std::move(value));
  }

  void open_block(std::string_view header) {
    std::vector<std::string> words = split_dhcpd_words(header);
    if (words.empty()) bad_line(line_, "'{' without a block header");
    if (words[0] == "host" && words.size() < 2) bad_line(line_, "host without a name");
    open_blocks_.push_back(line_);
    builder_.open_block(line_, std::move(words));
  }

  // Views into the caller's text, which must outlive the scan. The builder receives strings of its
  // own.
  std::vector<std::string_view> lines_;
  DhcpdConfBuilder& builder_;
  const DhcpdConfScanOptions& options_;
  std::size_t next_ = 0;
  // Moves in step with next_, both when a line is taken and when run() goes back, so it is the
  // 1-based number of the line taken last.
  int line_ = 0;
  // Text taken from lines_ but not yet handed to the builder.
  std::string pending_;
  std::size_t scanned_ = 0;
  char quote_ = 0;
  // This and the three opener fields below describe the quote in quote_ and have meaning only
  // while that is not 0.
  std::size_t opener_ = 0;
  std::size_t opener_pending_size_ = 0;
  std::size_t opener_next_ = 0;
  int opener_line_ = 0;
  // Line of the '{' of each open block, innermost last.
  std::vector<int> open_blocks_;
};

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as word characters, so the letters of UTF-8 text outside ASCII pass
  // without decoding or a locale.
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool is_dotted_pair(std::string_view value) {
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == value.size()) return false;
  const std::string_view left = value.substr(0, dot);
  const std::string_view right = value.substr(dot + 1);
  return std::all_of(left.begin(), left.end(), is_word_char) && std::all_of(right.begin(), right.end(), is_word_char);
}

constexpr std::array<std::string_view, 19> kQuotedOptionEndings = {
    "-name",          "-domain",     "-identifier", "-search",    "merit-dump",
    "nds-context",    "netbios-scope", "nwip-domain", "nwip-suboptions", "nis-domain",
    "nisplus-domain", "root-path",   "uap-servers", "user-class", "vendor-encapsulated-options",
    "circuit-id",     "remote-id",   "fqdn.fqdn",   "ddns-rev-domainname"};

// Collects what one statement reads back as.
class StatementProbe final : public DhcpdConfBuilder {
 public:
  void empty_line(int) override {}
  void comment(int, std::string) override { ++others; }
  void parameter(int, std::string key_, DhcpdConfValue value_) override {
    ++parameters;
    key = std::move(key_);
    value = std::move(value_);
  }
  void option(int, std::string, std::vector<DhcpdConfValue>, std::string) override { ++others; }
  void open_block(int, std::vector<std::string>) override { ++others; }
  void close_block(int) override { ++others; }
  void unclosed_text(int, std::string) override { ++others; }

  int parameters = 0;
  // Counts any result that is not a parameter. unpaired_quote is not overridden, so a stray
  // apostrophe as in it's does not count against the statement.
  int others = 0;
  std::string key;
  DhcpdConfValue value;
};

bool ends_quoted_string_early(std::string_view text) {
  const std::size_t last = text.find_last_not_of('\\');
  // Backslashes pair up from the left, so an odd run at the end leaves one that would escape the
  // closing quote: one trailing backslash gives 1 and is refused, two give 2 and pass. Text made
  // of backslashes alone counts in full.
  const std::size_t trailing = last == std::string_view::npos ? text.size() : text.size() - last - 1;
  return text.find('"') != std::string_view::npos || trailing % 2 == 1;
}

}  // namespace

int scan_dhcpd_conf(std::string_view text, DhcpdConfBuilder& builder, const DhcpdConfScanOptions& options) {
  // Line ends are kept because the scanner appends lines directly to each other; the line end is
  // the blank that keeps the last word of one line apart from the first word of the next.
  return Scanner(split_lines(text, LineEnds::keep), builder, options).run();
}

int scan_dhcpd_conf_lines(std::vector<std::string_view> lines, DhcpdConfBuilder& builder,
                          const DhcpdConfScanOptions& options) {
  return Scanner(std::move(lines), builder, options).run();
}

std::vector<std::string> split_dhcpd_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && dhcpd_blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !dhcpd_blank(text[at])) ++at;
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

bool dhcpd_value_needs_quotes(std::string_view text) {
  return text.find_first_of("'/\\;#{},") != std::string_view::npos || is_dotted_pair(text);
}

bool dhcpd_parameter_always_quoted(std::string_view key) {
  return key == "filename" || key == "file_path" || key == "ddns-domainname" || key.ends_with("-name");
}

bool dhcpd_option_always_quoted(std::string_view key) {
  return std::any_of(kQuotedOptionEndings.begin(), kQuotedOptionEndings.end(),
                     [&](std::string_view ending) { return key.ends_with(ending); });
}

std::string dhcpd_value_text(const DhcpdConfValue& value) {
  return value.quoted ? fmt::format("\"{}\"", value.text) : value.text;
}

void check_single_statement(std::string_view key, const DhcpdConfValue& value) {
  bool same = false;
  if (!ends_quoted_string_early(value.text) && value.text.find_first_of("\n\r") == std::string::npos) {
    StatementProbe probe;
    // A scan error, such as an unquoted "}" in the value, leaves `same` false, so the caller gets
    // the message about the parameter instead of one about a line of the temporary text.
    try {
      scan_dhcpd_conf(fmt::format("{} {};\n", key, dhcpd_value_text(value)), probe);
      // An unquoted value "x; y" reads back as two parameters, and the key "option" as none.
      // Comparing the text also refuses values whose blanks the scan folds: "a" and "b" with two
      // spaces between them come back with one.
      same = probe.parameters == 1 && probe.others == 0 && probe.key == key && probe.value.text == value.text;
    } catch (const exceptions::BackendBadValueError&) {
    }
  }
  if (!same) {
    throw exceptions::BackendBadValueError(
        fmt::format("Parameter '{}' with value '{}' does not form a single statement", key, value.text));
  }
}

}  // namespace kelm::utils
