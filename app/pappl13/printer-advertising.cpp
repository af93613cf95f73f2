// The printers' DNS-SD advertisements while the server runs.
//
// The fault: PAPPL 1.3.1 registers a printer's DNS-SD services only when
// the server starts and when its own web page adds the printer: one made
// by Create-Printer (the command line's "add", any IPP client) is not
// advertised until a restart, and a new make and model or list of formats
// is not announced.
// The fix: a timer of the app's own compares, after every printer event,
// each printer's record with the one last announced and registers the
// printer again, through PAPPL's own registration, when they differ.
// Delete and shutdown withdraw the services as PAPPL does.  The timer runs
// with the system's lock held, so it only ever tries a printer's lock
// (state-file.cpp's PrinterLockOf): PAPPL 1.3.1 may hold a printer's lock
// while it waits for the system's.
// The tests: Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete
// (tests/app/dnssd_test.cpp), and
// LockOrder.TheAdvertisingTimerLetsAThreadHoldingAPrinterTakeTheSystem,
// which holds the locks as PAPPL does, each wait bounded.
// Upstream: registration changes of PAPPL 1.4.0 are the place to check when
// PAPPL is upgraded.
#include <pthread.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "pappl13/state-file.h"
#include "server/dnssd.h"

// Exported by PAPPL 1.3.1's library, not declared in its headers: (re)
// registers a printer's services, its caller holding the printer's lock
// for writing.
extern "C" bool _papplPrinterRegisterDNSSDNoLock(pappl_printer_t *printer);

namespace druvapp {
namespace {

std::atomic<bool> g_changed{false};
// Printer id -> the record last announced; the timer's alone.
std::map<int, std::string> g_announced;

std::string Text(const char *value) { return value ? value : ""; }

// What PAPPL puts into a printer's services: its name, and its TXT keys'
// sources.  (The host name and port are PAPPL's to watch.)  The getters
// take the printer's lock for reading.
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

// The record, read with the printer's lock held for reading from before
// the first getter to after the last, so that no writer can take it in
// between and make a getter wait; the getters' own read locks nest (PAPPL
// makes its locks with glibc's defaults, which let readers in while a
// writer waits).  False when a writer holds it now.
bool TryRecordOf(pappl_printer_t *printer, std::string *record) {
  pthread_rwlock_t *lock = PrinterLockOf(printer);
  if (pthread_rwlock_tryrdlock(lock) != 0) {
    return false;
  }
  *record = RecordOf(printer);
  pthread_rwlock_unlock(lock);
  return true;
}

void CollectPrinter(pappl_printer_t *printer, void *data) {
  static_cast<std::vector<pappl_printer_t *> *>(data)->push_back(printer);
}

}  // namespace

// A printer whose lock is held now is left for the next round.
bool AnnounceChanges(pappl_system_t *system, void *) {
  if (!g_changed.exchange(false)) {
    return true;
  }
  std::vector<pappl_printer_t *> printers;
  papplSystemIteratePrinters(system, CollectPrinter, &printers);
  std::map<int, std::string> announced;
  for (pappl_printer_t *printer : printers) {
    const int id = papplPrinterGetID(printer);
    const auto last = g_announced.find(id);
    const auto later = [&] {
      g_changed = true;
      if (last != g_announced.end()) {
        announced[id] = last->second;
      }
    };
    std::string record;
    if (!TryRecordOf(printer, &record)) {
      later();
      continue;
    }
    if (last != g_announced.end() && last->second == record) {
      announced[id] = record;
      continue;
    }
    // Registered with the write lock held from the try on, as PAPPL's
    // registration expects: no other thread can take it in between.
    pthread_rwlock_t *lock = PrinterLockOf(printer);
    if (pthread_rwlock_trywrlock(lock) != 0) {
      later();
      continue;
    }
    const bool registered = _papplPrinterRegisterDNSSDNoLock(printer);
    pthread_rwlock_unlock(lock);
    if (registered) {
      papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Advertising \"%s\" via DNS-SD.",
                      record.substr(0, record.find('\n')).c_str());
    }
    // Read again: a name collision may have renamed it.  Unread, it is
    // registered again next round.
    if (TryRecordOf(printer, &record)) {
      announced[id] = record;
    } else {
      g_changed = true;
    }
  }
  // Deleted printers drop out; a later printer may get their id.
  g_announced.swap(announced);
  return true;
}

namespace {

void Remember(pappl_printer_t *printer, void *) {
  g_announced[papplPrinterGetID(printer)] = RecordOf(printer);
}

}  // namespace

void AdvertisePrinters(pappl_system_t *system) {
  if (!MdnsDaemonAnsweredFirst()) {
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "DNS-SD: no mDNS daemon answers, so no printer is advertised (install and start "
             "avahi-daemon, then restart the server).");
    return;
  }
  // PAPPL's start registers the printers of the saved state.
  papplSystemIteratePrinters(system, Remember, nullptr);
  papplSystemAddTimerCallback(system, 0, 1, AnnounceChanges, nullptr);
}

void NoteRecordChange(pappl_event_t event) {
  if (event & (PAPPL_EVENT_PRINTER_CREATED | PAPPL_EVENT_PRINTER_CONFIG_CHANGED |
               PAPPL_EVENT_PRINTER_DELETED)) {
    g_changed = true;
  }
}

}  // namespace druvapp
