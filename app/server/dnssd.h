// DNS-SD: whether an mDNS daemon answers, and the printers' advertisements.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Whether avahi's daemon answers on the system bus now.
bool MdnsDaemonAnswers();
// The answer GuardDeviceDiscovery got, or asked now when it did not run: a
// server asks the daemon once.
bool MdnsDaemonAnsweredFirst();

// In pappl13/printer-advertising.cpp.  Keeps every printer's DNS-SD
// record as PAPPL registers it at start: a printer added while the server
// runs (command line, IPP, web) is advertised within a second, and one
// whose name, location, make and model or formats change is registered
// again.  Without an mDNS daemon it says so once in the log and advertises
// nothing.  Call after the state is loaded, before the system runs.
void AdvertisePrinters(pappl_system_t *system);

// From the event callback: the printer's record may have changed.
void NoteRecordChange(pappl_event_t event);

// AdvertisePrinters' timer: one round after a change.  Runs in PAPPL's main
// loop with the system's lock held for reading, so no printer can be
// deleted under it; it never waits for a printer's lock (a thread holding
// one may wait for the system's).
bool AnnounceChanges(pappl_system_t *system, void *data = nullptr);

}  // namespace druvapp
