// A small HTTPS client: one client per request, one whole-exchange time-out, custom headers,
// JSON request bodies, the status code and, on request, the answer's body.
//
// The server's certificate is checked against the system trust store (and, in test builds, the
// test CA as well). The client adds no user agent, cookie, authorisation or accept header.
//
// Threading: global_init runs on the main thread before any other thread exists; after it, a
// Client is used by one thread at a time and creating clients is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tunable.h"

namespace net::https {

// Initialises the TLS stack (libcurl and OpenSSL) once. OpenSSL gets no exit-time cleanup, so a
// worker still inside a request as the process exits finds its state intact. Start-up and the
// unit tests' main call it first; Client::create calls it too, where it then does nothing.
void global_init();

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as written, after the built-in ones; no value may hold a line break.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body with "content-type: application/json".
  std::optional<std::string> json_body;
  // When false the exchange ends with the answer's head and the body is never read.
  bool read_body = false;
  // Upper bound on the body kept when read_body is set; a longer body fails the request.
  size_t max_body = 1 << 20;
  // False: a longer body ends the exchange there without failing it, and the answer comes back
  // with its status, no body and body_too_large set.
  bool fail_on_large_body = true;
};

struct Response {
  uint16_t status = 0;
  std::optional<std::string> body;  // only when the request asked for it
  bool body_too_large = false;      // the body was longer than max_body and left unread
};

class Client {
 public:
  // A fresh client whose single request must complete (connect, send, receive the head, and the
  // body when asked for) within `timeout`. The error is the client's own text.
  static std::expected<Client, std::string> create(std::chrono::milliseconds timeout);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Performs the request. Any answer, whatever its status, is a Response; the error is the
  // client's text for a failed connection, TLS handshake, time-out or transfer.
  std::expected<Response, std::string> send(const Request& request);

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

#if VX_TEST_SEAMS
namespace testing {
// Certificates trusted on top of the system store and the configured test CA file (empty:
// none). Test builds only.
inline base::Slot<std::string> extra_ca_pem;
}  // namespace testing
#endif

}  // namespace net::https
