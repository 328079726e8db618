// Absolute-URL parsing (libcurl's URL parser) with path segments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string host;    // lower case; empty for schemes without an authority
  std::optional<int> port;  // as written; none when absent
  std::string path;    // "/" at least for hierarchical schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text;    // the normalised whole address

  // The port, or the scheme's default (80 http, 443 https, none otherwise).
  std::optional<int> effective_port() const;
  std::vector<std::string> path_segments() const;
};

// Parses an absolute URL; the error is the parser's message.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace net
