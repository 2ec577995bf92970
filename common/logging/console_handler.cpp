#include "common/logging/console_handler.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace kelm::logging {
namespace {

constexpr std::array<std::string_view, 8> kColorNames{"black", "red",     "green", "yellow",
                                                      "blue",  "magenta", "cyan",  "white"};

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
    if (kColorNames[i] == name) return std::to_string((bright ? 90 : 30) + static_cast<int>(i));
  }
  if (style.starts_with("rgb(") && style.ends_with(')')) {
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
  return "white";
}

}  // namespace

Console::Console(std::FILE* stream, std::optional<bool> force_terminal) : stream_(stream) {
  if (force_terminal) {
    terminal_ = *force_terminal;
  } else {
    const int fd = stream ? ::fileno(stream) : -1;
    terminal_ = fd >= 0 && ::isatty(fd) == 1;
  }
}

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
        open.erase(std::next(it).base());
        break;
      }
    }
    if (terminal_) {
      out += kColorReset;
      for (const auto& [style, sgr] : open) out += fmt::format("\x1b[{}m", sgr);
    }
  }
  if (terminal_ && !open.empty()) out += kColorReset;
  return out;
}

void Console::print(std::string_view markup) {
  std::string text = render(markup);
  text += '\n';
  std::lock_guard lock(mutex_);
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
    const int error = errno;
    std::clearerr(stream_);
    throw std::system_error(error, std::generic_category(), "Failed to print on the console");
  }
}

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
  record.extra.insert_or_assign("log_color", std::move(open));
  record.extra.insert_or_assign("reset", std::move(close));
  console_->print(format(record));
}

}  // namespace kelm::logging
