// A loopback HTTPS/1.1 server for the client tests: it records every request and answers with
// a chosen status after a chosen delay, or never. Its certificate is issued by a CA made in
// memory at first use (trusted_ca_pem) or, for the untrusted variant, by a CA nobody trusts.
#pragma once

#include "support/test_util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::chrono::steady_clock::time_point connected;  // when the connection was accepted
  std::chrono::steady_clock::time_point at;         // when the whole request had arrived

  const std::string* header(const std::string& name) const;
};

class TlsServer {
 public:
  enum class Trust { Trusted, Untrusted };

  // Binds 127.0.0.1 on an ephemeral port. The server stops by itself after `lifetime`.
  explicit TlsServer(Trust trust = Trust::Trusted,
                     std::chrono::seconds lifetime = std::chrono::seconds(90));
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The PEM of the CA that issues the trusted servers' certificates.
  static const std::string& trusted_ca_pem();

  std::string origin() const;  // "https://127.0.0.1:{port}"
  int port() const { return port_; }

  void set_status(int status);
  // Delay before answering; none: never answer (the connection is held until the server stops).
  void set_delay(std::optional<std::chrono::milliseconds> delay);

  std::vector<Recorded> requests() const;
  size_t request_count() const;
  size_t answers_sent() const { return answers_.load(); }
  size_t handshake_failures() const { return handshake_failures_.load(); }
  // Waits until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop(std::chrono::steady_clock::time_point until);
  void serve(int fd, std::chrono::steady_clock::time_point connected);
  bool stopping() const { return stop_.load(); }

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answers_{0};
  std::atomic<size_t> handshake_failures_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int status_ = 200;
  std::optional<std::chrono::milliseconds> delay_ = std::chrono::milliseconds(0);
  std::vector<Recorded> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace testsupport
