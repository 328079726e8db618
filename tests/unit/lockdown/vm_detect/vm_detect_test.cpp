// Virtual-machine detection: the verdict, the processor's leaves as register values, the system
// probes through fake tools of each test's own root.
#include "lockdown/vm_detect/vm_detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "base/settings.h"
#include "lockdown/vm_detect/macos.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
namespace vm = lockdown::vm_detect;
using Strings = std::vector<std::string>;

// ---- Verdict ------------------------------------------------------------------------------

TEST(VmClassify, StrongOrUnexplainedWeakSignalsMakeAVirtualMachine) {
  struct Case {
    const char* name;
    Strings strong, weak;
    bool is_vm, strong_verdict;
  };
  // Any strong signal makes the result a VM with a strong verdict. A weak signal found in the
  // benign set ("cpu:hypervisor_flag", "cpuid:hypervisor:hyperv", "driver:hyper-v-kbd") does not
  // count, and the match is exact, including case. Any other weak signal makes the result a VM
  // without a strong verdict, even when a benign one comes before it.
  const Case cases[] = {
      {"nothing", {}, {}, false, false},
      {"integrity off alone", {}, {"integrity:sip_disabled"}, true, false},
      {"hyper-v guest", {}, {"cpu:hypervisor_flag", "cpuid:hypervisor:hyperv"}, false, false},
      {"hypervisor bit alone", {}, {"cpu:hypervisor_flag"}, false, false},
      {"hyper-v keyboard driver", {}, {"driver:hyper-v-kbd"}, false, false},
      {"benign list is case-sensitive", {}, {"CPU:hypervisor_flag"}, true, false},
      {"vmware guest", {"cpuid:hypervisor:vmware"}, {"cpu:hypervisor_flag"}, true, true},
      {"strong alone", {"sysctl:kern.hv_vmm_present"}, {}, true, true},
      {"benign before unexplained",
       {},
       {"cpu:hypervisor_flag", "integrity:sip_disabled"},
       true,
       false},
  };
  for (const auto& c : cases) {
    auto result = vm::classify({c.strong, c.weak});
    EXPECT_EQ(result.is_vm, c.is_vm) << c.name;
    EXPECT_EQ(result.strong, c.strong_verdict) << c.name;
    // signals always lists the strong signals and then the weak ones, in input order, whatever the
    // verdict.
    Strings all = c.strong;
    all.insert(all.end(), c.weak.begin(), c.weak.end());
    EXPECT_EQ(result.signals, all) << c.name;
  }
}

TEST(VmClassify, JsonFormAndLogList) {
  // The JSON keeps the field order is_vm, strong, signals.
  vm::VmDetectionResult result{true, false, {"integrity:sip_disabled"}};
  EXPECT_EQ(vm::to_json(result).dump(),
            R"({"is_vm":true,"strong":false,"signals":["integrity:sip_disabled"]})");
  EXPECT_EQ(vm::to_json({}).dump(), R"({"is_vm":false,"strong":false,"signals":[]})");
  EXPECT_EQ(vm::signal_list({}), "[]");
  // signal_list writes a bracketed list of double-quoted items separated by ", ". A quote or
  // backslash inside an item gets a backslash, so a"b\c becomes "a\"b\\c".
  EXPECT_EQ(vm::signal_list({"cpuid:hypervisor:kvm", "cpu:hypervisor_flag"}),
            R"(["cpuid:hypervisor:kvm", "cpu:hypervisor_flag"])");
  EXPECT_EQ(vm::signal_list({"a\"b\\c"}), R"(["a\"b\\c"])");
}

// ---- Processor ----------------------------------------------------------------------------

// A processor given as register values; records the leaves asked for.
struct FakeCpu {
  // Returned in EAX of leaf 0. The default 0x16 lets leaf 1 be read.
  uint32_t max_leaf = 0x16;
  // Returned in ECX of leaf 1. The default 0 leaves the hypervisor bit clear.
  uint32_t leaf1_ecx = 0;
  // Registers returned for HYPERVISOR_LEAF.
  vm::CpuidRegisters vendor;
  // Every leaf asked for, in call order, so tests can check which leaves a probe reads.
  std::vector<uint32_t> asked;

  vm::CpuidRegisters operator()(uint32_t leaf) {
    asked.push_back(leaf);
    if (leaf == 0) return {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69};  // GenuineIntel
    if (leaf == 1) return {0x000906ea, 0, leaf1_ecx, 0};
    if (leaf == vm::HYPERVISOR_LEAF) return vendor;
    // Any other leaf answers all zeros.
    return {};
  }
  Strings signals(Strings* weak_out = nullptr) {
    vm::VmSignals s;
    // std::ref makes processor_signals call this very object, so the leaves it asks for land in
    // `asked` here and not in a copy.
    vm::processor_signals(std::ref(*this), s);
    // Optionally hands back the weak list alone, so a test can see which list a signal went to.
    if (weak_out) *weak_out = s.weak_signals;
    Strings all = s.strong_signals;
    all.insert(all.end(), s.weak_signals.begin(), s.weak_signals.end());
    return all;
  }
};

// Bit 31 of ECX in leaf 1, the x86 hypervisor-present bit.
constexpr uint32_t kHypervisorBit = 0x80000000;

// A recognised vendor other than Hyper-V adds cpuid:hypervisor:<name> to the strong list, and the
// weak list keeps only the flag. For Hyper-V, the signature follows the flag in the weak list, and
// only that list is checked.
TEST(VmProcessor, EachHypervisorSignatureAsRegisterValues) {
  struct Case {
    const char* name;
    uint32_t ebx, ecx, edx;
    bool strong;
  };
  const Case cases[] = {
      {"vmware", 0x61774d56, 0x4d566572, 0x65726177, true},   // "VMwareVMware"
      {"xen", 0x566e6558, 0x65584d4d, 0x4d4d566e, true},      // "XenVMMXenVMM"
      {"hyperv", 0x7263694d, 0x666f736f, 0x76482074, false},  // "Microsoft Hv"
      {"kvm", 0x4b4d564b, 0x564b4d56, 0x0000004d, true},      // "KVMKVMKVM\0\0\0"
      {"qemu", 0x54474354, 0x43544743, 0x47435447, true},     // "TCGTCGTCGTCG"
      {"bhyve", 0x76796862, 0x68622065, 0x20657679, true},    // "bhyve bhyve "
      {"bhyve", 0x56794842, 0x48422045, 0x20455679, true},    // "BHyVE BHyVE "
      {"qnx", 0x51584e51, 0x53424d56, 0x00004751, true},      // "QNXQVMBSQG\0\0"
      {"acrn", 0x4e524341, 0x4e524341, 0x4e524341, true},     // "ACRNACRNACRN"
  };
  for (const auto& c : cases) {
    FakeCpu cpu;
    cpu.leaf1_ecx = kHypervisorBit;
    // A non-zero EAX in the vendor leaf lets its signature be read.
    cpu.vendor = {0x40000001, c.ebx, c.ecx, c.edx};
    std::string signal = std::string("cpuid:hypervisor:") + c.name;
    Strings weak;
    Strings all = cpu.signals(&weak);
    if (c.strong) {
      EXPECT_EQ(all, (Strings{signal, "cpu:hypervisor_flag"})) << c.name;
      EXPECT_EQ(weak, (Strings{"cpu:hypervisor_flag"})) << c.name;
    } else {
      EXPECT_EQ(weak, (Strings{"cpu:hypervisor_flag", signal})) << c.name;
    }
  }
}

// Each leaf gates the next. With max_leaf 0, leaf 1 is never read and there is no flag. With the
// bit clear, the vendor leaf is not read. A zero EAX there, or a signature that does not match
// exactly, leaves only the flag. KVM's signature must end in its zero bytes.
TEST(VmProcessor, LeavesThatGiveNoHypervisorSignal) {
  struct Case {
    const char* name;
    uint32_t max_leaf, leaf1_ecx;
    vm::CpuidRegisters vendor;
    Strings signals;
    std::vector<uint32_t> asked;
  };
  const uint32_t kvm_ebx = 0x4b4d564b, kvm_ecx = 0x564b4d56, kvm_edx = 0x4d;
  const uint32_t h = vm::HYPERVISOR_LEAF;
  const Case cases[] = {
      {"no standard leaf 1", 0, kHypervisorBit, {h + 1, kvm_ebx, kvm_ecx, kvm_edx}, {}, {0}},
      {"hypervisor bit clear", 0x16, 0x7ffafbff, {h + 1, kvm_ebx, kvm_ecx, kvm_edx}, {}, {0, 1}},
      {"vendor leaf eax 0",
       0x16,
       kHypervisorBit,
       {0, kvm_ebx, kvm_ecx, kvm_edx},
       {"cpu:hypervisor_flag"},
       {0, 1, h}},
      {"signature outside the table",
       0x16,
       kHypervisorBit,
       {h + 1, 0x61774d56, 0x4d566572, 0x65726178},  // "VMwareVMwarx"
       {"cpu:hypervisor_flag"},
       {0, 1, h}},
      {"kvm without its zero bytes",
       0x16,
       kHypervisorBit,
       {h + 1, kvm_ebx, kvm_ecx, 0x2020204d},  // "KVMKVMKVM   "
       {"cpu:hypervisor_flag"},
       {0, 1, h}},
  };
  for (const auto& c : cases) {
    FakeCpu cpu;
    cpu.max_leaf = c.max_leaf;
    cpu.leaf1_ecx = c.leaf1_ecx;
    cpu.vendor = c.vendor;
    EXPECT_EQ(cpu.signals(), c.signals) << c.name;
    EXPECT_EQ(cpu.asked, c.asked) << c.name;
  }
}

// The processor's own answer agrees with what the kernel read from it at boot.
TEST(VmProcessor, RealInstructionAgreesWithTheKernel) {
  // Reads the kernel's view of the processor, and skips the test where /proc/cpuinfo gives
  // nothing, as on systems without it.
  std::string cpuinfo = testsupport::read_file("/proc/cpuinfo");
  if (cpuinfo.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  auto field = [&](const std::string& key) {
    std::istringstream in(cpuinfo);
    // Takes the first line starting with the key, and skips the colon and the single space after
    // it.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return line.substr(line.find(':') + 2);
    return std::string();
  };
  auto leaf0 = vm::cpuid(0);
  std::string vendor;
  // Builds the vendor text from EBX, EDX and ECX in that order, taking each register's bytes from
  // the low byte up.
  for (uint32_t reg : {leaf0.ebx, leaf0.edx, leaf0.ecx})
    for (int shift = 0; shift < 32; shift += 8) vendor += static_cast<char>((reg >> shift) & 0xff);
  EXPECT_EQ(vendor, field("vendor_id"));
  // The highest standard leaf reported must be at least 1, so leaf 1 below exists.
  EXPECT_GE(leaf0.eax, 1u);
  std::istringstream flags(field("flags"));
  std::set<std::string> set{std::istream_iterator<std::string>(flags), {}};
  // The hypervisor bit must agree with whether the kernel lists a "hypervisor" flag.
  EXPECT_EQ((vm::cpuid(1).ecx & kHypervisorBit) != 0, set.contains("hypervisor"));
}

// ---- System probes ------------------------------------------------------------------------

std::string quoted(const std::string& text) {
  // POSIX single-quoting: each ' becomes '\'' (close the quote, add an escaped quote, reopen), so
  // it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tool root of the test's own: sysctl answers from a table, csrutil prints a given text, and
// every run is appended to calls.log. A status below 0 ends the tool by that signal.
class FakeTools {
 public:
  // out is printed verbatim on standard output. status is the exit code, or, when negative, the
  // number of the signal that ends the tool.
  struct Answer {
    std::string out;
    int status = 0;
  };
  FakeTools() {
    char tmpl[] = "/tmp/vx-vm-XXXXXX";
    // mkdtemp fills in a unique suffix. usr/sbin and usr/bin are where the sysctl and csrutil
    // scripts are written.
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "usr/sbin");
    fs::create_directories(root_ / "usr/bin");
  }
  // Removes the whole root, scripts and call log included.
  ~FakeTools() { fs::remove_all(root_); }

  void sysctl(const std::map<std::string, Answer>& answers) {
    // The script accepts exactly the two arguments "-n NAME", else it exits 2. Each known name
    // gets its reply in a case arm, and an unknown name prints a message on standard error and
    // exits 1.
    std::string script =
        prologue("sysctl") + "[ \"$#\" -eq 2 ] && [ \"$1\" = -n ] || exit 2\ncase \"$2\" in\n";
    for (const auto& [name, answer] : answers)
      script += "  " + quoted(name) + ") " + reply(answer) + " ;;\n";
    script += "  *) echo \"sysctl: unknown oid '$2'\" >&2; exit 1 ;;\nesac\n";
    write("usr/sbin/sysctl", script);
  }
  void csrutil(const Answer& answer, const std::string& err = {}) {
    // The script accepts only the single argument "status", else it exits 64. It writes `err` to
    // standard error first, then the reply on standard output.
    write("usr/bin/csrutil", prologue("csrutil") + "[ \"$*\" = status ] || exit 64\nprintf '%s' " +
                                 quoted(err) + " >&2\n" + reply(answer) + "\n");
  }
  Strings calls() const {
    // One line of calls.log for each tool run, in run order.
    std::istringstream in(testsupport::read_file(root_ / "calls.log"));
    Strings lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string path() const { return root_.string(); }

 private:
  std::string prologue(const std::string& tool) const {
    // Every script first appends "tool args" to calls.log, so runs that later fail or are killed
    // are still logged.
    return "#!/bin/sh\nprintf '%s\\n' \"" + tool + " $*\" >> " +
           quoted((root_ / "calls.log").string()) + "\n";
  }
  static std::string reply(const Answer& a) {
    // printf '%s' prints the text as given, adding no line feed and reading no escapes.
    std::string print = "printf '%s' " + quoted(a.out);
    // kill -N $$ makes the shell kill itself, so the caller sees a death by signal rather than an
    // exit status. For example, status -9 runs kill -9 $$.
    if (a.status < 0) return print + "; kill -" + std::to_string(-a.status) + " $$";
    return print + "; exit " + std::to_string(a.status);
  }
  void write(const std::string& rel, const std::string& script) {
    { std::ofstream(root_ / rel, std::ios::trunc) << script; }
    // The execute bit lets the script be run as a tool.
    fs::permissions(root_ / rel, fs::perms::owner_all);
  }
  fs::path root_;
};

// Each test runs with its own tool root (or the shared default one) and the processor it names.
class VmProbes : public ::testing::Test {
 protected:
  // Tool lookups go to this test's own root unless the test changes them.
  void SetUp() override { sys::tool_root.set(tools_.path()); }
  // Both overrides are process-wide, so both are reset for the tests that follow.
  void TearDown() override {
    sys::tool_root.reset();
    vm::cpuid_reader.reset();
  }
  // Created before SetUp and removed only after TearDown, so its root outlives every probe in the
  // test.
  FakeTools tools_;
};

// sysctl gives the output trimmed of surrounding whitespace, but only for a run that exits 0. An
// output that is empty after trimming, a non-zero exit, a death by signal and an unknown name all
// give nullopt.
TEST_F(VmProbes, SysctlGivesTheTrimmedOutputOfASuccessfulRun) {
  tools_.sysctl({
      {"padded", {" \t1\n"}},
      {"spaced", {"  MacBookPro16,1  \n"}},
      {"empty", {""}},
      {"blank", {" \n\t"}},
      {"failing", {"1\n", 1}},
      {"signalled", {"1\n", -9}},
  });
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"padded", "1"},
      {"spaced", "MacBookPro16,1"},
      {"empty", std::nullopt},
      {"blank", std::nullopt},
      {"failing", std::nullopt},
      {"signalled", std::nullopt},
      {"unknown.name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::macos::sysctl(c.name), c.value) << c.name;
  // The log shows the query form "-n NAME".
  EXPECT_EQ(tools_.calls().at(0), "sysctl -n padded");
}

TEST_F(VmProbes, SysctlThatCannotStartGivesNoValue) {
  // This root holds no sysctl script, so the run cannot start, and that also gives nullopt.
  EXPECT_EQ(vm::macos::sysctl("kern.hv_vmm_present"), std::nullopt);
}

// Needles are checked in the order vmware, virtualbox, qemu, parallels, virtual, ignoring case,
// with at most one signal each. "Virtual CPU" gives nothing while "(virtual)" and "(VIRTUAL)" do,
// so only the parenthesised form counts. The signal order follows the needles, not the text.
TEST(VmBrand, OneSignalPerNeedleInNeedleOrder) {
  struct Case {
    const char* brand;
    Strings signals;
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", {}},
      {"QEMU Virtual CPU version 2.5+", {"cpu:brand:qemu"}},
      {"Virtual CPU", {}},
      {"(virtual) QEMU", {"cpu:brand:qemu", "cpu:brand:virtual"}},
      {"Apple M1 (Virtual)", {"cpu:brand:virtual"}},
      {"VMware VirtualBox Parallels QEMU (VIRTUAL)",
       {"cpu:brand:vmware", "cpu:brand:virtualbox", "cpu:brand:qemu", "cpu:brand:parallels",
        "cpu:brand:virtual"}},
      {"qemu qemu", {"cpu:brand:qemu"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::macos::brand_signals(c.brand), c.signals) << c.brand;
}

TEST(VmModel, OnlyAVirtualMacModelGivesItsLowerCasedSignal) {
  // The value must start with "virtualmac", ignoring case, since "A VirtualMac" gives nothing. The
  // signal is "sysctl:hw.model:" followed by the whole value lower-cased.
  EXPECT_EQ(vm::macos::model_signal("VirtualMac2,1"), "sysctl:hw.model:virtualmac2,1");
  EXPECT_EQ(vm::macos::model_signal("virtualmac"), "sysctl:hw.model:virtualmac");
  // The whole value, lower-cased by the Unicode mapping.
  EXPECT_EQ(vm::macos::model_signal("VIRTUALMAC2,1 ÉDITION Ω"),
            "sysctl:hw.model:virtualmac2,1 édition ω");
  EXPECT_EQ(vm::macos::model_signal("MacBookPro16,1"), std::nullopt);
  EXPECT_EQ(vm::macos::model_signal("A VirtualMac"), std::nullopt);
}

TEST(VmIntegrity, CsrutilTexts) {
  struct Case {
    const char* text;
    bool disabled;
  };
  // A disabled status line counts in any case. The third text counts although its status says
  // unknown and only its configuration block says disabled. Enabled text, a failure message and
  // empty text do not count.
  const Case cases[] = {
      {"System Integrity Protection status: enabled.\n", false},
      {"System Integrity Protection status: disabled.\n", true},
      {"System Integrity Protection status: unknown (Custom Configuration).\n\n"
       "Configuration:\n\tApple Internal: disabled\n",
       true},
      {"System Integrity Protection status: enabled (Custom Configuration).\n", false},
      {"SYSTEM INTEGRITY PROTECTION STATUS: DISABLED.", true},
      {"csrutil: failed to read", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vm::macos::integrity_disabled(c.text), c.disabled) << c.text;
}

// ---- run ----------------------------------------------------------------------------------

TEST_F(VmProbes, PlainMacOfTheSharedFakeRootGivesNoSignal) {
  // Back to the shared default root, whose tools the test expects to describe a plain Mac. The
  // default FakeCpu has the hypervisor bit clear.
  sys::tool_root.reset();
  vm::cpuid_reader.set(FakeCpu{});
  EXPECT_EQ(vm::run(), (vm::VmDetectionResult{false, false, {}}));
}

// run queries sysctl for three names and then csrutil status, always in this order and whatever
// the processor already showed. The call log is the same in every case.
TEST_F(VmProbes, RunCollectsEverySignalInOrder) {
  const std::map<std::string, FakeTools::Answer> virtual_mac{
      {"kern.hv_vmm_present", {"1\n"}},
      {"hw.model", {"VirtualMac2,1\n"}},
      {"machdep.cpu.brand_string", {"QEMU Virtual CPU (virtual)\n"}},
  };
  const std::map<std::string, FakeTools::Answer> plain{
      {"kern.hv_vmm_present", {"0\n"}},
      {"hw.model", {"MacBookPro16,1\n"}},
      {"machdep.cpu.brand_string", {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n"}},
  };
  const std::map<std::string, FakeTools::Answer> failing{
      {"kern.hv_vmm_present", {"1\n", 1}},
      {"hw.model", {"VirtualMac2,1\n", 1}},
      {"machdep.cpu.brand_string", {"QEMU\n", 1}},
  };
  const vm::CpuidRegisters vmware{0x40000010, 0x61774d56, 0x4d566572, 0x65726177};
  const vm::CpuidRegisters hyperv{0x40000006, 0x7263694d, 0x666f736f, 0x76482074};
  const std::string enabled = "System Integrity Protection status: enabled.\n";
  const std::string disabled = "System Integrity Protection status: disabled.\n";
  struct Case {
    const char* name;
    std::map<std::string, FakeTools::Answer> sysctl;
    FakeTools::Answer csrutil;
    std::optional<vm::CpuidRegisters> hypervisor;  // none: hypervisor bit clear
    vm::VmDetectionResult expected;
  };
  // Values from failing sysctl runs are ignored even when they would signal. A failing csrutil is
  // still judged by its output. The Hyper-V guest lists its two benign signals but is not a VM.
  const Case cases[] = {
      {"plain mac", plain, {enabled}, std::nullopt, {false, false, {}}},
      {"integrity off", plain, {disabled}, std::nullopt, {true, false, {"integrity:sip_disabled"}}},
      {"integrity off, failing csrutil",
       plain,
       {disabled, 1},
       std::nullopt,
       {true, false, {"integrity:sip_disabled"}}},
      {"hyper-v guest",
       plain,
       {enabled},
       hyperv,
       {false, false, {"cpu:hypervisor_flag", "cpuid:hypervisor:hyperv"}}},
      {"failing sysctl", failing, {enabled}, std::nullopt, {false, false, {}}},
      {"everything at once",
       virtual_mac,
       {disabled},
       vmware,
       {true,
        true,
        {"cpuid:hypervisor:vmware", "sysctl:kern.hv_vmm_present", "sysctl:hw.model:virtualmac2,1",
         "cpu:brand:qemu", "cpu:brand:virtual", "cpu:hypervisor_flag", "integrity:sip_disabled"}}},
      {"hyper-v with everything",
       virtual_mac,
       {disabled},
       hyperv,
       {true,
        true,
        {"sysctl:kern.hv_vmm_present", "sysctl:hw.model:virtualmac2,1", "cpu:brand:qemu",
         "cpu:brand:virtual", "cpu:hypervisor_flag", "cpuid:hypervisor:hyperv",
         "integrity:sip_disabled"}}},
  };
  for (const auto& c : cases) {
    // Each case gets its own tools and points lookups at them. TearDown resets the root at the
    // end.
    FakeTools tools;
    tools.sysctl(c.sysctl);
    tools.csrutil(c.csrutil);
    sys::tool_root.set(tools.path());
    FakeCpu cpu;
    if (c.hypervisor) {
      cpu.leaf1_ecx = kHypervisorBit;
      cpu.vendor = *c.hypervisor;
    }
    vm::cpuid_reader.set(cpu);
    // In the expected lists, a strong processor signature comes first, then the sysctl-based
    // signals and brand signals, then the hypervisor flag, the Hyper-V signature and the integrity
    // signal.
    EXPECT_EQ(vm::run(), c.expected) << c.name;
    EXPECT_EQ(tools.calls(), (Strings{"sysctl -n kern.hv_vmm_present", "sysctl -n hw.model",
                                      "sysctl -n machdep.cpu.brand_string", "csrutil status"}))
        << c.name;
  }
}

// An empty sysctl table makes every query unknown. The disabled text written only to standard
// error gives no signal.
TEST_F(VmProbes, CsrutilIsJudgedByItsStandardOutputOnly) {
  tools_.sysctl({});
  vm::cpuid_reader.set(FakeCpu{});
  tools_.csrutil({""}, "System Integrity Protection status: disabled.\n");
  EXPECT_EQ(vm::run().signals, Strings{});
  // Rewriting csrutil replaces its script. The same text on standard output counts even though the
  // run is killed by signal 9.
  tools_.csrutil({"System Integrity Protection status: disabled.\n", -9});
  EXPECT_EQ(vm::run().signals, Strings{"integrity:sip_disabled"});
}

TEST_F(VmProbes, MissingToolsGiveNoSignal) {
  // This root holds no scripts, so neither sysctl nor csrutil can run. The default FakeCpu adds no
  // flag either.
  vm::cpuid_reader.set(FakeCpu{});
  EXPECT_EQ(vm::run(), (vm::VmDetectionResult{false, false, {}}));
}

}  // namespace
