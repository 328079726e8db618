// Virtual-machine detection: signs read from the processor's identification and from the system,
// each strong or weak, and the verdict over them. Nothing is logged, cached or shared.
//
// Threading: safe from any thread; run blocks its caller while four tools run one after another.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tunable.h"
#include "shell/shell.h"

namespace lockdown::vm_detect {

// The signals of one run, each list in collection order.
struct VmSignals {
  std::vector<std::string> strong_signals;
  std::vector<std::string> weak_signals;
};

struct VmDetectionResult {
  bool is_vm = false;
  bool strong = false;
  std::vector<std::string> signals;  // the strong ones, then the weak ones
  bool operator==(const VmDetectionResult&) const = default;
};

inline constexpr std::string_view VM_EVENT = "lockdown://vm-detected";

// Weak signals that alone do not make the verdict positive (exact comparison).
inline constexpr std::array<std::string_view, 3> BENIGN_WEAK_SIGNALS{
    "driver:hyper-v-kbd", "cpuid:hypervisor:hyperv", "cpu:hypervisor_flag"};

// {"is_vm","strong","signals"}
shell::OrderedJson to_json(const VmDetectionResult& result);

// `["a", "b"]`: each signal double-quoted with its quotes and backslashes escaped.
std::string signal_list(const std::vector<std::string>& signals);

VmDetectionResult classify(VmSignals signals);

// ---- Processor --------------------------------------------------------------------------

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
using CpuidReader = std::function<CpuidRegisters(uint32_t leaf)>;

inline constexpr uint32_t HYPERVISOR_LEAF = 0x40000000;

// The processor's own answer for `leaf` (sub-leaf 0).
CpuidRegisters cpuid(uint32_t leaf);

struct Hypervisor {
  std::string_view name;
  bool strong = true;
};
// The hypervisor that the 12 bytes of EBX, ECX and EDX name (each register least significant
// byte first), when it is one of the known signatures.
std::optional<Hypervisor> hypervisor_of(const CpuidRegisters& vendor_leaf);

// Appends the processor's signals as `read` reports the leaves.
void processor_signals(const CpuidReader& read, VmSignals& signals);

// The processor's signals, then the system's (macos::collect), classified. Never fails.
VmDetectionResult run();

// What run() reads CPUID through: the processor, which only a test build replaces.
inline base::Tunable<CpuidReader> cpuid_reader{cpuid};

}  // namespace lockdown::vm_detect
