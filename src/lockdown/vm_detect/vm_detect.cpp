/*
 * Reads the processor's identification for a hypervisor, appends the system's signals and
 * classifies them. processor_signals goes through a replaceable reader: the hypervisor bit of leaf
 * 1 adds a weak signal, and a known vendor signature at the hypervisor leaf adds a named signal,
 * strong or weak. classify makes the result strong when any strong signal exists, and a virtual
 * machine when that holds or any weak signal is outside the benign list.
 */
#include "lockdown/vm_detect/vm_detect.h"

#include <cpuid.h>

#include <algorithm>

#include "lockdown/vm_detect/macos.h"
#include "sys/text.h"

namespace lockdown::vm_detect {
namespace {

using namespace std::string_view_literals;

struct Known {
  std::string_view signature;  // 12 bytes
  Hypervisor hypervisor;
};

// Signatures are compared over all 12 bytes, so the KVM and QNX entries keep their NUL padding.
// Hyper-V is the only weak entry and its signal is benign, so a Hyper-V host with nothing else
// gives is_vm false.
constexpr std::array<Known, 9> kKnown{{
    {"VMwareVMware"sv, {"vmware", true}},
    {"XenVMMXenVMM"sv, {"xen", true}},
    {"Microsoft Hv"sv, {"hyperv", false}},
    {"KVMKVMKVM\0\0\0"sv, {"kvm", true}},
    {"TCGTCGTCGTCG"sv, {"qemu", true}},
    {"bhyve bhyve "sv, {"bhyve", true}},
    {"BHyVE BHyVE "sv, {"bhyve", true}},
    {"QNXQVMBSQG\0\0"sv, {"qnx", true}},
    {"ACRNACRNACRN"sv, {"acrn", true}},
}};

constexpr uint32_t kHypervisorPresent = 1u << 31;  // leaf 1, ECX

bool benign(const std::string& signal) {
  return std::find(BENIGN_WEAK_SIGNALS.begin(), BENIGN_WEAK_SIGNALS.end(), signal) !=
         BENIGN_WEAK_SIGNALS.end();
}

}  // namespace

shell::OrderedJson to_json(const VmDetectionResult& result) {
  return shell::OrderedJson{
      {"is_vm", result.is_vm}, {"strong", result.strong}, {"signals", result.signals}};
}

std::string signal_list(const std::vector<std::string>& signals) {
  std::string out = "[";
  for (size_t i = 0; i < signals.size(); ++i) {
    if (i > 0) out += ", ";
    out += sys::debug_quoted(signals[i]);
  }
  return out + "]";
}

VmDetectionResult classify(VmSignals signals) {
  VmDetectionResult result;
  result.strong = !signals.strong_signals.empty();
  // E.g. weak signals cpu:hypervisor_flag and integrity:sip_disabled give is_vm true with strong
  // false, because the second one is not benign.
  result.is_vm =
      result.strong || std::any_of(signals.weak_signals.begin(), signals.weak_signals.end(),
                                   [](const std::string& s) { return !benign(s); });
  result.signals = std::move(signals.strong_signals);
  for (auto& weak : signals.weak_signals) result.signals.push_back(std::move(weak));
  return result;
}

CpuidRegisters cpuid(uint32_t leaf) {
  CpuidRegisters r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

std::optional<Hypervisor> hypervisor_of(const CpuidRegisters& vendor_leaf) {
  std::string bytes;
  for (uint32_t reg : {vendor_leaf.ebx, vendor_leaf.ecx, vendor_leaf.edx})
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((reg >> shift) & 0xff);
  for (const auto& known : kKnown)
    if (bytes == known.signature) return known.hypervisor;
  return std::nullopt;
}

void processor_signals(const CpuidReader& read, VmSignals& signals) {
  // EAX of leaf 0 is the highest standard leaf the processor reports; below 1, leaf 1 is not read.
  if (read(0).eax < 1) return;
  if ((read(1).ecx & kHypervisorPresent) == 0) return;
  signals.weak_signals.emplace_back("cpu:hypervisor_flag");
  auto vendor = read(HYPERVISOR_LEAF);
  // A zero EAX at the hypervisor leaf means that no hypervisor leaves are reported, so the
  // signature is not read.
  if (vendor.eax == 0) return;
  auto hypervisor = hypervisor_of(vendor);
  if (!hypervisor) return;
  auto& list = hypervisor->strong ? signals.strong_signals : signals.weak_signals;
  list.push_back("cpuid:hypervisor:" + std::string(hypervisor->name));
}

VmDetectionResult run() {
  VmSignals signals;
  processor_signals(cpuid_reader.get(), signals);
  macos::collect(signals);
  return classify(std::move(signals));
}

}  // namespace lockdown::vm_detect
