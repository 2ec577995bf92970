/*
 * Turns text with bracketed style tags into terminal output, asks questions, and keeps a progress
 * display below the printed lines. Whoever writes erases the display, writes, and draws it again
 * while holding one mutex; the methods ending in `_locked` expect the caller to hold it. A
 * refresher thread, started by the first task shown on a terminal, animates the display under the
 * same mutex. Hidden prompts switch off echo through process-wide state that signal handlers
 * share. RichConsoleHandler adds style tags to a record and sends the formatted line through
 * Console::print().
 */
#include "common/logging/console_handler.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <system_error>

namespace kelm::logging {
namespace {

// The order is that of the terminal's colour codes: sgr_parameters() adds the index to 30 or 90.
constexpr std::array<std::string_view, 8> kColorNames{"black", "red",     "green", "yellow",
                                                      "blue",  "magenta", "cyan",  "white"};

// The number has to fill the whole text: "48" passes, while "", " 48", "48x" and "256" do not.
bool parse_byte(std::string_view text, int& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= 0 && out <= 255;
}

// The SGR parameters of a style tag's content, or empty for text that is no style.
std::string sgr_parameters(std::string_view style) {
  if (style == "bold") return "1";
  if (style == "not bold") return "22";
  const bool bright = style.starts_with("bright_");
  const std::string_view name = bright ? style.substr(7) : style;
  for (std::size_t i = 0; i < kColorNames.size(); ++i) {
    // "red" has index 1 and gives "31"; "bright_red" gives "91".
    if (kColorNames[i] == name) return std::to_string((bright ? 90 : 30) + static_cast<int>(i));
  }
  if (style.starts_with("rgb(") && style.ends_with(')')) {
    // Drops "rgb(" and the closing bracket: the 13 characters of "rgb(48,48,48)" leave the 8 of
    // "48,48,48". A third comma would end up in the last piece, where parse_byte() refuses it.
    const std::string_view inner = style.substr(4, style.size() - 5);
    const auto c1 = inner.find(',');
    const auto c2 = c1 == std::string_view::npos ? c1 : inner.find(',', c1 + 1);
    int r = 0, g = 0, b = 0;
    if (c2 != std::string_view::npos && parse_byte(inner.substr(0, c1), r) &&
        parse_byte(inner.substr(c1 + 1, c2 - c1 - 1), g) && parse_byte(inner.substr(c2 + 1), b)) {
      return fmt::format("38;2;{};{};{}", r, g, b);
    }
  }
  return {};
}

std::string_view color_name(LogColor::Foreground foreground) {
  switch (foreground) {
    case LogColor::Foreground::Red:
      return "red";
    case LogColor::Foreground::Green:
      return "green";
    case LogColor::Foreground::Yellow:
      return "yellow";
    case LogColor::Foreground::Cyan:
      return "cyan";
    case LogColor::Foreground::White:
      return "white";
  }
  // Reached only by a value outside the enumerators.
  return "white";
}

constexpr std::array<std::string_view, 10> kSpinnerFrames{"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                                          "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
constexpr int kBarWidth = 40;
constexpr auto kRefreshInterval = std::chrono::milliseconds(100);

// The terminal whose echo a hidden prompt turned off, and how to turn it on again: the signal
// handlers below read them, so they are plain process-wide state set before the handlers go in.
std::atomic<int> hidden_input_fd{-1};
termios saved_termios{};
struct sigaction previous_sigint {};
struct sigaction previous_sigterm {};

// Echo back on, then the signal goes to the handler the process had before the prompt (the
// signal is blocked while this runs, so raise() delivers it once this returns).
void restore_echo_on_signal(int signal_number) {
  // The exchange lets just one side restore the terminal, this handler or the destructor of
  // HiddenInput, whichever comes first.
  const int fd = hidden_input_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_termios);
  ::sigaction(signal_number, signal_number == SIGINT ? &previous_sigint : &previous_sigterm, nullptr);
  ::raise(signal_number);
}

// Echo off on `fd` for the life of the object; back on at its end, or at SIGINT or SIGTERM.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) {
    termios current{};
    // Input from a pipe or a file has no echo to turn off, and -1 stands for a prompt that is not
    // hidden; the object then stays inactive and its destructor does nothing.
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &current) != 0) return;
    saved_termios = current;
    struct sigaction action {};
    action.sa_handler = restore_echo_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_sigint);
    ::sigaction(SIGTERM, &action, &previous_sigterm);
    // Set after the handlers are in and before echo goes off: a signal that comes earlier finds -1
    // and leaves the terminal alone, as its echo is still on.
    hidden_input_fd = fd;
    termios silent = current;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &silent);
    active_ = true;
  }
  ~HiddenInput() {
    if (!active_) return;
    // After a signal this is -1 and echo is back already; only the handlers remain to be put back.
    const int fd = hidden_input_fd.exchange(-1);
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_termios);
    ::sigaction(SIGINT, &previous_sigint, nullptr);
    ::sigaction(SIGTERM, &previous_sigterm, nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// One line from `fd` without its line end; none at the end of the input before any character.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    // One byte at a time, so that nothing beyond the line end is taken from the descriptor and the
    // next prompt finds its own line there.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A last line without a line end still counts as an answer; a failed read is treated like the
    // end of the input.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Turns code spans and bold text into style tags and escapes other brackets: "**b** [c]" becomes
// "[bold]b[/bold] \[c]". Code is taken literally, bold text is converted again so that code may
// stand inside it. A marker without its partner is copied as it is.
std::string inline_markdown(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '`') {
      const auto end = text.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += "[cyan]" + escape_markup(text.substr(i + 1, end - i - 1)) + "[/cyan]";
        i = end + 1;
        continue;
      }
    }
    if (text.substr(i, 2) == "**") {
      const auto end = text.find("**", i + 2);
      if (end != std::string_view::npos) {
        out += "[bold]" + inline_markdown(text.substr(i + 2, end - i - 2)) + "[/bold]";
        i = end + 2;
        continue;
      }
    }
    out += text[i] == '[' ? std::string("\\[") : std::string(1, text[i]);
    ++i;
  }
  return out;
}

}  // namespace

Console::Console(std::FILE* stream, std::optional<bool> force_terminal, int input) : stream_(stream), input_(input) {
  if (force_terminal) {
    terminal_ = *force_terminal;
  } else {
    // A null stream must not reach fileno(); it counts as no terminal.
    const int fd = stream ? ::fileno(stream) : -1;
    terminal_ = fd >= 0 && ::isatty(fd) == 1;
  }
}

Console::~Console() {
  {
    // The refresher uses the members of this object, so it has to be told to stop and joined
    // before they go. The lock is released before the join, since the thread needs it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

// Without a terminal the style tags are removed and no escape sequences are written. On one,
// "[bold]a[red]b[/red]c[/bold]" turns bold on for "a", adds red for "b", then resets and turns
// bold on again for "c".
std::string Console::render(std::string_view markup) const {
  std::string out;
  out.reserve(markup.size() + 32);
  std::vector<std::pair<std::string, std::string>> open;  // style -> SGR parameters
  std::size_t i = 0;
  while (i < markup.size()) {
    const auto start = markup.find('[', i);
    if (start == std::string_view::npos) {
      out += markup.substr(i);
      break;
    }
    // `start > i` keeps the look back within text not yet copied, and inside the string when a
    // bracket comes first.
    if (start > i && markup[start - 1] == '\\') {
      // "\[": a plain bracket.
      out += markup.substr(i, start - 1 - i);
      out += '[';
      i = start + 1;
      continue;
    }
    out += markup.substr(i, start - i);
    const auto end = markup.find(']', start + 1);
    if (end == std::string_view::npos) {
      out += markup.substr(start);
      break;
    }
    std::string_view tag = markup.substr(start + 1, end - start - 1);
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    const std::string parameters = sgr_parameters(tag);
    if (parameters.empty()) {
      // No style: the bracket is text. Go on after it so that "[[bold]" keeps its first bracket.
      out += '[';
      i = start + 1;
      continue;
    }
    i = end + 1;
    if (!closing) {
      open.emplace_back(tag, parameters);
      if (terminal_) out += fmt::format("\x1b[{}m", parameters);
      continue;
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (it->first == tag) {
        // A reverse iterator's base() points one element further on, hence the std::next(). The
        // search runs from the back, so of two equal styles the one opened last is closed.
        open.erase(std::next(it).base());
        break;
      }
    }
    // A reset ends all styles at once, so those still open are set again in the order they were
    // opened.
    if (terminal_) {
      out += kColorReset;
      for (const auto& [style, sgr] : open) out += fmt::format("\x1b[{}m", sgr);
    }
  }
  // Styles left open end with this text and do not run on into the next output.
  if (terminal_ && !open.empty()) out += kColorReset;
  return out;
}

void Console::write_locked(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
    // Saved before std::clearerr(), which may change errno. The stream's error flag is cleared so
    // that a later write is judged on its own.
    const int error = errno;
    std::clearerr(stream_);
    throw std::system_error(error, std::generic_category(), "Failed to print on the console");
  }
}

void Console::print(std::string_view markup) {
  // Rendered before the lock is taken, so other threads wait only for the output itself.
  std::string text = render(markup);
  text += '\n';
  std::lock_guard lock(mutex_);
  if (quiet_) return;
  clear_display_locked();
  write_locked(text);
  draw_display_locked();
}

void Console::set_quiet(bool quiet) {
  std::lock_guard lock(mutex_);
  quiet_ = quiet;
}

bool Console::quiet() const {
  std::lock_guard lock(mutex_);
  return quiet_;
}

// The question shows even on a quiet console. An empty answer and the end of the input both return
// the default; `input_ended_` tells the two apart.
std::string Console::prompt(std::string_view question, std::string_view default_value, bool hidden) {
  std::string text = render(question);
  if (!default_value.empty()) text += fmt::format(" [{}]", default_value);
  text += ": ";
  std::optional<std::string> answer;
  bool was_hidden = false;
  {
    // Echo goes off before the question shows: an answer typed or pasted at once is hidden too.
    HiddenInput guard(hidden ? input_ : -1);
    was_hidden = guard.active();
    {
      std::lock_guard lock(mutex_);
      clear_display_locked();
      write_locked(text);
    }
    // The mutex is free while the user types, so other threads can go on. The erased display has
    // set `drawn_lines_` to 0, which keeps the refresher from drawing over the question.
    answer = read_line(input_);
  }
  std::lock_guard lock(mutex_);
  // The line end that the hidden input did not show.
  if (was_hidden) write_locked("\n");
  draw_display_locked();
  if (!answer) input_ended_ = true;
  if (!answer || answer->empty()) return std::string(default_value);
  return *answer;
}

int Console::add_task(std::string description, std::optional<double> total) {
  std::lock_guard lock(mutex_);
  const int id = next_task_++;
  tasks_.emplace(id, Task{std::move(description), total, 0});
  // One refresher serves all tasks and is started once. Without a terminal, or while quiet, the
  // task is only recorded.
  if (terminal_ && !quiet_) {
    clear_display_locked();
    draw_display_locked();
    if (!refresher_.joinable()) refresher_ = std::thread([this] { refresh_loop(); });
  }
  return id;
}

void Console::advance(int task, double amount) {
  std::lock_guard lock(mutex_);
  // Only the number changes; the refresher shows it with its next frame. An unknown task is
  // ignored.
  if (auto it = tasks_.find(task); it != tasks_.end()) it->second.completed += amount;
}

void Console::update_task(int task, std::optional<std::string> description, std::optional<double> completed) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return;
  if (description) it->second.description = std::move(*description);
  if (completed) it->second.completed = *completed;
}

void Console::remove_task(int task) {
  std::lock_guard lock(mutex_);
  // Erasing comes before drawing, because drawing sets the line count that erasing goes by. When
  // the last task goes, the draw call merely flushes the erasure.
  clear_display_locked();
  tasks_.erase(task);
  draw_display_locked();
}

std::vector<std::string> Console::progress_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [id, task] : tasks_) {
    std::string line = fmt::format("{} {}", kSpinnerFrames[frame_ % kSpinnerFrames.size()], task.description);
    // A task without a total, or with 0, shows no bar, which also keeps the division below from a
    // zero.
    if (task.total && *task.total > 0) {
      const double fraction = std::clamp(task.completed / *task.total, 0.0, 1.0);
      // With 1 of 4 done the fraction is 0.25: 10 of the 40 cells are filled and the text ends in
      // " 25%". More than the total stays at 100%.
      const int filled = static_cast<int>(std::lround(fraction * kBarWidth));
      std::string bar;
      for (int i = 0; i < kBarWidth; ++i) bar += i < filled ? "\u2501" : " ";
      line += fmt::format(" {} {:3.0f}%", bar, fraction * 100);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Lines are joined without a final line end, so the cursor rests on the last one, where
// clear_display_locked() starts.
std::string Console::display_locked() const {
  std::string text;
  for (const auto& [id, task] : tasks_) {
    if (!text.empty()) text += '\n';
    text += fmt::format("\x1b[32m{}\x1b[0m {}", kSpinnerFrames[frame_ % kSpinnerFrames.size()], task.description);
    if (task.total && *task.total > 0) {
      const double fraction = std::clamp(task.completed / *task.total, 0.0, 1.0);
      const int filled = static_cast<int>(std::lround(fraction * kBarWidth));
      std::string bar = "\x1b[35m";
      for (int i = 0; i < kBarWidth; ++i) {
        // The colour changes once, at the first unfilled cell; a full bar never gets here.
        if (i == filled) bar += "\x1b[90m";
        bar += "\u2501";
      }
      text += fmt::format(" {}\x1b[0m {:3.0f}%", bar, fraction * 100);
    }
  }
  return text;
}

void Console::clear_display_locked() {
  if (drawn_lines_ == 0) return;
  std::string text = "\r\x1b[2K";
  // The cursor is on the last line, which is erased first; for three lines it then moves up and
  // erases twice, and ends where the display began.
  for (std::size_t i = 1; i < drawn_lines_; ++i) text += "\x1b[1A\x1b[2K";
  drawn_lines_ = 0;
  std::fwrite(text.data(), 1, text.size(), stream_);
}

void Console::draw_display_locked() {
  if (!terminal_ || quiet_ || tasks_.empty()) {
    // Even with nothing to draw, the erasure that clear_display_locked() left in the buffer has to
    // reach the terminal.
    std::fflush(stream_);
    return;
  }
  const std::string text = display_locked();
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
  // Counts one line for each task, so a description must not contain a line break.
  drawn_lines_ = tasks_.size();
}

void Console::refresh_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Gives up the mutex while it waits. An early wake-up does no harm: it only brings the next
    // frame sooner, or the end if `stopping_` is set.
    wake_.wait_for(lock, kRefreshInterval);
    if (stopping_ || tasks_.empty() || drawn_lines_ == 0) continue;
    clear_display_locked();
    ++frame_;
    draw_display_locked();
  }
  clear_display_locked();
  std::fflush(stream_);
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The opening bracket alone starts a tag, so the closing one needs no escape: "[bold]" becomes
    // "\[bold]", which render() prints as "[bold]".
    if (c == '[') out += '\\';
    out += c;
  }
  return out;
}

// Works line by line and returns markup for Console::render(), not finished terminal output.
std::string render_markdown(std::string_view markdown) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // With `<=`, a text that ends in a line end gets a last, empty round and keeps that line end:
  // "a\n" stays "a\n".
  while (start <= markdown.size()) {
    const auto end = markdown.find('\n', start);
    std::string_view line = markdown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) out += '\n';
    first = false;
    std::string_view body = line;
    const auto indent = body.find_first_not_of(' ');
    body = indent == std::string_view::npos ? std::string_view{} : body.substr(indent);
    std::size_t level = 0;
    while (level < body.size() && body[level] == '#') ++level;
    // "## Title" has level 2 with a space after it. "#tag" and a bare "##" are no headings and
    // pass through as text.
    if (level > 0 && level < body.size() && body[level] == ' ') {
      const std::string heading = inline_markdown(body.substr(level + 1));
      out += "[bold]" + heading + "[/bold]";
      // A first-level heading is underlined.
      if (level == 1) {
        out += '\n';
        // For "# Log" the index runs from 2 to 4 and gives three marks.
        for (std::size_t i = level + 1; i < body.size(); ++i) out += "\u2550";
      }
    } else if (body.starts_with("- ") || body.starts_with("* ")) {
      out += std::string(indent == std::string_view::npos ? 0 : indent, ' ') + " [bold]\u2022[/bold] " +
             inline_markdown(body.substr(2));
    } else if (body.starts_with(">")) {
      std::string_view quoted = body.substr(1);
      if (quoted.starts_with(' ')) quoted.remove_prefix(1);
      out += "[bright_black]\u258c[/bright_black] " + inline_markdown(quoted);
    } else {
      // Takes `line`, not `body`, so plain text keeps its indentation.
      out += inline_markdown(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The closing tags mirror the opening ones: bold red gives "[bold][bright_red]" and
// "[/bright_red][/bold]". Thin has a shade of its own for white and yellow only; other thin
// colours look like the normal ones.
std::pair<std::string, std::string> console_style_tags(const LogColor& color) {
  std::string weight = "not bold";
  std::string style(color_name(color.foreground));
  if (color.attribute == LogColor::Attribute::Thin && color.foreground == LogColor::Foreground::White) {
    style = "rgb(48,48,48)";
  } else if (color.attribute == LogColor::Attribute::Thin && color.foreground == LogColor::Foreground::Yellow) {
    style = "rgb(128,128,0)";
  } else if (color.attribute == LogColor::Attribute::Bold) {
    weight = "bold";
    style = "bright_" + style;
  }
  return {fmt::format("[{}][{}]", weight, style), fmt::format("[/{}][/{}]", style, weight)};
}

RichConsoleHandler::RichConsoleHandler(std::shared_ptr<Console> console, int level)
    : Handler(level), console_(console ? std::move(console) : std::make_shared<Console>()) {
  // Worked out once here, so that emit() only has to look up the level's name.
  for (const auto& [name, color] : LOG_COLORS) styles_.emplace_back(name, console_style_tags(color));
}

void RichConsoleHandler::emit(LogRecord& record) {
  std::string open;
  std::string close;
  for (const auto& [name, tags] : styles_) {
    if (name == record.levelname) {
      open = tags.first;
      close = tags.second;
    }
  }
  // Both fields go in before format() runs, so that a format can use them. A level without a
  // colour gets empty strings rather than missing fields.
  record.extra.insert_or_assign("log_color", std::move(open));
  record.extra.insert_or_assign("reset", std::move(close));
  console_->print(format(record));
}

}  // namespace kelm::logging
