/*
 * Wraps libcurl's URL handle to split an absolute address into scheme, host, port, path, query and
 * fragment, lower-casing scheme and host, and offers the default port and the path's segments over
 * the result.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Reads one part; libcurl allocates the text, so it is copied and released with curl_free. An
// absent part or any error gives nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<int> Url::effective_port() const {
  if (port) return port;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

// Splits after one leading slash, and a trailing slash adds an empty last segment: "/a/b/" gives
// a, b and "", "/" gives none, "/a//b" gives a, "" and b.
std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> out;
  std::string_view rest(path);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) out.emplace_back();
  }
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string input(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl itself does not speak parse too.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  Url url;
  url.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  url.host = part(u.get(), CURLUPART_HOST).value_or("");
  auto lower = [](std::string& s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(url.scheme);
  lower(url.host);
  if (auto p = part(u.get(), CURLUPART_PORT)) url.port = std::stoi(*p);
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  url.query = part(u.get(), CURLUPART_QUERY);
  url.fragment = part(u.get(), CURLUPART_FRAGMENT);
  // The text is libcurl's re-serialised form; the raw input is kept only when that cannot be read.
  url.text = part(u.get(), CURLUPART_URL).value_or(input);
  return url;
}

}  // namespace net
