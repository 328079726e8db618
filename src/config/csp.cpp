/*
 * Builds the page's policy string from checked origins. Three source lists are derived first: the
 * platform origins with their subdomain wildcards, the websocket endpoints with the shell's IPC,
 * and the frame origins. They are appended onto per-directive heads, and every directive is then
 * written in a fixed order as its name followed by its sources.
 */
#include "config/csp.h"

#include <utility>
#include <vector>

namespace config {

std::string content_security_policy(const Origins& o) {
  using Sources = std::vector<std::string>;
  // Takes head by value so each directive gets its own copy, with tail appended after it;
  // with({"'self'"}, platform) gives 'self' first, then the four platform sources.
  auto with = [](Sources head, const Sources& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Sources platform = {o.exam_platform, o.proctoring, "https://*." + o.exam_host,
                            "https://*." + o.proctoring_host};
  const Sources sockets = {"wss://" + o.exam_host,
                           "wss://" + o.proctoring_host,
                           "wss://*." + o.exam_host,
                           "wss://*." + o.proctoring_host,
                           "ipc:",
                           o.shell_ipc};
  // Reads exactly four video_embed entries, matching the array's fixed size of 4.
  const Sources frames = {"https://*." + o.object_storage_domain, o.video_embed[0],
                          o.video_embed[1], o.video_embed[2], o.video_embed[3]};

  const std::vector<std::pair<std::string, Sources>> directives = {
      {"default-src", with({"'self'"}, platform)},
      {"script-src", with({"'self'", "'unsafe-inline'", "'unsafe-eval'"}, platform)},
      {"style-src", with(with({"'self'", "'unsafe-inline'"}, platform), {o.font_stylesheet})},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"font-src", {"'self'", "data:", o.font_file}},
      {"media-src", {"'self'", "blob:", "mediastream:", "https:"}},
      {"connect-src", with(with({"'self'"}, platform), sockets)},
      {"frame-src", with(with({"'self'"}, platform), frames)},
      {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };

  std::string policy;
  for (const auto& [name, sources] : directives) {
    // The separator goes before every directive but the first, so there is no leading or trailing
    // "; "; each source gets one leading blank, as in "base-uri 'self'".
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const auto& s : sources) policy += " " + s;
  }
  return policy;
}

}  // namespace config
