#pragma once
// The console output: records printed on a console, coloured by style tags.
//
// A `Console` prints text that may hold style tags in square brackets: "[bold]", "[not bold]", a
// colour ("[red]", "[bright_red]", "[rgb(128,128,0)]") and their closing forms ("[/bold]"). On a
// terminal the tags become ANSI SGR sequences; on anything else they are dropped, so that files
// and pipes get plain text. Square brackets that hold no known style are printed as they are.
// One console may be shared by several outputs and threads; each print is written whole.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging/handler.hpp"
#include "common/logging/levels.hpp"

namespace kelm::logging {

class Console {
 public:
  // The stream is not owned. `force_terminal` overrides the test of the stream.
  explicit Console(std::FILE* stream = stdout, std::optional<bool> force_terminal = std::nullopt);

  std::FILE* stream() const { return stream_; }
  bool is_terminal() const { return terminal_; }

  // Prints the text and a line feed, with its style tags rendered (or dropped).
  void print(std::string_view markup);
  // The text as print() would write it, without the line feed.
  std::string render(std::string_view markup) const;

 private:
  std::FILE* stream_;
  bool terminal_;
  std::mutex mutex_;
};

// The opening and closing style tags of a level colour, for example "[bold][bright_red]" and
// "[/bright_red][/bold]" for bold red: thin white and thin yellow become dim rgb colours, other
// thin colours lose "thin", bold colours become bold bright colours, the rest is not bold.
std::pair<std::string, std::string> console_style_tags(const LogColor& color);

class RichConsoleHandler : public Handler {
 public:
  explicit RichConsoleHandler(std::shared_ptr<Console> console, int level = NOTSET);

  const std::shared_ptr<Console>& console() const { return console_; }
  // Level name -> (opening tags, closing tags), from LOG_COLORS.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& styles() const { return styles_; }

 protected:
  // Sets the record's log_color and reset to the style tags of its level, formats and prints it.
  void emit(LogRecord& record) override;

 private:
  std::shared_ptr<Console> console_;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> styles_;
};

}  // namespace kelm::logging
