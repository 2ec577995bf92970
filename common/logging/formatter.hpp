#pragma once
// Record formats with named placeholders: "%(" field ")" followed by flags ("-" left-justify,
// "0" zero-pad, "+" or " " sign, "#" accepted and ignored), an optional width, an optional
// ".precision" and the conversion "d", "s" or "f"; "%%" is a percent sign. Fields are the
// record's (name, levelno, levelname, kelmlevel, pathname, filename, module, funcName, lineno,
// created, msecs, relativeCreated, thread, threadName, process, processName, taskName, message,
// exc_text, asctime, context, contextstring) and the record's extra fields (log_color, reset).
//
// A format is parsed once, when the formatter is made; formatters are immutable afterwards and
// may be used from several threads at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/logging/record.hpp"

namespace kelm::logging {

class Formatter {
 public:
  // Throws kelm::exceptions::ValueError "Invalid format '<format>' for '%' style" for a format
  // that cannot be parsed. An empty date format means "%Y-%m-%d %H:%M:%S" plus ",<msecs>".
  explicit Formatter(std::string_view format = "%(message)s", std::string_view datefmt = {});
  virtual ~Formatter() = default;
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  // The formatted text: sets the record's asctime when the format uses it and appends the
  // record's exception text on a line of its own. Throws kelm::exceptions::ValueError for a field
  // that the record lacks and kelm::exceptions::TypeError for a value that its conversion cannot
  // take (a text for "%d").
  virtual std::string format(LogRecord& record) const;

  virtual const std::string& pattern() const { return pattern_; }
  virtual const std::string& datefmt() const { return datefmt_; }
  bool uses_time() const { return uses_time_; }

  // The record's creation time in local time, written with the date format.
  std::string format_time(const LogRecord& record) const;

  // One piece of a parsed format: literal text, or a placeholder when `field` is not empty.
  struct Segment {
    std::string literal;
    std::string field;
    int field_id = -1;  // a record field, or -1 for an extra field
    char conversion = 's';
    bool left = false;
    bool zero = false;
    char sign = 0;  // '+', ' ' or none
    int width = 0;
    int precision = -1;
  };

 private:
  std::string pattern_;
  std::string datefmt_;
  std::vector<Segment> segments_;
  bool uses_time_ = false;
};

// Fills the fields log_color (the SGR sequence of the record's level, empty for a level without
// colour) and reset before formatting.
class ColoredFormatter : public Formatter {
 public:
  using Colors = std::vector<std::pair<std::string, LogColor>>;

  explicit ColoredFormatter(std::string_view format, std::string_view datefmt = DATETIME_FORMAT,
                            const Colors& colors = default_colors());
  std::string format(LogRecord& record) const override;

  // LOG_COLORS as a list.
  static Colors default_colors();

 private:
  std::vector<std::pair<std::string, std::string>> sequences_;  // level name -> SGR sequence
};

// The format without the colour placeholders "%(log_color)s" and "%(reset)s", for outputs that
// are no terminal.
std::string strip_color_placeholders(std::string_view format);

}  // namespace kelm::logging
