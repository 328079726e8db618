// The rescan request of the scan loop, set at each exam entry.
#pragma once

namespace lockdown::process_scanner {

// Makes the scan loop forget its previous findings and report afresh at its next pass.
void request_rescan();
// The scan loop, at each pass: true once for the requests since its last take.
bool take_rescan_request();

#if VX_TEST_SEAMS
namespace testing {
bool rescan_requested();  // a request not taken yet
void clear_rescan_request();
}  // namespace testing
#endif

}  // namespace lockdown::process_scanner
