#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "net/https.h"
#include "support/tls_server.h"

namespace {

// Registered before main, so it runs after every exit handler registered later, OpenSSL's
// cleanup among them when it has one: it then finds OpenSSL stopped and says so in the status.
std::atomic<bool> g_check_tls_at_exit{false};
void check_tls_at_exit() {
  if (g_check_tls_at_exit && OPENSSL_init_crypto(0, nullptr) != 1) _exit(7);
}
const int g_check_registered = std::atexit(check_tls_at_exit);

// A worker still inside a request when the process exits must find the TLS stack intact.
TEST(TlsStack, ExitLeavesItIntact) {
  ASSERT_EQ(g_check_registered, 0);
  EXPECT_EXIT(
      {
        (void)net::https::Client::create(std::chrono::seconds(1));
        g_check_tls_at_exit = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

using namespace std::chrono_literals;
using testsupport::TlsServer;

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { net::https::testing::extra_ca_pem.set(TlsServer::trusted_ca_pem()); }
  void TearDown() override { net::https::testing::extra_ca_pem.set(""); }

  // The time-out is not these exchanges' subject: a bound on hangs only.
  std::expected<net::https::Response, std::string> perform(const net::https::Request& r) {
    auto client = net::https::Client::create(60000ms);
    if (!client) return std::unexpected("client: " + client.error());
    return client->send(r);
  }

  TlsServer server;
};

TEST_F(HttpsClientTest, BodyIsReadOnlyOnRequest) {
  struct Case {
    const char* name;
    net::https::Method method;
    bool read_body;
    size_t max_body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"get, body read", net::https::Method::Get, true, 1 << 20, ""},
      {"post, body left unread", net::https::Method::Post, false, 1 << 20, ""},
      {"body over the bound", net::https::Method::Get, true, 100, "answer body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::https::Request r{.method = c.method,
                          .url = server.origin() + "/x",
                          .read_body = c.read_body,
                          .max_body = c.max_body};
    if (c.method == net::https::Method::Post) r.json_body = "{}";
    auto result = perform(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body.has_value(), c.read_body);
    if (c.read_body) {
      EXPECT_TRUE(result->body->starts_with("{\"padding\":\"xxx"));
    }
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("content-type"), nullptr);
  EXPECT_EQ(reqs[0].header("accept"), nullptr);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST_F(HttpsClientTest, LargeBodyCanEndTheExchangeWithItsStatus) {
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    server.set_status(status);
    auto result = perform({.url = server.origin() + "/x",
                           .read_body = true,
                           .max_body = 100,
                           .fail_on_large_body = false});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, status);
    EXPECT_TRUE(result->body_too_large);
    EXPECT_FALSE(result->body);
  }
  auto fits =
      perform({.url = server.origin() + "/x", .read_body = true, .fail_on_large_body = false});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_FALSE(fits->body_too_large);
  EXPECT_TRUE(fits->body);
}

TEST_F(HttpsClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  for (auto header : {std::pair<std::string, std::string>{"x-a", "1\r\nx-b: 2"},
                      {"x-a\nx-b", "1"},
                      {"x-a: 1", "2"},
                      {"", "1"}}) {
    auto result = perform({.url = server.origin() + "/x", .headers = {header}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("invalid header")) << result.error();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpsClientTest, TimeOutCoversTheWholeExchange) {
  server.set_delay(std::nullopt);
  auto client = net::https::Client::create(3000ms);
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto result = client->send({.url = server.origin() + "/x"});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_GE(took, 3000ms);
  // The server holds the answer for its whole life: only the time-out ends the exchange, in
  // whichever part of it the time runs out (the connection's set-up too, on a loaded machine).
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_LE(server.request_count(), 1u);
}

}  // namespace
