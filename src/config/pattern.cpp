/*
 * Implements the matching behind the permission gate. It provides a small glob compiled into
 * atoms, a reader that splits an absolute address into views of the caller's text, and origin
 * patterns that compare scheme, host, effective port and optional path, query and fragment globs.
 * OriginPattern::compile lowers scheme and host and resolves the port once, so matches only
 * compares an already read Address, ignoring case. Both the address reader and the pattern
 * compiler go through split_host_port, so they agree on bracketed IPv6 hosts and on an empty port
 * after ":" meaning none.
 */
#include "config/pattern.h"

#include <algorithm>
#include <charconv>

namespace config {
namespace {

// Lowers ASCII only, independent of locale; bytes outside A-Z, UTF-8 bytes included, pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::ranges::all_of(
      s, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// "1".."65535" in decimal, as written in an authority.
std::optional<int> read_port(std::string_view s) {
  // The length and digit checks keep the value within int before the range test; a sign, blank or
  // empty text gives no port.
  if (s.empty() || s.size() > 5 || !std::ranges::all_of(s, is_digit)) return std::nullopt;
  int value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value > 65535) return std::nullopt;
  return value;
}

// Splits "host[:port]" (the host possibly a bracketed IPv6 literal). An empty port after ":"
// counts as absent, as browsers write it.
bool split_host_port(std::string_view authority, std::string_view& host, std::optional<int>& port) {
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    // After "]" only nothing or ":port" may follow, so "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return false;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // Without brackets the first colon splits, so "a:b:c" gives host "a" and then fails to read
    // port "b:c".
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  port.reset();
  // A lone ":" leaves a rest of one character, so the port stays absent and "host:" reads like
  // "host".
  if (rest.size() > 1) {
    port = read_port(rest.substr(1));
    if (!port) return false;
  }
  return true;
}

// A host name of a pattern: dot-separated non-empty labels of letters, digits, "-" and "_", or
// a bracketed IPv6 literal.
bool valid_pattern_host(std::string_view host) {
  if (host.starts_with('[')) {
    // A bracketed host needs at least one character between the brackets, made only of hex digits,
    // colons and dots; the literal is not checked further.
    return host.size() > 2 && host.ends_with(']') &&
           std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
             return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
           });
  }
  // Empty labels are refused at either end or in the middle, as in ".a", "a." and "a..b".
  if (host.empty() || host.starts_with('.') || host.ends_with('.') ||
      host.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(
      host, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.'; });
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<int> default_port(std::string_view scheme) {
  // The scheme is compared ignoring case, so "HTTPS" also defaults to 443; any other scheme has no
  // default port.
  if (equals_ignoring_case(scheme, "https") || equals_ignoring_case(scheme, "wss")) return 443;
  if (equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "ws")) return 80;
  return std::nullopt;
}

// ---- Glob ---------------------------------------------------------------------------------

bool Glob::Atom::accepts(char ch) const {
  switch (kind) {
    case Kind::Char:
      return ch == c;
    case Kind::AnyOne:
      return true;
    case Kind::Set: {
      bool in =
          std::ranges::any_of(ranges, [ch](auto r) { return ch >= r.first && ch <= r.second; });
      // A negated set accepts exactly the characters outside every one of its ranges.
      return in != negated;
    }
    case Kind::AnyRun:
      // A run atom never consumes a character through accepts; matches handles runs itself.
      break;
  }
  return false;
}

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  Glob g;
  g.text_ = std::string(pattern);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      // Any special character makes the glob non-literal; a glob with none is matched by plain
      // equality with its text.
      g.literal_ = false;
      // Consecutive stars are one run.
      if (g.atoms_.empty() || g.atoms_.back().kind != Atom::Kind::AnyRun)
        g.atoms_.push_back({Atom::Kind::AnyRun});
    } else if (c == '?') {
      g.literal_ = false;
      g.atoms_.push_back({Atom::Kind::AnyOne});
    } else if (c == '[') {
      g.literal_ = false;
      Atom set{Atom::Kind::Set};
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        set.negated = true;
        ++j;
      }
      // A "]" right after the opening bracket belongs to the set.
      size_t first = j;
      // Stops at the first "]" that is not the set's first member, so "[]a]" is the set of "]" and
      // "a".
      while (j < pattern.size() && (pattern[j] != ']' || j == first)) {
        char lo = pattern[j];
        // A "-" forms a range only between two members: in "[a-]" the "-" is followed by the
        // closing bracket, so "a" and "-" are single members.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          char hi = pattern[j + 2];
          // Bounds compare as char, ordering a range by byte value; "[z-a]" is an error.
          if (hi < lo)
            return std::unexpected("invalid range " + std::string(pattern.substr(j, 3)) +
                                   " in pattern `" + g.text_ + "`");
          set.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          set.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      // Reaching the end means no closing "]" was found; otherwise i moves to the "]" and the
      // outer loop steps past it.
      if (j >= pattern.size()) return std::unexpected("unclosed [ in pattern `" + g.text_ + "`");
      g.atoms_.push_back(std::move(set));
      i = j;
    } else {
      g.atoms_.push_back({Atom::Kind::Char, c});
    }
  }
  return g;
}

bool Glob::matches(std::string_view text) const {
  if (literal_) return text == text_;
  // Greedy match with backtracking to the last run.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  const size_t n = atoms_.size();
  while (t < text.size()) {
    if (p < n && atoms_[p].kind == Atom::Kind::AnyRun) {
      star = p++;
      mark = t;
    } else if (p < n && atoms_[p].accepts(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < n && atoms_[p].kind == Atom::Kind::AnyRun) ++p;
  return p == n;
}

// ---- Addresses ----------------------------------------------------------------------------

std::optional<int> Address::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::optional<Address> read_address(std::string_view text) {
  Address a;
  auto colon = text.find(':');
  // An address must have a scheme; text without any ":" is no address.
  if (colon == std::string_view::npos) return std::nullopt;
  a.scheme = text.substr(0, colon);
  if (!valid_scheme(a.scheme)) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);

  if (rest.starts_with("//")) {
    a.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The host follows the last "@" of the authority.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (!split_host_port(authority, a.host, a.port)) return std::nullopt;
  }

  // The fragment is split off before the query, so a "?" after "#" stays in the fragment.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    a.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    a.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // Without an authority the path is everything after the scheme's ":", so "about:blank" gives
  // path "blank".
  a.path = rest;
  return a;
}

// ---- Origin patterns ----------------------------------------------------------------------

std::expected<OriginPattern, std::string> OriginPattern::compile(std::string_view text) {
  auto fail = [text](std::string_view why) {
    return std::unexpected("invalid origin pattern `" + std::string(text) +
                           "`: " + std::string(why));
  };
  OriginPattern p;
  p.text_ = std::string(text);

  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("no scheme://");
  if (!valid_scheme(text.substr(0, sep))) return fail("invalid scheme");
  p.scheme_ = lowered(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Unlike read_address, which skips user information, a pattern with any is refused.
  if (authority.find('@') != std::string_view::npos) return fail("user information");
  std::string_view host;
  std::optional<int> port;
  if (!split_host_port(authority, host, port)) return fail("invalid port");
  // Only a leading "*." marks subdomains; a "*" anywhere else in the host fails the host check.
  if (host.starts_with("*.")) {
    p.subdomains_ = true;
    host.remove_prefix(2);
  }
  if (!valid_pattern_host(host)) return fail("invalid host");
  p.host_ = lowered(host);
  // The port is resolved now, so a pattern without a port matches only the scheme's default port.
  // For a scheme without a default, both sides stay absent, and an address that writes a port
  // fails.
  p.port_ = port ? port : default_port(p.scheme_);

  auto glob = [&](std::string_view part) -> std::expected<std::optional<Glob>, std::string> {
    // An empty part yields no glob, which admits anything.
    if (part.empty()) return std::nullopt;
    auto g = Glob::compile(part);
    if (!g) return std::unexpected(g.error());
    return std::optional<Glob>(std::move(*g));
  };
  std::string_view path = rest, query, fragment;
  if (auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  if (auto question = path.find('?'); question != std::string_view::npos) {
    query = path.substr(question + 1);
    path = path.substr(0, question);
  }
  // A path of "/" alone is treated as absent, admitting any path.
  if (path == "/") path = {};
  auto path_glob = glob(path);
  auto query_glob = glob(query);
  auto fragment_glob = glob(fragment);
  // Errors are reported in path, query, fragment order, each prefixed with the pattern's own text.
  for (auto* g : {&path_glob, &query_glob, &fragment_glob})
    if (!*g) return fail(g->error());
  p.path_ = std::move(*path_glob);
  p.query_ = std::move(*query_glob);
  p.fragment_ = std::move(*fragment_glob);
  return p;
}

bool OriginPattern::matches(const Address& a) const {
  if (!a.has_authority || !equals_ignoring_case(a.scheme, scheme_)) return false;
  if (subdomains_) {
    // "x." followed by the parent domain, with a non-empty "x".
    if (a.host.size() <= host_.size() + 1) return false;
    std::string_view tail = a.host.substr(a.host.size() - host_.size());
    if (a.host[a.host.size() - host_.size() - 1] != '.' || !equals_ignoring_case(tail, host_))
      return false;
  } else if (!equals_ignoring_case(a.host, host_)) {
    return false;
  }
  if (a.effective_port() != port_) return false;
  // An address without a path is matched as "/", and a missing query or fragment as empty text,
  // which a non-empty glob such as "x" refuses.
  std::string_view path = a.path.empty() ? std::string_view("/") : a.path;
  if (path_ && !path_->matches(path)) return false;
  if (query_ && !query_->matches(a.query.value_or(""))) return false;
  if (fragment_ && !fragment_->matches(a.fragment.value_or(""))) return false;
  return true;
}

}  // namespace config
