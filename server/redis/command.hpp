#pragma once
// One Redis command as a list of binary-safe arguments, e.g.
//   Command("SET", key, value, "PX", 1000)
// Numbers are written in decimal. The command is kept in its wire form as it is built, so that
// sending it copies nothing (a message of a file transfer is a quarter megabyte).

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/types/value.hpp"

namespace vozarerid::redis {

class Command;

template <class... A>
concept NotSingleCommand = (sizeof...(A) != 1) || (!std::is_same_v<std::remove_cvref_t<A>, Command> && ...);

class Command {
 public:
  Command() = default;
  // Out of line: GCC 12 reports a false over-read in the small vector's move when it is inlined
  // into callers.
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&);
  Command& operator=(const Command&);
  ~Command();
  template <class... A>
    requires NotSingleCommand<A...>
  explicit Command(A&&... args) {
    (arg(std::forward<A>(args)), ...);
  }

  Command& arg(std::string_view a);
  Command& arg(const char* a) { return arg(std::string_view(a)); }
  Command& arg(const std::string& a) { return arg(std::string_view(a)); }
  Command& arg(const kelm::types::Bytes& b) { return arg(std::string_view(b.data)); }
  template <std::integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Command& arg(T n) {
    if constexpr (std::is_signed_v<T>) return arg_int(static_cast<std::int64_t>(n));
    else return arg_uint(static_cast<std::uint64_t>(n));
  }
  Command& arg(double d);
  // An argument of `size` bytes that `write` appends to the string it is given, so that a large
  // value is encoded straight into the command. std::logic_error when `write` appends another
  // number of bytes; the command is then left as it was.
  template <class Write>
  Command& arg_written(std::size_t size, Write&& write) {
    const std::size_t before = data_.size();
    // Room for the length line and the end of the argument too: no reallocation after writing.
    data_.reserve(before + size + 32);
    const std::size_t begin = open_arg(size);
    try {
      std::forward<Write>(write)(data_);
      if (data_.size() - begin != size) throw_size_mismatch(size, data_.size() - begin);
    } catch (...) {
      data_.resize(before);
      throw;
    }
    return close_arg(begin);
  }
  // Every element of a range of texts.
  template <class Range>
    requires requires(const Range& r) { std::string_view(*std::begin(r)); }
  Command& args(const Range& range) {
    for (const auto& a : range) arg(std::string_view(a));
    return *this;
  }

  std::size_t size() const noexcept { return args_.size(); }
  bool empty() const noexcept { return args_.empty(); }
  std::string_view operator[](std::size_t i) const noexcept {
    return std::string_view(data_).substr(args_[i].first, args_[i].second);
  }
  // The command name in upper case ("GET"), for error messages.
  std::string name() const;
  // The arguments joined by blanks, for log messages.
  std::string text() const;

  // The wire form, valid until the command changes.
  std::string_view wire() const noexcept { return std::string_view(data_).substr(header_begin_); }
  // Appends the wire form.
  void append_to(std::string& out) const { out.append(wire()); }

 private:
  // Room at the front for the header "*<count>\r\n", written right-aligned.
  static constexpr std::size_t kHeaderRoom = 24;

  Command& arg_int(std::int64_t n);
  Command& arg_uint(std::uint64_t n);
  // Appends the length line of an argument; returns where its bytes begin.
  std::size_t open_arg(std::size_t size);
  // Ends the argument begun at `begin` and writes the header for the new count.
  Command& close_arg(std::size_t begin);
  [[noreturn]] static void throw_size_mismatch(std::size_t expected, std::size_t written);
  // The header room holding "*0\r\n".
  static std::string empty_wire();

  std::string data_ = empty_wire();
  std::size_t header_begin_ = kHeaderRoom - 4;
  // Offset and length of each argument's bytes.
  boost::container::small_vector<std::pair<std::size_t, std::size_t>, 6> args_;
};

}  // namespace vozarerid::redis
