// druv-printer-app: a printer application for DRUV label printers.
#include <pappl/pappl.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "jobs/document-passwords.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"
#include "pappl13/answer-values.h"
#include "pappl13/client-connections.h"
#include "pappl13/command-line.h"
#include "pappl13/crashing-jobs.h"
#include "pappl13/darkness-levels.h"
#include "pappl13/job-history.h"
#include "pappl13/job-ids.h"
#include "pappl13/next-job.h"
#include "pappl13/operation-rights.h"
#include "pappl13/pappl13.h"
#include "pappl13/printer-device.h"
#include "pappl13/raster-job.h"
#include "pappl13/saved-defaults.h"
#include "pappl13/state-file.h"
#include "pappl13/submit-status.h"
#include "printers/drivers.h"
#include "printers/models.h"
#include "printers/printer-store.h"
#include "printers/saved-sizes.h"
#include "server/auth.h"
#include "server/command-line-query.h"
#include "server/command-line.h"
#include "server/dnssd.h"
#include "server/folders.h"
#include "server/known-users.h"
#include "server/requests.h"
#include "web/add-printer-page.h"
#include "web/commands-page.h"
#include "web/icon.h"
#include "web/label-page.h"
#include "web/previews.h"

#ifndef DRUV_APP_VERSION
#define DRUV_APP_VERSION "0.1.0"
#endif

namespace druvapp {
namespace {

constexpr const char *kFooter =
    "DRUV label printers &middot; <a href=\"/\">druv-printer-app</a> " DRUV_APP_VERSION;

std::string g_state_file;

// Before each whole save: the history held to its bound, a darkness put on
// its level, and the values the printers' own stores keep.
void PrepareSave(pappl_system_t *system) {
  TrimHistory(system);
  PutDarknessOnLevels(system);
  StoreDefaults(system);
}

// PAPPL's main loop calls this after its changes; the save itself comes a
// moment later, in a thread of its own, for all the changes meanwhile.
bool SaveState(pappl_system_t *system, void *) { return AskForSave(system); }

// The bound of each printer's history of ended jobs, when the server was
// given one (else each printer keeps the one its state holds).
int g_max_completed_jobs = 0;

void BoundHistory(pappl_printer_t *printer, void *) {
  if (g_max_completed_jobs > 0 &&
      papplPrinterGetMaxCompletedJobs(printer) != g_max_completed_jobs) {
    papplPrinterSetMaxCompletedJobs(printer, g_max_completed_jobs);
  }
}

void PrinterCreated(pappl_printer_t *printer, void *) {
  NumberNewPrinter(printer);
  RememberPrinter(papplPrinterGetID(printer));
  BoundHistory(printer, nullptr);
  RestoreDefaults(printer);
  RestoreSavedSizes(printer);
  AddCommandsPage(printer);
  GuardPrinterPages(printer);
  AddLabelPage(printer);
  DescribeSupplies(printer);
  AddPreviewPages(printer);
}

// The requests the app answers itself, before PAPPL: the command line's
// question for the web address, a body larger than the upload limit, the
// operations whose rights PAPPL gets wrong, the requests the door refused.
bool AnswerOwnOperations(pappl_client_t *client, void *) {
  return AnswerAddress(client) || RefuseOversizedRequest(client) || AnswerTakenOperation(client) ||
         AnswerRefusedRequest(client);
}

// A deleted printer's own values go with it; a later printer may get its id.
void OnEvent(pappl_system_t *system, pappl_printer_t *printer, pappl_job_t *job,
             pappl_event_t event, void *) {
  PreviewEvent(printer, job, event);
  PasswordEvent(job, event);
  NoteRecordChange(event);
  if (printer && (event & PAPPL_EVENT_PRINTER_DELETED)) {
    ForgetPrinter(papplPrinterGetID(printer));
    NoteSpeedDefault(printer, -1);
  }
  if (event & PAPPL_EVENT_JOB_CREATED) {
    NoteJobCreated();
  }
  if (job && (event & PAPPL_EVENT_JOB_COMPLETED)) {
    ForgetJobSent(papplJobGetPrinter(job), job);
    NoteJobEnded(system, papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job));
  }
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
"print-color-mode.auto-monochrome" = "Automatic (Barcodes and Text)";
"print-color-mode.bi-level" = "Barcodes and Text";
"print-color-mode.monochrome" = "Photos and Shades";
"media-type.labels" = "Labels with Gaps";
"media-type.continuous" = "Continuous Stock";
"media-type.black-mark" = "Labels with Black Marks";
)strings";

bool IsLoopback(const std::string &host) {
  // An empty name is no loopback name: it gets the login like any other.
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]" ||
         (!host.empty() && host.front() == '/');
}

// Localhost is both loopback families (see ListenOnLoopback); false, and
// said, when another program holds the port.
bool Listen(pappl_system_t *system, const char *listen) {
  if (listen && std::strcmp(listen, "localhost") != 0) {
    papplSystemAddListeners(system, listen);
    return true;
  }
  std::string error;
  if (!ListenOnLoopback(system, &error)) {
    std::fprintf(stderr, "druv-printer-app: %s\n", error.c_str());
    papplLog(system, PAPPL_LOGLEVEL_FATAL, "%s", error.c_str());
    return false;
  }
  return true;
}

// Who may do what, the app's own system pages ahead of PAPPL's, the
// footer and icons: before the system runs, PAPPL keeps the first.
void SetUpWebPages(pappl_system_t *system, const char *admin_group) {
  InstallAuthorization(system);
  AddPrinterPage(system);
  GuardSystemPages(system);
  if (admin_group) {
    papplSystemSetAdminGroup(system, admin_group);
  }
  papplSystemSetFooterHTML(system, kFooter);
  AddIcons(system);
}

// The server's own settings, read and checked before anything starts; a
// bad one is said on standard error and stops the start.
bool ReadServerSettings(int num_options, cups_option_t *options, ConnectionLimits *limits) {
  auto option = [&](const char *name) { return cupsGetOption(name, num_options, options); };
  std::string error;
  if (!ReadConnectionLimits(num_options, options, limits, &error)) {
    std::fprintf(stderr, "druv-printer-app: Bad server setting %s.\n", error.c_str());
    return false;
  }
  if (const char *bound = option("max-completed-jobs")) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(bound, &end, 10);
    if (errno != 0 || end == bound || *end != '\0' || value < 1 || value > kMostCompletedJobs) {
      std::fprintf(stderr,
                   "druv-printer-app: max-completed-jobs must be a number from 1 to %d, not "
                   "\"%s\".\n",
                   kMostCompletedJobs, bound);
      return false;
    }
    g_max_completed_jobs = static_cast<int>(value);
  }
  return true;
}

// The printers, their jobs and the state: loaded, kept and started.
void StartPrintersAndState(pappl_system_t *system, const std::string &state) {
  int count = 0;
  pappl_pr_driver_t *drivers = DriverList(&count);
  papplSystemSetPrinterDrivers(system, count, drivers, nullptr, PrinterCreated, DriverCallback,
                               nullptr);
  AddDocumentFilters(system);
  AddClientRasterFilters(system, "application/vnd.druv");
  papplSystemSetEventCallback(system, OnEvent, nullptr);
  InstallDoor(system);
  papplSystemSetOperationCallback(system, AnswerOwnOperations, nullptr);
  g_state_file = state + "/druv-printer-app.state";
  OpenJobIdMark(g_state_file);
  LoadStateFile(system, g_state_file);
  // The state's bounds give way to the server's.
  papplSystemIteratePrinters(system, BoundHistory, nullptr);
  KeepState(system, g_state_file, PrepareSave);
  // The state gave each printer its loaded label: the sizes at hand follow.
  papplSystemIteratePrinters(
      system, [](pappl_printer_t *printer, void *) { RestoreSizesAtHand(printer); }, nullptr);
  AdvertisePrinters(system);
  papplSystemSetSaveCallback(system, SaveState, nullptr);
  SaveNewJobs(system);
  StartHoldTimer(system);
  SaveBeforeAccepting(system, g_state_file);
  RecordSentJobsIn(g_state_file);
  std::thread(StartQueuedJobs, system, state).detach();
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
  ConnectionLimits limits;
  if (!ReadServerSettings(num_options, options, &limits)) {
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
  PrimeSessionKey(system);
  if (!Listen(system, listen)) {
    papplSystemDelete(system);
    return nullptr;
  }
  SetListenName(listen ? listen : "localhost");
  LimitConnections(system, limits);
  // Kept for the process: PAPPL reads the strings from here.
  static const std::string strings = std::string(kStrings) + MediaStrings();
  papplSystemAddStringsData(system, "/druv-printer-app/en.strings", "en", strings.c_str());
  // (pappl13/answer-values.cpp keeps PAPPL 1.3 from adding a language list per request.)
  AddDocumentTyping(system);
  // PAPPL decodes a JPEG whole, up to a gigabyte by default: the same
  // limit as the app's own pictures, in colour.
  papplSystemSetMaxImageSize(system, 3 * kMaxImagePixels, 16384, 16384);
  SetUpWebPages(system, option("admin-group"));
  SetStoreDirectory(state);
  SetSpoolDirectory(spool);
  StartPreviews(system, spool);
  StartPrintersAndState(system, state);
  return system;
}

}  // namespace

}  // namespace druvapp

namespace druvapp {
namespace {

// PAPPL's main loop takes the first argument that names a subcommand (past
// the values of its options); with none it submits the files.  *discovers:
// the command lists or opens devices in this process ("server",
// "devices"); "add", "modify" and the rest leave that to the server
// (PAPPL starts one as a "server" process of its own), "autoadd" lists USB
// printers alone.
bool Submits(int argc, char *argv[], bool *server, bool *discovers) {
  static constexpr const char *kSubcommands[] = {
      "add",    "autoadd", "cancel",   "default", "delete",   "devices", "drivers", "jobs",
      "modify", "options", "printers", "server",  "shutdown", "status",  "submit"};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      break;
    }
    if (argv[i][0] == '-' && argv[i][1] && !argv[i][2] && std::strchr("dhjmnotuv", argv[i][1])) {
      ++i;  // the option's value
      continue;
    }
    for (const char *name : kSubcommands) {
      if (std::strcmp(argv[i], name) == 0) {
        *server = std::strcmp(name, "server") == 0;
        *discovers = *server || std::strcmp(name, "devices") == 0;
        return std::strcmp(name, "submit") == 0;
      }
    }
  }
  return argc > 1;
}

}  // namespace
}  // namespace druvapp

int main(int argc, char *argv[]) {
  // Pictures of up to 32 MB are decoded in whichever thread serves them.
  // glibc raises its threshold for mapped blocks to the largest one freed,
  // so each such picture later stayed in the heap of the thread that drew
  // the next one: after fifty previews in as many client threads the
  // server held 800 MB.  A fixed threshold gives every block over 4 MB
  // back to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  druvapp::UseOwnPath(argv);
  druvapp::CopiesAsOption(argc, argv);
  druvapp::RenameSettingOptions(argc, argv);
  druvapp::DeviceUriOption(argc, argv);
  if (!druvapp::CheckSettingOptions(argc, argv)) {
    return 1;
  }
  bool server = false;
  bool discovers = false;
  const bool submits = druvapp::Submits(argc, argv, &server, &discovers);
  // Each probe makes an avahi client over D-Bus: only where discovery runs.
  // Before the app's own schemes: the first of a name is the one kept.
  if (discovers) {
    druvapp::GuardDeviceDiscovery();
  }
  druvapp::AddDeviceSchemes();
  const char *slash = std::strrchr(argv[0], '/');
  const char *base_name = slash ? slash + 1 : argv[0];
  if (server) {
    druvapp::PrepareServerSocket(base_name, druvapp::OptionValue(argc, argv, "admin-group"));
    druvapp::NameProcessUserForLibcups();
  }
  int count = 0;
  pappl_pr_driver_t *drivers = druvapp::DriverList(&count);
  const int status = druvapp::WithExactSizes(argc, argv, [&] {
    return papplMainloop(argc, argv, DRUV_APP_VERSION, druvapp::kFooter, count, drivers, nullptr,
                         druvapp::DriverCallback, nullptr, nullptr, druvapp::CreateSystem,
                         druvapp::Usage, nullptr);
  });
  // The last save is put in place before the program ends.
  druvapp::FlushStateFile();
  druvapp::ForgetRunningJobs();
  if (server) {
    druvapp::CloseJobIdMark();
    druvapp::RemoveServerSocket();
  }
  if (submits && druvapp::SubmitRefused(base_name, status)) {
    return 1;
  }
  return druvapp::ShowMore(argc, argv, status);
}
