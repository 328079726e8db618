/*
 * Collects macOS signs of a virtual machine into the caller's signal lists. Three sysctl values
 * give strong signals: the hypervisor-present flag, a VirtualMac model, and virtualisation words
 * in the processor brand. A disabled or customised integrity protection gives one weak signal, and
 * a tool that cannot run just adds nothing.
 */
#include "lockdown/vm_detect/macos.h"

#include "sys/lower_case.h"
#include "sys/process.h"
#include "sys/text.h"

namespace lockdown::vm_detect::macos {
namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// "(virtual)" gives "virtual".
std::string_view without_parentheses(std::string_view needle) {
  while (!needle.empty() && (needle.front() == '(' || needle.front() == ')'))
    needle.remove_prefix(1);
  while (!needle.empty() && (needle.back() == '(' || needle.back() == ')')) needle.remove_suffix(1);
  return needle;
}

}  // namespace

std::optional<std::string> sysctl(std::string_view name) {
  return sys::tool_text("/usr/sbin/sysctl", {"-n", std::string(name)});
}

std::vector<std::string> brand_signals(std::string_view brand) {
  std::string lowered = sys::lower_case(brand);
  std::vector<std::string> signals;
  // Needles are substrings of the lower-cased brand, so one brand can give several signals; "QEMU
  // Virtual CPU (Virtual)" gives cpu:brand:qemu and cpu:brand:virtual.
  for (auto needle : BRAND_NEEDLES)
    if (contains(lowered, needle))
      signals.push_back("cpu:brand:" + std::string(without_parentheses(needle)));
  return signals;
}

std::optional<std::string> model_signal(std::string_view model) {
  std::string lowered = sys::lower_case(model);
  if (!lowered.starts_with("virtualmac")) return std::nullopt;
  // The signal keeps the lower-cased model, e.g. "VirtualMac2,1" gives
  // "sysctl:hw.model:virtualmac2,1".
  return "sysctl:hw.model:" + lowered;
}

bool integrity_disabled(std::string_view csrutil_output) {
  std::string lowered = sys::lower_case(csrutil_output);
  // An enabled status wins even when the text also mentions a custom configuration.
  if (contains(lowered, "status: enabled")) return false;
  return contains(lowered, "status: disabled") || contains(lowered, "custom configuration");
}

void collect(VmSignals& signals) {
  // Only the exact trimmed text "1" counts; "0" or any other value adds nothing.
  if (auto present = sysctl("kern.hv_vmm_present"); present && *present == "1")
    signals.strong_signals.emplace_back("sysctl:kern.hv_vmm_present");
  if (auto model = sysctl("hw.model"))
    if (auto signal = model_signal(*model)) signals.strong_signals.push_back(std::move(*signal));
  if (auto brand = sysctl("machdep.cpu.brand_string"))
    for (auto& signal : brand_signals(*brand)) signals.strong_signals.push_back(std::move(signal));
  auto status = sys::run_tool("/usr/bin/csrutil", {"status"});
  if (status && integrity_disabled(status->stdout_text))
    signals.weak_signals.emplace_back("integrity:sip_disabled");
}

}  // namespace lockdown::vm_detect::macos
