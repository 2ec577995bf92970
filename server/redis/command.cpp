#include "server/redis/command.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace vozarerid::redis {

Command& Command::arg(std::string_view a) {
  data_.append(a);
  ends_.push_back(data_.size());
  return *this;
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

void Command::append_to(std::string& out) const {
  // Reused per thread: formatting is on the hot path of pipelines.
  thread_local std::vector<const char*> argv;
  thread_local std::vector<size_t> lengths;
  argv.clear();
  lengths.clear();
  std::size_t begin = 0;
  for (std::size_t end : ends_) {
    argv.push_back(data_.data() + begin);
    lengths.push_back(end - begin);
    begin = end;
  }
  char* formatted = nullptr;
  const int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (n < 0 || formatted == nullptr) throw std::bad_alloc();
  out.append(formatted, static_cast<std::size_t>(n));
  redisFreeCommand(formatted);
}

}  // namespace vozarerid::redis
