/*
 * Tests the console and its handler by the bytes they produce. Rendering is checked on returned
 * strings; printing, prompts and progress go to a temporary file that is read back through
 * contents(). Forcing the terminal flag gives ANSI output even on such a file. Prompt answers come
 * from a pipe, except in one test that runs a child process on a pseudo-terminal, because echo and
 * Ctrl-C need one.
 */
#include "common/logging/console_handler.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <source_location>
#include <thread>

#include "common/testing/file_contents.hpp"

namespace kelm::logging {
namespace {

using testing::contents;

// Both lists are walked by index, so the order of styles() is checked too, and the sizes must
// match before the loop starts. Closing tags run in the reverse order of the opening ones.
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
  // In the first row, closing bright_red emits a reset and then bold again, because SGR 0 ends all
  // styles while bold is still open; closing bold has nothing left to restore and emits the reset
  // alone. The third row leaves its tags open, and the text still ends in a reset. A colour part
  // above 255 makes the tag plain text.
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
    // The record keeps the markup in both runs; only printing turns the tags into ANSI sequences
    // or drops them.
    EXPECT_EQ(record.extra.at("log_color"), types::Value("[bold][bright_red]"));
    EXPECT_EQ(record.extra.at("reset"), types::Value("[/bright_red][/bold]"));
    EXPECT_EQ(contents(file),
              terminal ? "\x1b[1m\x1b[91mCRITICAL\x1b[0m\x1b[1m\x1b[0m boom [1]\n" : "CRITICAL boom [1]\n");
    std::fclose(file);
  }
}

// A pipe whose read end a console reads its answers from.
struct Input {
  // The text is written before anyone reads, so it must fit the pipe's buffer. Closing the write
  // end makes the reader meet the end of the input after the text, or at once if the text is
  // empty.
  Input(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_fd = fds[0];
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fds[1]);
  }
  ~Input() { ::close(read_fd); }
  int read_fd;
};

TEST(ConsolePromptTest, AnswersAndDefaults) {
  // An empty line and an input that ends at once both yield the default. Only the first line is
  // taken, without its carriage return, so the fourth row never sees "rest"; text cut off by the
  // end of the input still counts as an answer.
  const struct {
    std::string input;
    std::string default_value;
    bool hidden;
    std::string question;
    std::string answer;
  } rows[] = {
      {"kelm\n", "Administrator", false, "Enter user [Administrator]: ", "kelm"},
      {"\n", "Administrator", false, "Enter user [Administrator]: ", "Administrator"},
      {"", "Administrator", false, "Enter user [Administrator]: ", "Administrator"},
      {"secret\r\nrest\n", "", true, "Enter user: ", "secret"},
      {"no line end", "", false, "Enter user: ", "no line end"},
  };
  for (const auto& row : rows) {
    std::FILE* file = std::tmpfile();
    // Declared before the console, so the descriptor stays open for as long as the console lives.
    Input input(row.input);
    Console console(file, false, input.read_fd);
    EXPECT_EQ(console.prompt("Enter user", row.default_value, row.hidden), row.answer);
    // Not on a terminal: nothing to hide, so no extra line end.
    EXPECT_EQ(contents(file), row.question);
    std::fclose(file);
  }
}

// Ctrl-C at a hidden prompt on a terminal: the process ends through its own SIGINT handler, as
// the executable's does, and the terminal echoes again.
TEST(ConsolePromptTest, HiddenPromptInterruptedLeavesEchoOn) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child starts a session of its own, which it needs before it can take the slave as its
  // controlling terminal; without that, Ctrl-C would raise no SIGINT here. It leaves through
  // _exit, so it never runs the parent's remaining tests. Status 7 means the handler ran, 0 that
  // the prompt returned.
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::signal(SIGINT, [](int) { ::_exit(7); });
    Console console(stdout, true, STDIN_FILENO);
    console.prompt("Password", "", true);
    ::_exit(0);
  }
  termios state{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string shown;
  // Echo is off once the prompt shows, so an answer typed at once is not shown.
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    // Without O_NONBLOCK a read with nothing to fetch would block past the deadline.
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    if (shown.find("Password: ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both processes share one terminal state, so the parent sees through its own slave descriptor
  // what the child has set.
  ASSERT_EQ(::tcgetattr(slave, &state), 0);
  ASSERT_EQ(state.c_lflag & ECHO, 0u) << shown;
  // Byte 3 is the default interrupt character; the terminal driver turns it into SIGINT for the
  // foreground process group.
  const char interrupt = '\x03';
  ASSERT_EQ(::write(master, &interrupt, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  ASSERT_EQ(::tcgetattr(slave, &state), 0);
  EXPECT_NE(state.c_lflag & ECHO, 0u);
  ::close(master);
  ::close(slave);
}

TEST(ConsoleProgressTest, TasksAndPrintsAboveTheDisplay) {
  std::FILE* file = std::tmpfile();
  {
    Console console(file, true);
    const int total = console.add_task("Copying", 4);
    const int spinner = console.add_task("Waiting");
    console.advance(total, 2);
    const auto lines = console.progress_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the end of the line is compared, which leaves the spinner in front out of the check. 2
    // of 4 is 50%, hence 20 of the bar's 40 cells are filled.
    EXPECT_TRUE(lines[0].ends_with(" Copying " + [] {
      std::string bar;
      for (int i = 0; i < 40; ++i) bar += i < 20 ? "\u2501" : " ";
      return bar;
    }() + "  50%")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" Waiting")) << lines[1];
    console.print("[bold]line[/bold]");
    console.update_task(spinner, "Done", std::nullopt);
    console.remove_task(total);
    console.remove_task(spinner);
    EXPECT_TRUE(console.progress_lines().empty());
  }
  const std::string text = contents(file);
  // The display is cleared before the line and drawn again after it.
  const auto line = text.find("\x1b[1mline\x1b[0m\n");
  ASSERT_NE(line, std::string::npos) << text;
  // Erase the line, go up one, erase again: this removes a display of two lines. rfind searches
  // backwards from the printed line, the find after it onwards.
  EXPECT_NE(text.rfind("\r\x1b[2K\x1b[1A\x1b[2K", line), std::string::npos);
  EXPECT_NE(text.find("Waiting", line), std::string::npos);
  std::fclose(file);

  // Quiet: nothing at all, and no display on a file.
  std::FILE* quiet_file = std::tmpfile();
  {
    Console quiet(quiet_file, false);
    quiet.set_quiet(true);
    quiet.add_task("Copying", 4);
    quiet.print("nothing");
  }
  EXPECT_EQ(contents(quiet_file), "");
  std::fclose(quiet_file);
}

TEST(ConsoleMarkupTest, EscapesAndMarkdown) {
  const Console plain(stderr, false);
  EXPECT_EQ(plain.render(escape_markup("[bold] [x]")), "[bold] [x]");
  EXPECT_EQ(plain.render("\\[red]"), "[red]");
  // The text's own brackets come out escaped, because the result is markup that print() will
  // parse. A first-level heading is underlined to its length, here 19 characters; a second-level
  // one is not.
  const std::pair<std::string, std::string> rows[] = {
      {"# health check manual", "[bold]health check manual[/bold]\n\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
                                "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"},
      {"## Redis [redis]", "[bold]Redis \\[redis][/bold]"},
      {"- JSONRPC method `service_healthCheck`", " [bold]\u2022[/bold] JSONRPC method [cyan]service_healthCheck[/cyan]"},
      {"> tip: **bold**", "[bright_black]\u258c[/bright_black] tip: [bold]bold[/bold]"},
      {"plain [red] text", "plain \\[red] text"},
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& [markdown, markup] : rows) EXPECT_EQ(render_markdown(markdown), markup) << markdown;
}

}  // namespace
}  // namespace kelm::logging
