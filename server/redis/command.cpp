/*
 * Builds a Redis command straight in its wire form, an array of length-prefixed strings, in a
 * single buffer. Each argument is appended by `open_arg` and `close_arg`, which record where its
 * bytes lie so that they can be read back. Space reserved at the front holds the argument count,
 * which is rewritten after every argument, so the buffer is a complete command at any time between
 * arguments.
 */
#include "server/redis/command.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace vozarerid::redis {

std::string Command::empty_wire() {
  std::string wire(kHeaderRoom, '\0');
  wire.replace(kHeaderRoom - 4, 4, "*0\r\n");
  return wire;
}

// Returns an offset rather than a pointer, because appending may move the buffer. For "GET" it
// writes "$3\r\n".
std::size_t Command::open_arg(std::size_t size) {
  char length[24];
  const auto [end, ec] = std::to_chars(length, length + sizeof length, size);
  data_.push_back('$');
  data_.append(length, end);
  data_.append("\r\n");
  return data_.size();
}

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::Command(const Command&) = default;
Command& Command::operator=(const Command&) = default;
Command::~Command() = default;

Command& Command::close_arg(std::size_t begin) {
  args_.emplace_back(begin, data_.size() - begin);
  data_.append("\r\n");
  char header[kHeaderRoom];
  header[0] = '*';
  const auto [end, ec] = std::to_chars(header + 1, header + sizeof header - 2, args_.size());
  end[0] = '\r';
  end[1] = '\n';
  const std::size_t length = static_cast<std::size_t>(end + 2 - header);
  // The count line is aligned to the end of the reserved room, so it always touches the first
  // argument. Going from 9 to 10 arguments makes it 5 bytes instead of 4, and the start moves one
  // byte forward without shifting the rest.
  header_begin_ = kHeaderRoom - length;
  data_.replace(header_begin_, length, header, length);
  return *this;
}

void Command::throw_size_mismatch(std::size_t expected, std::size_t written) {
  throw std::logic_error(fmt::format("Command argument of {} bytes announced, {} written", expected, written));
}

Command& Command::arg(std::string_view a) {
  const std::size_t begin = open_arg(a.size());
  data_.append(a);
  return close_arg(begin);
}

Command& Command::arg_int(std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return arg(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

Command& Command::arg_uint(std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return arg(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

Command& Command::arg(double d) { return arg(fmt::format("{}", d)); }

std::string Command::name() const {
  std::string n(empty() ? std::string_view() : (*this)[0]);
  // The unsigned parameter matters: `toupper` is undefined for negative char values.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return n;
}

std::string Command::text() const {
  std::string t;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) t.push_back(' ');
    t.append((*this)[i]);
  }
  return t;
}

}  // namespace vozarerid::redis
