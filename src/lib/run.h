// Start-up and the set-up hook of window "main".
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "config/context.h"
#include "shell/backend.h"

namespace lib {

inline constexpr std::string_view MAIN_WINDOW_TITLE = "Corvane Examen";
inline constexpr double MAIN_WINDOW_WIDTH = 960;
inline constexpr double MAIN_WINDOW_HEIGHT = 640;

using BackendFactory = std::function<std::shared_ptr<shell::Backend>()>;

// The process's whole life: protection measures, signal handlers, crash recovery, the
// application on the shell, its event loop. Never returns.
[[noreturn]] void run(const BackendFactory& make_backend);

// Builds the application context on a thread with an 8 MiB stack and waits for it.
config::AppContext run_inner();

// The opener's refusal in exam mode, as the page's call gets it.
inline constexpr std::string_view OPENER_REFUSED_IN_EXAM = "external opening refused in exam mode";

// The external-URL opener's gate (shell::OpenerGate): in exam mode nothing is handed to the
// system, whose browser or mail client would open over the locked window, and each refused
// address gets one log line; in setup and after the exam every address passes.
shell::Status external_opening_allowed(std::string_view url);

// Assembles the application (opener, schemes, set-up hook, command handler) on a backend.
shell::Builder assemble(std::shared_ptr<shell::Backend> backend);

// The set-up hook: opens window "main" and starts what runs for the life of the process.
shell::Status setup_app(shell::AppHandle& app);

}  // namespace lib
