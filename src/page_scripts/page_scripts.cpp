#include "page_scripts/page_scripts.h"

#include <algorithm>
#include <vector>

namespace page_scripts {

std::string fill(std::string_view script,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // Placeholders are looked for in the script only, never in the values put in.
  struct Slot {
    size_t at;
    size_t length;
    std::string_view value;
  };
  std::vector<Slot> slots;
  for (const auto& [placeholder, value] : values) {
    auto at = script.find(placeholder);
    if (at != std::string_view::npos) slots.push_back({at, placeholder.size(), value});
  }
  std::ranges::sort(slots, {}, &Slot::at);
  std::string out;
  size_t done = 0;
  for (const Slot& slot : slots) {
    if (slot.at < done) continue;  // overlapping placeholders: the first one wins
    out.append(script.substr(done, slot.at - done));
    out.append(slot.value);
    done = slot.at + slot.length;
  }
  out.append(script.substr(done));
  return out;
}

std::string lockdown_global_script(std::string_view version, std::string_view platform) {
  return fill(LOCKDOWN_GLOBAL_TEMPLATE,
              {{"__VX_APP_VERSION__", version}, {"__VX_PLATFORM_NAME__", platform}});
}

}  // namespace page_scripts
