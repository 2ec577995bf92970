#pragma once
// One Redis command as a list of binary-safe arguments, e.g.
//   Command("SET", key, value, "PX", 1000)
// Numbers are written in decimal. The wire form comes from hiredis's command formatter.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "common/types/value.hpp"

namespace vozarerid::redis {

class Command;

template <class... A>
concept NotSingleCommand = (sizeof...(A) != 1) || (!std::is_same_v<std::remove_cvref_t<A>, Command> && ...);

class Command {
 public:
  Command() = default;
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
  // Every element of a range of texts.
  template <class Range>
    requires requires(const Range& r) { std::string_view(*std::begin(r)); }
  Command& args(const Range& range) {
    for (const auto& a : range) arg(std::string_view(a));
    return *this;
  }

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }
  // The command name in upper case ("GET"), for error messages.
  std::string name() const;
  // The arguments joined by blanks, for log messages.
  std::string text() const;

  // Appends the wire form.
  void append_to(std::string& out) const;

 private:
  Command& arg_int(std::int64_t n);
  Command& arg_uint(std::uint64_t n);

  std::string data_;
  boost::container::small_vector<std::size_t, 6> ends_;
};

}  // namespace vozarerid::redis
