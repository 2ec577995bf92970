#include "common/logging/console_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <source_location>

#include "common/testing/file_contents.hpp"

namespace kelm::logging {
namespace {

using testing::contents;

TEST(ConsoleHandlerTest, LevelColoursBecomeStyleTags) {
  const std::pair<std::string_view, std::pair<std::string, std::string>> expected[] = {
      {"SECRET", {"[not bold][rgb(128,128,0)]", "[/rgb(128,128,0)][/not bold]"}},
      {"TRACE", {"[not bold][rgb(48,48,48)]", "[/rgb(48,48,48)][/not bold]"}},
      {"DEBUG", {"[not bold][white]", "[/white][/not bold]"}},
      {"INFO", {"[bold][bright_white]", "[/bright_white][/bold]"}},
      {"NOTICE", {"[bold][bright_green]", "[/bright_green][/bold]"}},
      {"WARNING", {"[bold][bright_yellow]", "[/bright_yellow][/bold]"}},
      {"ERROR", {"[not bold][red]", "[/red][/not bold]"}},
      {"CRITICAL", {"[bold][bright_red]", "[/bright_red][/bold]"}},
      {"ESSENTIAL", {"[bold][bright_cyan]", "[/bright_cyan][/bold]"}},
  };
  RichConsoleHandler handler(std::make_shared<Console>(stderr, false));
  ASSERT_EQ(handler.styles().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(handler.styles()[i].first, expected[i].first);
    EXPECT_EQ(handler.styles()[i].second, expected[i].second) << expected[i].first;
  }
  // Thin colours other than white and yellow just lose "thin".
  EXPECT_EQ(console_style_tags({LogColor::Attribute::Thin, LogColor::Foreground::Red}).first, "[not bold][red]");
}

TEST(ConsoleHandlerTest, StyleTagsRenderOnATerminalAndVanishElsewhere) {
  struct Case {
    std::string_view markup;
    std::string_view terminal;
    std::string_view plain;
  };
  const Case cases[] = {
      {"[bold][bright_red]x[/bright_red][/bold] y", "\x1b[1m\x1b[91mx\x1b[0m\x1b[1m\x1b[0m y", "x y"},
      {"[rgb(128,128,0)]s[/rgb(128,128,0)]", "\x1b[38;2;128;128;0ms\x1b[0m", "s"},
      {"[not bold][white]d", "\x1b[22m\x1b[37md\x1b[0m", "d"},
      // Brackets that hold no style are text.
      {"[4] [192.168.20.101 ] [x", "[4] [192.168.20.101 ] [x", "[4] [192.168.20.101 ] [x"},
      {"[[bold]a[/bold]]", "[\x1b[1ma\x1b[0m]", "[a]"},
      {"[rgb(300,0,0)] [/nothing]", "[rgb(300,0,0)] [/nothing]", "[rgb(300,0,0)] [/nothing]"},
  };
  const Console terminal(stderr, true);
  const Console plain(stderr, false);
  for (const auto& c : cases) {
    EXPECT_EQ(terminal.render(c.markup), c.terminal) << c.markup;
    EXPECT_EQ(plain.render(c.markup), c.plain) << c.markup;
  }
}

TEST(ConsoleHandlerTest, ARegularFileIsNoTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(Console(file).is_terminal());
  std::fclose(file);
}

TEST(ConsoleHandlerTest, RecordsArePrintedWithTheStyleOfTheirLevel) {
  for (const bool terminal : {true, false}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    RichConsoleHandler handler(std::make_shared<Console>(file, terminal));
    handler.set_formatter(std::make_shared<Formatter>("%(log_color)s%(levelname)s%(reset)s %(message)s"));
    LogRecord record = make_record("console", CRITICAL, std::source_location::current(), "boom [1]");
    handler.handle(record);
    EXPECT_EQ(record.extra.at("log_color"), types::Value("[bold][bright_red]"));
    EXPECT_EQ(record.extra.at("reset"), types::Value("[/bright_red][/bold]"));
    EXPECT_EQ(contents(file),
              terminal ? "\x1b[1m\x1b[91mCRITICAL\x1b[0m\x1b[1m\x1b[0m boom [1]\n" : "CRITICAL boom [1]\n");
    std::fclose(file);
  }
}

}  // namespace
}  // namespace kelm::logging
