/*
 * One atomic flag holds the request. request_rescan sets it, and take_rescan_request clears it and
 * returns what it held, so requests made between two takes count once.
 */
#include "lockdown/process_scanner/flags.h"

#include <atomic>

namespace lockdown::process_scanner {
namespace {

std::atomic<bool> RESCAN_REQUESTED{false};

}  // namespace

void request_rescan() { RESCAN_REQUESTED.store(true); }
bool take_rescan_request() { return RESCAN_REQUESTED.exchange(false); }

#if VX_TEST_SEAMS
bool testing::rescan_requested() { return RESCAN_REQUESTED.load(); }
void testing::clear_rescan_request() { RESCAN_REQUESTED.store(false); }
#endif

}  // namespace lockdown::process_scanner
