// The TLS 1.2 cipher suites a running daemon accepts with its default options, seen by the openssl
// client.
#include "tests/daemon_fixture.hpp"

namespace {

using vozarerid::e2e::DaemonTest;
using ::testing::HasSubstr;

TEST_F(DaemonTest, DefaultCiphersKeepForwardSecrecyInTheServersOrder) {
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  struct Case {
    const char* offered;
    // Empty: the handshake fails.
    const char* negotiated;
  };
  const Case cases[] = {
      // RSA key exchange (no forward secrecy) with CBC.
      {"AES128-SHA256", ""},
      {"AES256-GCM-SHA384", ""},
      {"ECDHE-RSA-AES128-SHA256", ""},
      {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      // The client prefers AES-256; the server's order puts AES-128 first.
      {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
  };
  const std::string ca = (dir_.path() / "ssl" / "ca-cert.pem").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    const auto output = kelm::system::execute(
        {"openssl", "s_client", "-tls1_2", "-cipher", c.offered, "-CAfile", ca, "-verify_return_error",
         "-servername", "localhost", "-connect", fmt::format("127.0.0.1:{}", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
    if (*c.negotiated == '\0') {
      EXPECT_NE(output.exit_code, 0) << output.standard_output;
      EXPECT_THAT(output.standard_error, HasSubstr("handshake failure"));
    } else {
      EXPECT_EQ(output.exit_code, 0) << output.standard_error;
      EXPECT_THAT(output.standard_output, HasSubstr(std::string("Cipher is ") + c.negotiated));
    }
  }
}

}  // namespace
