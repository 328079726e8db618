#pragma once

#include <atomic>

namespace lockdown::process_scanner {

// Makes the scan loop forget its previous findings and report afresh at its next pass.
inline std::atomic<bool> RESCAN_REQUESTED{false};

}  // namespace lockdown::process_scanner
