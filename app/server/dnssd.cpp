// DNS-SD: device discovery without an mDNS daemon, and the printers'
// advertisements.
//
// PAPPL 1.3 lists network printers through avahi's client even when no
// daemon answers: the browser it creates on a missing client fails avahi's
// assertion and ends the process (`devices`, the Add Printer page, a
// Find-Devices request).  Without a daemon the app puts a "dnssd" scheme of
// its own in place first, which reports why nothing is found; PAPPL keeps a
// scheme that is already there, so its own network schemes, added next
// (AddDeviceSchemes), go beside it.
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include "server/dnssd.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "jobs/documents.h"

namespace druvapp {
namespace {

constexpr const char *kNoDaemon =
    "Network discovery (DNS-SD) left out: no mDNS daemon answers (install and start "
    "avahi-daemon). Printers can still be added by their socket:// address.";

bool ListWithoutDaemon(pappl_device_cb_t, void *, pappl_deverror_cb_t err_cb, void *err_data) {
  if (err_cb) {
    err_cb(kNoDaemon, err_data);
  }
  return false;
}

bool OpenWithoutDaemon(pappl_device_t *device, const char *, const char *) {
  papplDeviceError(device, "%s", kNoDaemon);
  return false;
}

void CloseNothing(pappl_device_t *) {}

ssize_t ReadNothing(pappl_device_t *, void *, size_t) { return -1; }

ssize_t WriteNothing(pappl_device_t *, const void *, size_t) { return -1; }

// ---- Advertising ----------------------------------------------------------
//
// PAPPL 1.3.1 registers a printer's DNS-SD services only when the server
// starts and when its own web page adds the printer: one made by
// Create-Printer (the command line's "add", any IPP client) is not
// advertised until a restart, and a new make and model or list of formats
// is not announced.  The fix: a timer of the app's own compares, after
// every printer event, each printer's record with the one last announced
// and registers a printer again through papplPrinterSetDNSSDName, PAPPL's
// own way to (re)register, when they differ.  Delete and shutdown withdraw
// the services as PAPPL does.  The test:
// Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete (tests/app/dnssd_test.cpp).
// Upstream's registration changes of PAPPL 1.4.0 are the place to check
// when PAPPL is upgraded.

std::atomic<bool> g_changed{false};
// Printer id -> the record last announced; the timer's alone.
std::map<int, std::string> g_announced;

std::string Text(const char *value) { return value ? value : ""; }

// What PAPPL puts into a printer's services: its name, and its TXT keys'
// sources.  (The host name and port are PAPPL's to watch.)
std::string RecordOf(pappl_printer_t *printer) {
  char text[1024];
  std::string record = Text(papplPrinterGetDNSSDName(printer, text, sizeof text)) + "\n";
  record += Text(papplPrinterGetLocation(printer, text, sizeof text)) + "\n";
  record += Text(papplPrinterGetGeoLocation(printer, text, sizeof text)) + "\n";
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  record += std::string(data.make_and_model) + "\n";
  ipp_t *attrs = papplPrinterGetDriverAttributes(printer);
  for (const char *name :
       {"document-format-supported", "printer-kind", "urf-supported", "color-supported"}) {
    ippAttributeString(ippFindAttribute(attrs, name, IPP_TAG_ZERO), text, sizeof text);
    record += std::string(text) + "\n";
  }
  ippDelete(attrs);
  return record;
}

void CollectPrinter(pappl_printer_t *printer, void *data) {
  static_cast<std::vector<pappl_printer_t *> *>(data)->push_back(printer);
}

// Runs in PAPPL's main loop with the system's lock held for reading, so no
// printer can be deleted under it.  A printer whose lock is held now is
// left for the next round: PAPPL 1.3.1 may hold a printer's lock while it
// waits for the system's.
bool Announce(pappl_system_t *system, void *) {
  if (!g_changed.exchange(false)) {
    return true;
  }
  std::vector<pappl_printer_t *> printers;
  papplSystemIteratePrinters(system, CollectPrinter, &printers);
  std::map<int, std::string> announced;
  for (pappl_printer_t *printer : printers) {
    const int id = papplPrinterGetID(printer);
    const std::string record = RecordOf(printer);
    const auto last = g_announced.find(id);
    if (last != g_announced.end() && last->second == record) {
      announced[id] = record;
      continue;
    }
    // The printer's lock is its record's first member.
    auto *lock = static_cast<pthread_rwlock_t *>(static_cast<void *>(printer));
    if (pthread_rwlock_trywrlock(lock) != 0) {
      g_changed = true;
      if (last != g_announced.end()) {
        announced[id] = last->second;
      }
      continue;
    }
    pthread_rwlock_unlock(lock);
    char name[256];
    if (papplPrinterGetDNSSDName(printer, name, sizeof name)) {
      papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Advertising \"%s\" via DNS-SD.", name);
      papplPrinterSetDNSSDName(printer, name);
    }
    // Read again: a name collision may have renamed it.
    announced[id] = RecordOf(printer);
  }
  // Deleted printers drop out; a later printer may get their id.
  g_announced.swap(announced);
  return true;
}

void Remember(pappl_printer_t *printer, void *) {
  g_announced[papplPrinterGetID(printer)] = RecordOf(printer);
}

}  // namespace

// The same question PAPPL's own start asks: can avahi's client be made?  A
// client made while no daemon owns its name on the bus only waits for one.
bool MdnsDaemonAnswers() {
  AvahiSimplePoll *poll = avahi_simple_poll_new();
  if (!poll) {
    return false;
  }
  int error = 0;
  AvahiClient *client =
      avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, nullptr, nullptr, &error);
  const bool answers = client && avahi_client_get_state(client) != AVAHI_CLIENT_CONNECTING;
  if (client) {
    avahi_client_free(client);
  }
  avahi_simple_poll_free(poll);
  return answers;
}

void AdvertisePrinters(pappl_system_t *system) {
  if (!MdnsDaemonAnswers()) {
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "DNS-SD: no mDNS daemon answers, so no printer is advertised (install and start "
             "avahi-daemon, then restart the server).");
    return;
  }
  // PAPPL's start registers the printers of the saved state.
  papplSystemIteratePrinters(system, Remember, nullptr);
  papplSystemAddTimerCallback(system, 0, 1, Announce, nullptr);
}

void NoteRecordChange(pappl_event_t event) {
  if (event & (PAPPL_EVENT_PRINTER_CREATED | PAPPL_EVENT_PRINTER_CONFIG_CHANGED |
               PAPPL_EVENT_PRINTER_DELETED)) {
    g_changed = true;
  }
}

void GuardDeviceDiscovery() {
  if (!MdnsDaemonAnswers()) {
    papplDeviceAddScheme("dnssd", PAPPL_DEVTYPE_DNS_SD, ListWithoutDaemon, OpenWithoutDaemon,
                         CloseNothing, ReadNothing, WriteNothing, nullptr, nullptr);
  }
}

}  // namespace druvapp
