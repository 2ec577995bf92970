/*
 * Drives a real server over loopback with the curl program and checks status and body for a normal
 * answer, a missing path, a throwing handler, a HEAD request and an oversized body.
 */
#include "server/http/plain_http_server.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/system/execute.hpp"

namespace vozarerid::http {
namespace {

// The output is the body followed by "|" and the status code, so one string comparison checks
// both. Any exit code is accepted, which lets a test look at a failed transfer.
kelm::system::ProcessOutput curl(const PlainHttpServer& server, const std::vector<std::string>& extra,
                                 const std::string& path) {
  std::vector<std::string> args = {"curl", "-sS", "-o", "-", "-w", "|%{http_code}", "--max-time", "30"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(fmt::format("http://127.0.0.1:{}{}", server.port(), path));
  return kelm::system::execute(args, kelm::system::AllowedExitCodes::any());
}

TEST(PlainHttpServer, AnswersThroughItsHandlerAndDropsLargeBodies) {
  PlainHttpServer server(
      0,
      [](const PlainRequest& request) {
        if (request.target == "/.well-known/acme-challenge/token") {
          return PlainAnswer{200, {{"Content-Type", "text/plain"}}, "token.thumbprint"};
        }
        if (request.target == "/fail") throw std::runtime_error("handler failure");
        // Looking up "x-probe" for a header sent as "X-Probe" shows that names arrive in lower
        // case; at throws when the header is absent.
        return PlainAnswer{404, {}, request.method + " " + request.headers.at("x-probe")};
      },
      true);
  EXPECT_EQ(curl(server, {}, "/.well-known/acme-challenge/token").standard_output, "token.thumbprint|200");
  EXPECT_EQ(curl(server, {"-H", "X-Probe: yes"}, "/other").standard_output, "GET yes|404");
  EXPECT_EQ(curl(server, {}, "/fail").standard_output, "Internal Server Error|500");
  // With -I curl prints the response head, where "HTTP/1.1 " fills positions 0 to 8 and the status
  // starts at 9.
  EXPECT_EQ(curl(server, {"-I"}, "/.well-known/acme-challenge/token").standard_output.find("200"), 9u);
  // A body beyond 64 KiB gets no answer.
  const auto large = curl(server, {"-H", "X-Probe: yes", "--data-binary", std::string(70 * 1024, 'x')}, "/other");
  // 70 KiB is 71680 bytes against a limit of 65536. An HTTP error status alone would leave the
  // exit code 0, so a nonzero one means that no answer came.
  EXPECT_NE(large.exit_code, 0);
}

}  // namespace
}  // namespace vozarerid::http
