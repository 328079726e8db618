// Patterns of the permission gate: label and URL globs, origin patterns, and the reading of a
// calling document's address. Everything here is compiled once and then only read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// A glob over a whole text: "*" any run, "?" any one character, "[abc]", "[a-z]", "[!x]" one
// character of (or not of) a set. Every other character stands for itself.
class Glob {
 public:
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Atom {
    enum class Kind { Char, AnyOne, AnyRun, Set } kind;
    char c = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
    bool accepts(char ch) const;
  };
  std::string text_;
  bool literal_ = true;
  std::vector<Atom> atoms_;
};

// The parts of an absolute address, as views into the caller's text. Scheme and host keep the
// case they were written in; comparisons ignore it.
struct Address {
  std::string_view scheme;
  bool has_authority = false;  // "scheme://..."
  std::string_view host;
  std::optional<int> port;
  std::string_view path;
  std::optional<std::string_view> query, fragment;

  // The port, or the scheme's default (http and ws 80, https and wss 443).
  std::optional<int> effective_port() const;
};

// Reads an absolute address; nothing when it is not one (no scheme, a bad port, ...).
std::optional<Address> read_address(std::string_view text);

// The scheme's default port, when it has one.
std::optional<int> default_port(std::string_view scheme);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// An origin pattern: "scheme://host[:port][/path][?query][#fragment]", where the host may be
// written "*." followed by a host to stand for any of its subdomains. A pattern without a path,
// or with "/" alone, admits any path; an absent or empty query or fragment admits any.
class OriginPattern {
 public:
  static std::expected<OriginPattern, std::string> compile(std::string_view text);
  bool matches(const Address& address) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;  // the whole host, or the parent domain when subdomains_ is set
  bool subdomains_ = false;
  std::optional<int> port_;  // effective: the written port or the scheme's default
  std::optional<Glob> path_, query_, fragment_;  // none: any
};

}  // namespace config
