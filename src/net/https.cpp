/*
 * Wraps libcurl for single HTTPS requests. global_init sets up OpenSSL and curl once per process.
 * Client::create configures a handle whose heap State holds the error buffer and the per-request
 * fields that the write callback fills, and send resets them, builds headers, performs the
 * transfer and returns the status with an optional body. Test builds load extra CA certificates at
 * creation and add them to each TLS context through a callback.
 */
#include "net/https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string_view>

#if VX_TEST_SEAMS
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "base/settings.h"
#endif

namespace net::https {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

#if VX_TEST_SEAMS
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text; an error when the text holds none.
std::expected<std::vector<X509Ptr>, std::string> parse_pem(const std::string& pem,
                                                           std::string_view what) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  if (!bio) return std::unexpected("test CA: " + std::string(what) + ": out of memory");
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // Reaching the end of the text leaves an error in OpenSSL's thread-local queue; clearing it
  // keeps it out of later error reports.
  ERR_clear_error();
  if (certs.empty())
    return std::unexpected("test CA: " + std::string(what) + ": no certificate found");
  return certs;
}

// The test CA file of the build and the CAs a test installed, trusted on top of the system store.
std::expected<std::vector<X509Ptr>, std::string> load_test_cas() {
  std::vector<X509Ptr> all;
  if (!settings::TEST_CA_FILE.empty()) {
    std::string path(settings::TEST_CA_FILE);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("test CA: cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    auto certs = parse_pem(text.str(), path);
    if (!certs) return std::unexpected(certs.error());
    for (auto& c : *certs) all.push_back(std::move(c));
  }
  const std::string extra = testing::extra_ca_pem.get();
  if (!extra.empty()) {
    auto certs = parse_pem(extra, "extra");
    if (!certs) return std::unexpected(certs.error());
    for (auto& c : *certs) all.push_back(std::move(c));
  }
  return all;
}

// curl calls this for each new TLS context; the certificates join that context's store beside the
// system roots, and any error from adding one is cleared instead of returned.
CURLcode add_test_cas(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& c : *certs) X509_STORE_add_cert(store, c.get());  // duplicates are harmless
  ERR_clear_error();
  return CURLE_OK;
}
#endif

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first initialisation decides whether OpenSSL registers its exit handler.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct Client::State {
  std::unique_ptr<CURL, CurlFree> curl;
  // Registered as CURLOPT_ERRORBUFFER; curl writes its detailed message here on failure, and send
  // empties it before each request.
  char error[CURL_ERROR_SIZE] = {};
#if VX_TEST_SEAMS
  std::vector<X509Ptr> test_cas;
#endif
  // Per-request transfer state, read by the write callback.
  bool read_body = false;
  size_t max_body = 0;
  bool stopped_at_body = false;
  bool body_too_large = false;
  std::string body;

  // Any return other than n makes curl abort with CURLE_WRITE_ERROR, so returning 0 stops the
  // transfer; the two flags let send tell a chosen stop from a real error.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    size_t n = size * count;
    if (n == 0) return 0;
    if (!self->read_body) {
      self->stopped_at_body = true;
      return 0;  // ends the transfer: the head has been received, the body stays unread
    }
    // The limit is inclusive: with max_body 1048576 a body of exactly that size is kept, and one
    // byte more stops the transfer.
    if (self->body.size() + n > self->max_body) {
      self->body_too_large = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }

  std::string error_text(CURLcode rc) const {
    return error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::create(std::chrono::milliseconds timeout) {
  global_init();
  // State lives on the heap so that the pointers given to curl, such as CURLOPT_WRITEDATA and the
  // error buffer, stay valid when the Client is moved.
  auto state = std::make_unique<State>();
  state->curl.reset(curl_easy_init());
  if (!state->curl) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* c = state->curl.get();
  auto set = [&](CURLcode rc) -> std::expected<void, std::string> {
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return {};
  };
  long ms = static_cast<long>(timeout.count());
  if (auto r = set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state->error)); !r)
    return std::unexpected(r.error());
  // A zero or negative timeout becomes 1 ms, because 0 would tell curl to wait without limit.
  if (auto r = set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L)); !r)
    return std::unexpected(r.error());
  // Time-outs by signal are unusable in a threaded process.
  if (auto r = set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)); !r)
    return std::unexpected(r.error());
  if (auto r = set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &State::on_body)); !r)
    return std::unexpected(r.error());
  if (auto r = set(curl_easy_setopt(c, CURLOPT_WRITEDATA, state.get())); !r)
    return std::unexpected(r.error());
#if VX_TEST_SEAMS
  auto cas = load_test_cas();
  if (!cas) return std::unexpected(cas.error());
  state->test_cas = std::move(*cas);
  if (!state->test_cas.empty()) {
    if (auto r = set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_test_cas)); !r)
      return std::unexpected("test CA: " + r.error());
    if (auto r = set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &state->test_cas)); !r)
      return std::unexpected("test CA: " + r.error());
    // A cached store would be shared in place of the one the callback fills.
    (void)curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
#endif
  return Client(std::move(state));
}

std::expected<Response, std::string> Client::send(const Request& request) {
  State& s = *state_;
  CURL* c = s.curl.get();
  // The handle and State are reused by every send, so each per-request field is reset first.
  s.error[0] = '\0';
  s.read_body = request.read_body;
  s.max_body = request.max_body;
  s.stopped_at_body = false;
  s.body_too_large = false;
  s.body.clear();

  // A CR or LF in the URL or in a header could start a new line in the request; such input is
  // refused before anything is sent.
  if (has_line_break(request.url)) return std::unexpected(std::string("invalid url"));
  // curl's own defaults that would add headers: accept and expect are removed.
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the list's first node, which after the first call is the pointer
  // headers already holds; releasing first keeps reset from freeing the list it is handed. On
  // failure the old list stays owned and is freed on return.
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || has_line_break(name) ||
        has_line_break(value))
      return std::unexpected(std::string("invalid header"));
  }
  bool ok = append("Accept:") && append("Expect:");
  // The content type is added whenever a JSON body is given, even for a GET, which sends no body.
  if (ok && request.json_body) ok = append("content-type: application/json");
  for (const auto& [name, value] : request.headers) ok = ok && append(name + ": " + value);
  if (!ok) return std::unexpected(std::string("out of memory"));

  CURLcode rc = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (rc == CURLE_OK) {
    if (request.method == Method::Post) {
      const std::string& body = request.json_body ? *request.json_body : std::string();
      rc = curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // curl copies the data, so body, possibly a temporary empty string, only needs to live
      // through this call.
      if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
      rc = curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
  }
  if (rc != CURLE_OK) return std::unexpected(s.error_text(rc));

  rc = curl_easy_perform(c);
  // The handle keeps the header pointer for later sends, so it is detached before the list is
  // freed on return.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (s.body_too_large && request.fail_on_large_body)
    return std::unexpected(std::string("answer body too large"));
  // A write error that the callback caused on purpose still yields a response; e.g. read_body
  // false ends with CURLE_WRITE_ERROR but returns the status.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (s.stopped_at_body || s.body_too_large)))
    return std::unexpected(s.error_text(rc));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Zero means no status line was received, and the upper bound keeps the cast to uint16_t
  // lossless.
  if (status <= 0 || status > 999) return std::unexpected(std::string("no HTTP status received"));
  Response response{.status = static_cast<uint16_t>(status), .body_too_large = s.body_too_large};
  // An oversized body is dropped, leaving body empty, which is what fetch_answer tests for.
  if (request.read_body && !s.body_too_large) response.body = std::move(s.body);
  return response;
}

}  // namespace net::https
