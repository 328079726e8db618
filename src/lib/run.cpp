/*
 * Drives the process from start to exit. run() initializes TLS and the protection measures,
 * installs the signal handlers and crash hooks, then assembles the shell application, builds the
 * application context on a large-stack thread through run_inner(), and runs the event loop.
 * assemble() registers the opener gate, the two compatibility schemes, setup_app and the command
 * handler. setup_app opens window "main", adding page scripts only on a supported system, and
 * starts three detached background tasks. The process ends through exit_now, which flushes the
 * standard streams and calls _exit.
 */
#include "lib/run.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "commands/exam.h"
#include "downloads/downloads.h"
#include "lib/page_scripts/page_scripts.h"
#include "lockdown/anti_capture/macos.h"
#include "lockdown/compat/compat.h"
#include "lockdown/crash_guard/crash_guard.h"
#include "lockdown/displays/displays.h"
#include "lockdown/media/macos.h"
#include "lockdown/process_scanner/scan_loop.h"
#include "lockdown/protection/protection.h"
#include "lockdown/signals/signals.h"
#include "lockdown/updater/updater.h"
#include "net/https.h"
#include "net/url.h"
#include "runtime/runtime.h"
#include "state/mode/mode.h"
#include "sys/text.h"

namespace lib {
namespace {

// Stack size of the context thread: 8 * 1024 * 1024 bytes, the 8 MiB named in run_inner's panic
// text.
inline constexpr size_t kContextStack = 8 * 1024 * 1024;

// _exit skips the stdio flush, static destructors and atexit handlers, so pending stdout and
// stderr output is flushed by hand first.
[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Thread body for run_inner. `out` points at the caller's result, which stays valid because
// run_inner joins before reading it. A build error is raised as a panic, and any exception is
// absorbed into the error side, so nothing escapes the thread.
void* context_thread(void* out) {
  runtime::set_thread_name("app-context");
  auto* result = static_cast<std::expected<config::AppContext, std::string>*>(out);
  try {
    auto ctx = config::build_app_context();
    if (!ctx) runtime::panic("application context: " + ctx.error());
    *result = std::move(ctx);
  } catch (...) {
    *result = std::unexpected(runtime::absorb_panic(std::current_exception()));
  }
  return nullptr;
}

}  // namespace

config::AppContext run_inner() {
  // Starts as an error, so a thread that stores nothing still reads as a failure.
  std::expected<config::AppContext, std::string> result = std::unexpected(std::string("not run"));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &result);
  pthread_attr_destroy(&attr);
  // A thread that cannot be created panics; in run() that panic reaches the catch and exits with
  // 101.
  if (rc != 0) runtime::panic("unable to create thread with 8MiB stack: " + runtime::os_error(rc));
  pthread_join(thread, nullptr);
  // A failed build logs one fixed line, not the error text, and ends the process with status 101,
  // the same status as a panic caught in run().
  if (!result) {
    base::log_line("la construction du contexte de l'application a paniqué");
    exit_now(101);
  }
  return std::move(*result);
}

shell::Status external_opening_allowed(std::string_view url) {
  // Only exam mode refuses; an empty status lets the address pass. The URL is logged escaped, so
  // its text cannot break the log line.
  if (state::mode::current() != state::mode::Mode::Exam) return {};
  base::log_line("[opener] " + std::string(OPENER_REFUSED_IN_EXAM) + ": " + sys::log_escaped(url));
  return std::unexpected(std::string(OPENER_REFUSED_IN_EXAM));
}

shell::Builder assemble(std::shared_ptr<shell::Backend> backend) {
  shell::Builder builder(std::move(backend));
  builder.external_opener(external_opening_allowed);
  builder.scheme(std::string(lockdown::compat::COMPAT_SCHEME), lockdown::compat::serve_compat_page);
  builder.scheme(std::string(lockdown::compat::UPDATE_SCHEME), lockdown::compat::serve_update_page);
  builder.setup(setup_app);
  builder.commands(commands::invoke_handler);
  return builder;
}

shell::Status setup_app(shell::AppHandle& app) {
  // Waits for /usr/bin/sw_vers. An unsupported system gets the built-in page and no page scripts.
  const bool supported = lockdown::compat::is_supported();
  std::string start(supported ? settings::EXAM_PLATFORM_ORIGIN : lockdown::compat::COMPAT_PAGE_URL);
  auto url = net::parse_url(start);
  // A start address that fails to parse aborts set-up before any window exists.
  if (!url) return std::unexpected("URL invalide: " + url.error());

  shell::WindowConfig window;
  window.label = std::string(settings::MAIN_WINDOW);
  window.url = url->text;
  window.title = std::string(MAIN_WINDOW_TITLE);
  window.width = MAIN_WINDOW_WIDTH;
  window.height = MAIN_WINDOW_HEIGHT;
  window.fullscreen = false;
  window.user_agent = std::string(settings::USER_AGENT);
  window.on_download = downloads::handle;
  if (supported) window.init_scripts = page_scripts::main_frame_scripts();

  auto created = app.create_window(std::move(window));
  if (!created) return std::unexpected("Échec création fenêtre principale: " + created.error());
  shell::Window main_window = *created;

  (void)lockdown::anti_capture::macos::set_sharing(main_window, true);
  if (auto media = lockdown::media::macos::enable(main_window); !media)
    base::log_line("[media] enable() a échoué: " + media.error());
  main_window.on_window_event(handle_window_event);

  // The background tasks, in this order: the display watch, the update check, the process scan.
  // Nothing waits for them or cancels them.
  (void)runtime::spawn_detached([app] { lockdown::displays::watch_displays(app); });
  (void)runtime::spawn_detached([app] { lockdown::updater::check_latest_version_and_mark(app); });
  (void)runtime::spawn_detached([app] { lockdown::process_scanner::watch_blacklist(app); });
  return {};
}

void run(const BackendFactory& make_backend) {
  // Before anything else touches OpenSSL (the digest below) and before any other thread exists.
  net::https::global_init();
  runtime::set_thread_name("main");
  lockdown::protection::clear_injection_variables();
  lockdown::protection::prepare_binary_digest();

  // SIGTERM and SIGHUP share one handler, installed before crash recovery and the panic hook.
  std::signal(SIGTERM, lockdown::signals::termination_handler);
  std::signal(SIGHUP, lockdown::signals::termination_handler);
  lockdown::protection::refuse_debugger();
  // Boot recovery runs before any application exists. Later panics go through the hook with a
  // different release routine.
  lockdown::crash_guard::recover_at_boot(commands::release_after_crash);
  lockdown::crash_guard::install_panic_hook(commands::release_after_panic);

  try {
    // The builder is assembled first; the context then supplies info, permissions and the optional
    // icon.
    shell::Builder builder = assemble(make_backend());
    config::AppContext context = run_inner();
    builder.info(context.info).permissions(context.permissions);
    // An empty RGBA buffer means no icon is set, so the builder keeps its default.
    if (!context.icon_rgba.empty())
      builder.default_window_icon(context.icon_rgba, context.icon_width, context.icon_height);
    auto app = builder.build();
    // A build failure becomes a panic, which the catch below turns into status 101.
    if (!app) runtime::panic("error while running vx-lockdown: \"" + app.error() + "\"");
    int code = app->run(handle_run_event);
    // The event loop's code becomes the process status. Because exit_now never returns, the
    // builder and app locals are never destroyed.
    exit_now(code);
  } catch (...) {
    (void)runtime::absorb_panic(std::current_exception());
    exit_now(101);
  }
}

}  // namespace lib
