// The service client without a service: options, credentials, the session cookie and a login
// over addresses that all refuse.

#include "common/client/service_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/testing/certificates.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::client {
namespace {

ServiceClientOptions options_for(std::vector<std::string> addresses) {
  ServiceClientOptions options;
  options.address = std::move(addresses);
  options.maker_ca_cert_file = "/nonexistent/maker.pem";
  return options;
}

TEST(ServiceClientTest, CredentialsFromAddresses) {
  ServiceClient client(options_for({"https://user:secret@server.test:4448/rpc/"}));
  EXPECT_EQ(client.addresses(), std::vector<std::string>{"https://user:secret@server.test:4448/rpc"});
  EXPECT_EQ(client.username(), "user");
  EXPECT_EQ(client.password(), "secret");
  EXPECT_EQ(client.base_url(), "https://user:secret@server.test:4448");
  EXPECT_EQ(client.jsonrpc_path(), "/rpc");
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { client.set_addresses({"other@server.test"}); }),
            "Different usernames supplied");
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { client.set_addresses({"user:other@server.test"}); }),
            "Different passwords supplied");
  client.set_addresses({"https://[::1]:4441/kelmclientd"});
  EXPECT_EQ(client.jsonrpc_path(), "/kelmclientd");
  EXPECT_TRUE(client.service_is_kelmclientd());
}

TEST(ServiceClientTest, DefaultHeadersAndLimits) {
  ServiceClientOptions options = options_for({"server.test"});
  options.session_lifetime = 0;
  options.user_agent = "agent/1";
  ServiceClient client(options);
  EXPECT_EQ(client.default_headers().get("User-Agent"), "agent/1");
  EXPECT_EQ(client.default_headers().get("X-kelm-session-lifetime"), "1");
  EXPECT_TRUE(client.default_headers().get("X-kelm-version").has_value());
  EXPECT_EQ(ServiceClient(options_for({"server.test"})).default_headers().value_or("User-Agent", "").rfind(
                "kelm-service-client/", 0),
            0u);
  ServiceClient none(options_for({}));
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { (void)none.base_url(); }), "Service address undefined");
  EXPECT_EQ(testing::error_of<exceptions::KelmServiceConnectionError>([&] { none.connect(); }),
            "Kelm service connection error: Service address undefined");
}

TEST(ServiceClientTest, SessionCookie) {
  ServiceClient client(options_for({"server.test"}));
  EXPECT_EQ(client.session_cookie(), std::nullopt);
  client.set_session_cookie("vozarerid-session=abcdef123456");
  EXPECT_EQ(client.session_cookie(), "vozarerid-session=abcdef123456");
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { client.set_session_cookie("nocookie"); }),
            "Invalid session cookie, <name>=<value> is needed");
  EXPECT_EQ(client.session_cookie(), std::nullopt);
}

TEST(ServiceClientTest, ClientKeyMustBeAnRsaKey) {
  testing::TempDir dir;
  const testing::TestCa ec = testing::make_test_ca("client");
  testing::write_file(dir / "cert.pem", ec.pem());
  testing::write_file(dir / "key.pem", ssl::as_pem(ec.key.get()));
  ServiceClientOptions options = options_for({"server.test"});
  options.client_cert_file = dir / "cert.pem";
  options.client_key_file = dir / "key.pem";
  EXPECT_EQ(testing::error_of<std::runtime_error>([&] { ServiceClient client(options); }),
            "Failed to load private key from '" + dir / "key.pem" + "': Not a RSA private key, but EC");
}

struct RecordingListener : ServiceConnectionListener {
  void connection_open(ServiceClient&) override {
    std::this_thread::sleep_for(open_delay);
    record("open");
  }
  void connection_established(ServiceClient&) override { record("established"); }
  void connection_closed(ServiceClient&) override { record("closed"); }
  void connection_failed(ServiceClient&, const std::exception& error) override {
    record(std::string("failed: ") + error.what());
  }
  void address_changed(ServiceClient&, const std::string& address) override { record("address " + address); }
  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::chrono::milliseconds open_delay{0};
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(ServiceClientTest, LoginOverRefusingAddresses) {
  auto listener = std::make_shared<RecordingListener>();
  // A slow first event must still reach the listener before the next one.
  listener->open_delay = std::chrono::milliseconds(50);
  std::string error;
  {
    // Port 1 on the loopback refuses connections.
    ServiceClient client(options_for({"127.0.0.1:1", "localhost:1", "[::1]:1"}));
    ListenerRegistration registration(client, listener);
    error = testing::error_of<exceptions::KelmServiceConnectionError>([&] { client.connect(); });
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.address_index(), 2u);
  }
  EXPECT_NE(error.find("Kelm service connection error"), std::string::npos) << error;
  std::vector<std::string> events = listener->events;
  // open and failed come from a callback thread, in this order; the address changes from the
  // login itself.
  const auto open = std::find(events.begin(), events.end(), "open");
  const auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("failed: "); });
  EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("failed: "); }), 1);
  EXPECT_LT(open, failed);
  EXPECT_EQ(std::count(events.begin(), events.end(), "address https://localhost:1"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "address https://[0000:0000:0000:0000:0000:0000:0000:0001]:1"), 1);
}

}  // namespace
}  // namespace kelm::client
