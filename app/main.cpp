// druv-printer-app: a printer application for DRUV label printers.
#include <pappl/pappl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "commands.h"
#include "device.h"
#include "driver.h"
#include "folders.h"
#include "jobrun.h"
#include "preview.h"
#include "store.h"

#ifndef DRUV_APP_VERSION
#define DRUV_APP_VERSION "0.1.0"
#endif
#ifndef DRUV_APP_DATADIR
#define DRUV_APP_DATADIR "/usr/share/druv-printer-app"
#endif

namespace druvapp {
namespace {

constexpr const char *kFooter =
    "DRUV label printers &middot; <a href=\"/\">druv-printer-app</a> " DRUV_APP_VERSION;

std::string g_state_file;

// ---- Defaults PAPPL's state file does not keep ---------------------------

// PAPPL saves neither the default speed nor a darkness of 0: they are kept
// in the printer's own store and put back when the printer is loaded.
void RestoreDefaults(pappl_printer_t *printer) {
  const StoredValues values = LoadPrinterValues(papplPrinterGetID(printer));
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  bool changed = false;
  if (auto found = values.find("speed-default"); found != values.end()) {
    data.speed_default = std::atoi(found->second.c_str());
    changed = true;
  }
  if (auto found = values.find("darkness-configured"); found != values.end()) {
    data.darkness_configured = std::atoi(found->second.c_str());
    changed = true;
  }
  if (changed) {
    papplPrinterSetDriverDefaults(printer, &data, 0, nullptr);
  }
}

void StoreDefaults(pappl_printer_t *printer, void *) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  // PAPPL's defaults page offers the levels' own percentages and selects
  // one only on an exact match; any other value would come back from that
  // page as 0.  A value between levels is put on its level's percentage.
  const int level_percent = DarknessPercent(DarknessLevel(data.darkness_configured));
  if (level_percent != data.darkness_configured) {
    data.darkness_configured = level_percent;
    papplPrinterSetDriverDefaults(printer, &data, 0, nullptr);
  }
  const int id = papplPrinterGetID(printer);
  StorePrinterValue(id, "speed-default", std::to_string(data.speed_default));
  StorePrinterValue(id, "darkness-configured", std::to_string(data.darkness_configured));
}

bool SaveState(pappl_system_t *system, void *) {
  papplSystemIteratePrinters(system, StoreDefaults, nullptr);
  return papplSystemSaveState(system, g_state_file.c_str());
}

void PrinterCreated(pappl_printer_t *printer, void *) {
  RememberPrinter(papplPrinterGetID(printer));
  RestoreDefaults(printer);
  AddCommandsPage(printer);
  AddPreviewPages(printer);
}

// A deleted printer's own values go with it; a later printer may get its id.
void OnEvent(pappl_system_t *, pappl_printer_t *printer, pappl_job_t *job, pappl_event_t event,
             void *) {
  PreviewEvent(printer, job, event);
  if (printer && (event & PAPPL_EVENT_PRINTER_DELETED)) {
    ForgetPrinter(papplPrinterGetID(printer));
  }
}

// The sample label, found beside the program first (share/ next to its
// bin/), so that a package or a prefix other than the configured one finds
// its own copy; then where the build was configured to put it.
const char *TestPage(pappl_printer_t *, char *buffer, size_t size) {
  char program[1024];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) {
    std::string path(program, static_cast<std::size_t>(length));
    path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    path += "/../share/druv-printer-app/shipping-label.png";
    papplCopyString(buffer, path.c_str(), size);
    if (access(buffer, R_OK) == 0) {
      return buffer;
    }
  }
  papplCopyString(buffer, DRUV_APP_DATADIR "/shipping-label.png", size);
  return access(buffer, R_OK) == 0 ? buffer : nullptr;
}

// ---- The system ------------------------------------------------------------

std::string DefaultStateDirectory() {
  if (getuid() == 0) {
    return "/var/lib/druv-printer-app";
  }
  if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    return std::string(config) + "/druv-printer-app";
  }
  const char *home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.config/druv-printer-app";
}

pappl_loglevel_t LogLevel(const char *value) {
  if (!value) return PAPPL_LOGLEVEL_WARN;
  if (!std::strcmp(value, "debug")) return PAPPL_LOGLEVEL_DEBUG;
  if (!std::strcmp(value, "info")) return PAPPL_LOGLEVEL_INFO;
  if (!std::strcmp(value, "error")) return PAPPL_LOGLEVEL_ERROR;
  if (!std::strcmp(value, "fatal")) return PAPPL_LOGLEVEL_FATAL;
  return PAPPL_LOGLEVEL_WARN;
}

// Names for the web pages: the vendor settings and their values.
constexpr const char *kStrings = R"strings("druv-media-method" = "Print Method";
"druv-media-method.printer-default" = "Printer Default";
"druv-media-method.direct-thermal" = "Direct Thermal";
"druv-media-method.thermal-transfer" = "Thermal Transfer (ribbon)";
"druv-mark-height" = "Gap or Mark Height (1/100 mm)";
"druv-mark-offset" = "Gap or Mark Offset (1/100 mm)";
"druv-cut-occurrence" = "Cut After";
"druv-cut-occurrence.every-label" = "Every Label";
"druv-cut-occurrence.every-copies" = "Every Set of Copies";
"druv-cut-occurrence.end-of-job" = "End of Job";
"druv-cut-occurrence.every-interval" = "Every Interval";
"druv-cut-interval" = "Cut Interval (labels)";
"druv-partial-cut" = "Partial Cut";
"druv-mirror-image" = "Mirror Image";
"druv-negative-image" = "Negative Image";
"druv-units" = "Units in Printer Commands";
"druv-units.auto" = "Automatic";
"druv-units.millimeters" = "Millimetres";
"druv-units.inches" = "Inches";
"druv-vertical-adjust" = "Vertical Adjustment (1/100 mm)";
"label-mode-configured.rewind" = "Stop at Print Line";
)strings";

bool IsLoopback(const std::string &host) {
  // An empty name is no loopback name: it gets the login like any other.
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]" ||
         (!host.empty() && host.front() == '/');
}

pappl_system_t *CreateSystem(int num_options, cups_option_t *options, void *) {
  auto option = [&](const char *name) { return cupsGetOption(name, num_options, options); };
  const char *state_dir = option("state-directory");
  const std::string state = state_dir ? state_dir : DefaultStateDirectory();
  const char *spool_dir = option("spool-directory");
  const std::string spool = spool_dir ? spool_dir : state + "/spool";
  // A first start makes its folders: a new user has no ~/.config yet.
  std::string error;
  if (!MakeFolders(state, &error) || !MakeFolders(spool, &error)) {
    std::fprintf(stderr, "druv-printer-app: Unable to make a folder: %s\n", error.c_str());
    return nullptr;
  }
  const char *port_text = option("server-port");
  const int port = port_text ? std::atoi(port_text) : 0;
  // Loopback only unless told otherwise; beyond it, the settings pages and
  // changes need a login (PAM's "login" service unless another is named).
  const char *listen = option("listen-hostname");
  const bool remote = listen && !IsLoopback(listen);
  const char *auth = option("auth-service");
  if (remote && !auth) {
    auth = "login";
  }
  int soptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                 PAPPL_SOPTIONS_WEB_SECURITY | PAPPL_SOPTIONS_WEB_LOG;
  if (remote) {
    soptions |= PAPPL_SOPTIONS_WEB_REMOTE;
  }
  pappl_system_t *system = papplSystemCreate(
      static_cast<pappl_soptions_t>(soptions), "druv-printer-app", port, "_print,_universal",
      spool.c_str(), option("log-file"), LogLevel(option("log-level")), auth, false);
  if (!system) {
    return nullptr;
  }
  papplSystemAddListeners(system, listen ? listen : "localhost");
  papplSystemAddStringsData(system, "/druv-printer-app/en.strings", "en", kStrings);
  if (const char *group = option("admin-group")) {
    papplSystemSetAdminGroup(system, group);
  }
  papplSystemSetFooterHTML(system, kFooter);
  SetStoreDirectory(state);
  SetSpoolDirectory(spool);
  StartPreviews(system, spool);
  int count = 0;
  pappl_pr_driver_t *drivers = DriverList(&count);
  papplSystemSetPrinterDrivers(system, count, drivers, nullptr, PrinterCreated, DriverCallback,
                               nullptr);
  AddDocumentFilters(system);
  AddStreamedRasterFilter(system, "application/vnd.druv");
  papplSystemSetEventCallback(system, OnEvent, nullptr);
  g_state_file = state + "/druv-printer-app.state";
  papplSystemLoadState(system, g_state_file.c_str());
  papplSystemSetSaveCallback(system, SaveState, nullptr);
  return system;
}

}  // namespace

const char *TestPageFile(pappl_printer_t *printer, char *buffer, size_t size) {
  return TestPage(printer, buffer, size);
}

}  // namespace druvapp

int main(int argc, char *argv[]) {
  druvapp::AddDeviceSchemes();
  int count = 0;
  pappl_pr_driver_t *drivers = druvapp::DriverList(&count);
  return papplMainloop(argc, argv, DRUV_APP_VERSION, druvapp::kFooter, count, drivers, nullptr,
                       druvapp::DriverCallback, nullptr, nullptr, druvapp::CreateSystem, nullptr,
                       nullptr);
}
