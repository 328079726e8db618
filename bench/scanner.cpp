// The scanner's own work per pass: parsing a 1,000-line ps listing of realistic macOS paths,
// candidate names and matching against both tables (no tool run); and the processor time of one
// real pass beside the bare ps it runs. The real pass only lists: nothing here can end a process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <string>

#include "lockdown/process_scanner/macos.h"
#include "lockdown/process_scanner/process_scanner.h"
#include "sys/process.h"

namespace {

namespace ps = lockdown::process_scanner;

constexpr size_t kLines = 1000;
// Every pid of the listing below is in it.
constexpr ps::macos::PidRange kPids{ps::macos::PID_LIMIT_CEILING, 1};

// Processes of a working Mac, none of them forbidden.
constexpr std::array<const char*, 32> kPaths = {
    "/sbin/launchd",
    "/usr/libexec/logd",
    "/usr/libexec/UserEventAgent",
    "/usr/sbin/syslogd",
    "/usr/libexec/kextd",
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow",
    "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
    "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock",
    "/System/Library/CoreServices/SystemUIServer.app/Contents/MacOS/SystemUIServer",
    "/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter",
    "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/"
    "Metadata.framework/Versions/A/Support/mds_stores",
    "/System/Library/PrivateFrameworks/SkyLight.framework/Resources/WindowServer",
    "/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
    "com.apple.WebKit.WebContent.xpc/Contents/MacOS/com.apple.WebKit.WebContent",
    "/Applications/Safari.app/Contents/MacOS/Safari",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Framework.framework/"
    "Versions/120.0.6099.129/Helpers/Google Chrome Helper (Renderer).app/Contents/MacOS/"
    "Google Chrome Helper (Renderer)",
    "/Applications/Firefox.app/Contents/MacOS/plugin-container.app/Contents/MacOS/"
    "plugin-container",
    "/Applications/Microsoft Word.app/Contents/MacOS/Microsoft Word",
    "/Applications/Microsoft Excel.app/Contents/MacOS/Microsoft Excel",
    "/Applications/Spotify.app/Contents/Frameworks/Spotify Helper (Renderer).app/Contents/MacOS/"
    "Spotify Helper (Renderer)",
    "/Applications/1Password.app/Contents/MacOS/1Password",
    "/Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild",
    "/Library/Apple/System/Library/CoreServices/XProtect.app/Contents/MacOS/XProtect",
    "/Library/PrivilegedHelperTools/com.docker.vmnetd",
    "/usr/local/bin/node",
    "/opt/homebrew/bin/python3.12",
    "/bin/zsh",
    "-zsh",
    "login",
    "/usr/libexec/trustd",
    "/System/Library/PrivateFrameworks/CloudKitDaemon.framework/Support/cloudd",
    "/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",
};

std::string listing() {
  std::string text;
  for (size_t i = 0; i < kLines; ++i) {
    std::string pid = std::to_string(100 + i * 7);
    text += std::string(pid.size() < 5 ? 5 - pid.size() : 0, ' ') + pid + " " +
            kPaths[i % kPaths.size()] + "\n";
  }
  return text;
}

// One pass's own work: parse, candidate names, both tables.
void BM_PassOwnWork(benchmark::State& state) {
  const std::string text = listing();
  if (ps::find_by_name(ps::macos::parse_ps(text, kPids)).forbidden)
    state.SkipWithError("forbidden");
  for (auto _ : state) {
    auto processes = ps::macos::parse_ps(text, kPids);
    auto found = ps::find_by_name(processes);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_PassOwnWork)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
  const std::string text = listing();
  for (auto _ : state) benchmark::DoNotOptimize(ps::macos::parse_ps(text, kPids));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

void BM_NamesAndMatching(benchmark::State& state) {
  const auto processes = ps::macos::parse_ps(listing(), kPids);
  for (auto _ : state) benchmark::DoNotOptimize(ps::find_by_name(processes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_NamesAndMatching)->Unit(benchmark::kMicrosecond);

// ---- A real pass on this machine: the real /bin/ps, listing only ------------------------------

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time per run: the client's own (runner, parse, matching) and its children's (ps).
template <class Run>
void cpu_split(benchmark::State& state, Run run) {
  sys::tool_root.set("");  // the system's own ps
  double self = 0, children = 0;
  for (auto _ : state) {
    double self_before = cpu_seconds(RUSAGE_SELF);
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    run();
    self += cpu_seconds(RUSAGE_SELF) - self_before;
    children += cpu_seconds(RUSAGE_CHILDREN) - children_before;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["client_cpu_us"] = self / n * 1e6;
  state.counters["ps_cpu_us"] = children / n * 1e6;
  state.counters["client_share_pct"] = children > 0 ? self / children * 100 : 0;
}

void BM_RealPass(benchmark::State& state) {
  cpu_split(state, [] {
    auto report = ps::scan_once();
    benchmark::DoNotOptimize(report);
  });
}
BENCHMARK(BM_RealPass)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BarePs(benchmark::State& state) {
  cpu_split(state, [] {
    auto run = sys::run_tool("/bin/ps", {"-A", "-o", "pid=,comm="});
    benchmark::DoNotOptimize(run);
  });
}
BENCHMARK(BM_BarePs)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
