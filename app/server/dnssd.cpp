// DNS-SD: device discovery without an mDNS daemon (the printers'
// advertisements are pappl13/printer-advertising.cpp's).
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

#include <atomic>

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

// The guard's answer (-1: not asked), for the server's advertisements.
std::atomic<int> g_first_answer{-1};

void CloseNothing(pappl_device_t *) {}

ssize_t ReadNothing(pappl_device_t *, void *, size_t) { return -1; }

ssize_t WriteNothing(pappl_device_t *, const void *, size_t) { return -1; }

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

bool MdnsDaemonAnsweredFirst() {
  const int first = g_first_answer.load();
  return first < 0 ? MdnsDaemonAnswers() : first == 1;
}

void GuardDeviceDiscovery() {
  const bool answers = MdnsDaemonAnswers();
  g_first_answer = answers ? 1 : 0;
  if (!answers) {
    papplDeviceAddScheme("dnssd", PAPPL_DEVTYPE_DNS_SD, ListWithoutDaemon, OpenWithoutDaemon,
                         CloseNothing, ReadNothing, WriteNothing, nullptr, nullptr);
  }
}

}  // namespace druvapp
