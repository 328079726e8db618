#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Every PKI failure throws, so a broken set-up fails in the constructor before any socket exists.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test PKI: " + what); }

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // X509_add_ext stores a copy, so the built extension is freed here.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) fail(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, self-signed when `issuer` is null.
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca) {
  // Static and atomic so certificates made by concurrent constructors still get distinct serials,
  // from 1000 on.
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago for 48 hours, so small clock differences cannot make a fresh
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer, or the certificate itself when self-signed, so "hash" and
  // "keyid:always" can be computed from the right keys.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Both the name and the address are listed, so a client reaching origin() by IP passes
    // host-name checks.
    add_ext(x, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

std::string to_pem(X509* cert) {
  // A memory BIO; its data is copied into the string before the BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

struct Authority {
  KeyPtr key;
  CertPtr cert;
  std::string pem;

  // key is initialised before the body, so make_cert can use it.
  explicit Authority(const std::string& cn) : key(new_key()) {
    cert = make_cert(key.get(), cn, nullptr, nullptr, true);
    pem = to_pem(cert.get());
  }
};

Authority& trusted_authority() {
  // Built once, with thread-safe initialisation, and shared by every trusted server in the
  // process.
  static Authority ca("vx heartbeat test CA");
  return ca;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  // Only spaces and tabs are trimmed; " 12 \t" gives "12", all-blank gives empty.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

const std::string* Recorded::header(const std::string& name) const {
  // Exact match on the names serve stored lower-cased; with repeated headers the first wins.
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

struct TlsServer::Tls {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::optional<Authority> own_ca;  // the untrusted variant's issuer
  KeyPtr key;
  CertPtr cert;
};

const std::string& TlsServer::trusted_ca_pem() { return trusted_authority().pem; }

TlsServer::TlsServer(Trust trust, std::chrono::seconds lifetime) : tls_(std::make_unique<Tls>()) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  Authority* issuer = &trusted_authority();
  if (trust == Trust::Untrusted) {
    // A CA made for this server alone, its certificate never handed out, so clients trusting
    // trusted_ca_pem fail the handshake.
    tls_->own_ca.emplace("vx untrusted CA");
    issuer = &*tls_->own_ca;
  }
  tls_->key = new_key();
  tls_->cert =
      make_cert(tls_->key.get(), "localhost", issuer->cert.get(), issuer->key.get(), false);
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), tls_->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), tls_->key.get()) != 1)
    fail("server context");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only; port 0 lets the kernel pick a free port, read back by getsockname.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("bind");
  port_ = ntohs(addr.sin_port);
  // The deadline is fixed now: after `lifetime` no new connections are taken, while accepted ones
  // go on.
  acceptor_ = std::thread([this, until = Clock::now() + lifetime] { accept_loop(until); });
}

TlsServer::~TlsServer() {
  {
    // Setting stop_ under the mutex keeps a connection thread from missing the notify between
    // testing its predicate and waiting.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joining the acceptor first means no thread is added to connections_ while it is walked.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // shutdown wakes threads blocked reading their socket; each serving thread still closes its
    // own fd in finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string TlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsServer::set_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void TlsServer::set_delay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<Recorded> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TlsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool TlsServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void TlsServer::accept_loop(Clock::time_point until) {
  while (!stopping() && Clock::now() < until) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll bounds how long the loop takes to see a stop or the end of the lifetime.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // The fd and its thread are added under one lock, so the destructor sees both.
    connections_.emplace_back([this, fd, at = Clock::now()] { serve(fd, at); });
  }
}

void TlsServer::serve(int fd, Clock::time_point connected) {
  // A bound on a client that went silent, far above a loaded machine's handshake (the server's
  // end shuts every connection down at once anyway).
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(tls_->ctx.get());
  // Removing the fd from open_fds_ before closing it keeps the destructor from shutting down a
  // reused descriptor number.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  };
  if (!ssl) return finish();
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate makes the handshake fail here and is only counted.
  if (SSL_accept(ssl) != 1) {
    ++handshake_failures_;
    return finish();
  }

  std::string data;
  char buf[4096];
  auto read_more = [&] {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // The head is capped at 64 KiB; a client that closes before the blank line is not recorded.
    if (data.size() > 65536 || !read_more()) return finish();
  }
  Recorded rec;
  rec.connected = connected;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  // Example: "POST /beat HTTP/1.1" gives method "POST" and path "/beat".
  if (sp1 == std::string::npos || sp2 == std::string::npos) return finish();
  rec.method = request_line.substr(0, sp1);
  rec.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  // Each header starts after the previous CRLF; the last has none, so next is npos and the loop
  // ends; lines without a colon are skipped.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    size_t start = pos + 2;
    size_t next = head.find("\r\n", start);
    std::string line =
        head.substr(start, next == std::string::npos ? std::string::npos : next - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (name == "content-length") content_length = std::stoul(value);
      rec.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = next;
  }
  // Bytes read past the head start the body; more are read until content_length, and any beyond it
  // are dropped.
  std::string body = data.substr(head_end + 4);
  while (body.size() < content_length) {
    data.clear();
    if (!read_more()) return finish();
    body += data;
  }
  rec.body = body.substr(0, content_length);
  rec.at = Clock::now();

  int status;
  std::optional<std::chrono::milliseconds> delay;
  {
    std::unique_lock lock(mutex_);
    // The request is recorded before any answer, so wait_for_requests sees it on arrival; status
    // and delay are read under the same lock.
    requests_.push_back(std::move(rec));
    changed_.notify_all();
    status = status_;
    delay = delay_;
    if (!delay) {
      changed_.wait(lock, [this] { return stopping(); });
    } else if (changed_.wait_for(lock, *delay, [this] { return stopping(); })) {
      delay.reset();
    }
  }
  if (!delay) return finish();

  // A body the client is not meant to read.
  std::string answer_body = status == 204 ? "" : "{\"padding\":\"" + std::string(4096, 'x') + "\"}";
  // Non-204 answers carry a 4110-byte JSON body with its length; 204 gets neither body nor content
  // headers.
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  if (status != 204)
    answer +=
        "content-type: application/json\r\ncontent-length: " + std::to_string(answer_body.size()) +
        "\r\n";
  answer += "connection: close\r\n\r\n" + answer_body;
  // answers_ counts only answers whose write succeeded.
  if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0) ++answers_;
  SSL_shutdown(ssl);
  finish();
}

}  // namespace testsupport
