// The system's signs of a virtual machine: three kernel values through /usr/sbin/sysctl and the
// integrity-protection status through /usr/bin/csrutil.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown/vm_detect/vm_detect.h"

namespace lockdown::vm_detect::macos {

inline constexpr std::array<std::string_view, 5> BRAND_NEEDLES{"vmware", "virtualbox", "qemu",
                                                               "parallels", "(virtual)"};

// Appends the kernel-value signals, then the integrity signal. Four tools, one after another.
void collect(VmSignals& signals);

// `/usr/sbin/sysctl -n NAME`: its trimmed standard output after a zero exit status; none when it
// cannot run, fails or prints nothing.
std::optional<std::string> sysctl(std::string_view name);

// The "cpu:brand:" signals of a processor brand, in needle order.
std::vector<std::string> brand_signals(std::string_view brand);

// The "sysctl:hw.model:" signal of a model name, when it is a virtual Mac's.
std::optional<std::string> model_signal(std::string_view model);

// Whether `csrutil status` output says the integrity protection is off or customised.
bool integrity_disabled(std::string_view csrutil_output);

}  // namespace lockdown::vm_detect::macos
