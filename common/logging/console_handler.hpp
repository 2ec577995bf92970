#pragma once
// The console of the command-line front ends: text coloured by style tags, prompts, progress.
//
// A `Console` prints text that may hold style tags in square brackets: "[bold]", "[not bold]", a
// colour ("[red]", "[bright_red]", "[rgb(128,128,0)]") and their closing forms ("[/bold]"). On a
// terminal the tags become ANSI SGR sequences; on anything else they are dropped, so that files
// and pipes get plain text. Square brackets that hold no known style are printed as they are, and
// "\[" is always a plain "[" (escape_markup). One console may be shared by several outputs and
// threads; each print is written whole.
//
// On a terminal the console shows a live display of progress tasks (a spinner, a description and,
// for a task with a total, a bar) below the printed text: every print goes above it. Quiet mode
// prints nothing but the prompts.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging/handler.hpp"
#include "common/logging/levels.hpp"

namespace kelm::logging {

class Console {
 public:
  // The stream is not owned. `force_terminal` overrides the test of the stream. Prompts read
  // from the descriptor `input`.
  explicit Console(std::FILE* stream = stdout, std::optional<bool> force_terminal = std::nullopt, int input = 0);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::FILE* stream() const { return stream_; }
  bool is_terminal() const { return terminal_; }

  // Prints the text and a line feed, with its style tags rendered (or dropped); nothing in quiet
  // mode.
  void print(std::string_view markup);
  // The text as print() would write it, without the line feed.
  std::string render(std::string_view markup) const;

  void set_quiet(bool quiet);
  bool quiet() const;

  // Asks "<question> [<default>]: " (no brackets without a default) and returns the answer line
  // without its line end, or the default for an empty answer or the end of the input. Hidden
  // input is not echoed on a terminal; echo comes back when the prompt returns, fails, or the
  // process is interrupted (SIGINT, SIGTERM) while it waits, before the process's own handler of
  // the signal runs.
  std::string prompt(std::string_view question, std::string_view default_value = {}, bool hidden = false);
  // Whether a prompt met the end of the input.
  bool input_ended() const { return input_ended_; }

  // Progress tasks of the live display. A task without a total is indeterminate (spinner only).
  int add_task(std::string description, std::optional<double> total = std::nullopt);
  void advance(int task, double amount = 1);
  void update_task(int task, std::optional<std::string> description, std::optional<double> completed = std::nullopt);
  void remove_task(int task);
  // The display's lines as they are drawn now (for a terminal; without style).
  std::vector<std::string> progress_lines() const;

  // A spinner task with `text` for the life of the object.
  class Status {
   public:
    Status(Console& console, std::string text) : console_(console), task_(console.add_task(std::move(text))) {}
    ~Status() { console_.remove_task(task_); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

   private:
    Console& console_;
    int task_;
  };

 private:
  struct Task {
    std::string description;
    std::optional<double> total;
    double completed = 0;
  };
  void write_locked(const std::string& text);
  std::string display_locked() const;
  void clear_display_locked();
  void draw_display_locked();
  void refresh_loop();

  std::FILE* stream_;
  bool terminal_;
  int input_;
  std::atomic<bool> input_ended_ = false;
  bool quiet_ = false;
  mutable std::mutex mutex_;
  std::map<int, Task> tasks_;
  int next_task_ = 0;
  std::size_t frame_ = 0;
  std::size_t drawn_lines_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread refresher_;
};

// `text` with every "[" written as "\[", so that print() shows it as it is.
std::string escape_markup(std::string_view text);

// Markdown (headings, paragraphs, lists, quotes, code spans, bold) as console markup.
std::string render_markdown(std::string_view markdown);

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
