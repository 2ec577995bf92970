#pragma once
// Helpers of the benchmarks that start a server of ours on a loopback port.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "common/system/execute.hpp"

namespace vozarerid::bench {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  boost::asio::io_context loop;
  boost::asio::ip::tcp::acceptor acceptor(
      loop, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Returns once the port accepts connections, or after 10 s.
inline void wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    boost::asio::io_context loop;
    boost::asio::ip::tcp::socket socket(loop);
    boost::system::error_code ec;
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Requests per second that wrk (2 threads, 16 connections) reached on an HTTPS path of the port,
// with one extra header line when given; none when it failed, or when `expect_non_2xx` and every
// answer was 2xx or 3xx (the path was expected to be answered otherwise).
inline std::optional<double> wrk_rate(std::uint16_t port, const std::string& path, const std::string& user_agent,
                                      const std::string& duration, const std::string& header = {},
                                      bool expect_non_2xx = false) {
  std::vector<std::string> args = {"wrk", "-t2", "-c16", "-d", duration, "-H", "User-Agent: " + user_agent};
  if (!header.empty()) {
    args.emplace_back("-H");
    args.push_back(header);
  }
  args.push_back(fmt::format("https://127.0.0.1:{}{}", port, path));
  const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
  std::printf("%s", output.standard_output.c_str());
  const auto at = output.standard_output.find("Requests/sec:");
  const bool non_2xx = output.standard_output.find("Non-2xx or 3xx responses") != std::string::npos;
  if (at == std::string::npos || non_2xx != expect_non_2xx) {
    std::fprintf(stderr, "wrk failed on %s: %s\n", path.c_str(), output.standard_error.c_str());
    return std::nullopt;
  }
  return std::stod(output.standard_output.substr(at + 13));
}

}  // namespace vozarerid::bench
