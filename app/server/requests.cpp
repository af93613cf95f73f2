// The app's door: each request PAPPL's client threads read is checked as
// it is read (pappl13/request-read.cpp calls CheckRequest), a request with
// a value the printer does not support gets an operation code of the app's
// own, which PAPPL hands to the operation callback, and that callback
// refuses it naming every such attribute.  Nothing of it is stored or
// queued.
#include "server/requests.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/convert-document.h"
#include "jobs/documents.h"
#include "pappl13/ipp-nesting.h"
#include "pappl13/raster-job.h"
#include "printers/models.h"
#include "printers/saved-sizes.h"
#include "printers/vendor-attributes.h"
#include "server/request-values.h"
#include "web/add-printer-page.h"

namespace druvapp {
namespace {

// Vendor operation codes: 0x6D00 plus the low byte of the refused
// request's own code.
constexpr int kRefusedBase = 0x6D00;

std::atomic<pappl_system_t *> g_system{nullptr};

// The refusal of the request this client thread read last.
struct Pending {
  ipp_t *request = nullptr;
  int operation = 0;  // the client's code
  ipp_status_t status = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES;
  std::vector<Refusal> refused;
};
thread_local Pending t_pending;

// What a Set-Printer-Attributes carries that the app sets itself (the tear
// offset, the sizes at hand and saved sizes), taken out of the request as it
// is read and set only once PAPPL has found the request's client allowed to
// change the printer: reading comes before any authorization.
struct PendingChanges {
  ipp_t *request = nullptr;
  pappl_printer_t *printer = nullptr;
  std::optional<int> tear_offset;  // 1/100 mm
  std::function<void()> sizes;
};
thread_local PendingChanges t_changes;

bool Checked(int op) {
  return IsJobOperation(op) || op == IPP_OP_SET_PRINTER_ATTRIBUTES || op == IPP_OP_CREATE_PRINTER;
}

// The printer of printer-uri, or of job-uri (a job's path is below its
// printer's), or of printer-id.
pappl_printer_t *RequestPrinter(pappl_system_t *system, ipp_t *request) {
  ipp_attribute_t *uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
  if (!uri) {
    uri = ippFindAttribute(request, "job-uri", IPP_TAG_URI);
  }
  if (uri) {
    char scheme[32], user[256], host[256], resource[256];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(uri, 0, nullptr), scheme, sizeof scheme,
                        user, sizeof user, host, sizeof host, &port, resource,
                        sizeof resource) < HTTP_URI_STATUS_OK) {
      return nullptr;
    }
    return papplSystemFindPrinter(system, resource, 0, nullptr);
  }
  ipp_attribute_t *id = ippFindAttribute(request, "printer-id", IPP_TAG_INTEGER);
  return id ? papplSystemFindPrinter(system, nullptr, ippGetInteger(id, 0), nullptr) : nullptr;
}

const Model *RequestModel(pappl_system_t *system, ipp_t *request, pappl_printer_t **printer) {
  if (OperationOf(request) == IPP_OP_CREATE_PRINTER) {
    ipp_attribute_t *driver = ippFindAttribute(request, "smi55357-driver", IPP_TAG_KEYWORD);
    const char *name = driver ? ippGetString(driver, 0, nullptr) : nullptr;
    return name ? FindModel(name) : nullptr;
  }
  *printer = RequestPrinter(system, request);
  const char *name = *printer ? papplPrinterGetDriverName(*printer) : nullptr;
  return name ? FindModel(name) : nullptr;
}

// What the app prints, by the name a client gives it.
bool PrintableFormat(const char *format) {
  return std::strcmp(format, "application/octet-stream") == 0 ||
         std::strcmp(format, kSpooledPwg) == 0 || std::strcmp(format, kSpooledUrf) == 0 ||
         FormatOfMimeType(format) != DocumentFormat::kUnknown;
}

// Whether a line of the text starts a DRUV job's label size ("SIZE 4").
bool HasSizeLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 5) == "SIZE " && at + 5 < text.size() && text[at + 5] >= '0' &&
        text[at + 5] <= '9') {
      return true;
    }
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 1;
  }
  return false;
}

// An untyped document by its first bytes: false only when they show that
// it is none of the formats the app prints.  A whole document is judged as
// the job's typing judges it; of a longer one the first kDruvSizeBytes
// must hold a DRUV job's SIZE line (a user's start block before it is at
// most 1023 bytes).  Fewer bytes than that judge nothing.
bool UntypedDocumentPrintable(http_t *http) {
  constexpr std::size_t kDruvSizeBytes = 1100;
  char head[2048];
  const ssize_t got = httpPeek(http, head, sizeof head);
  if (got <= 0) {
    return true;  // nothing to judge by: PAPPL refuses an empty document itself
  }
  const auto size = static_cast<std::size_t>(got);
  const auto *bytes = reinterpret_cast<const unsigned char *>(head);
  static constexpr std::string_view kSignatures[] = {"%PDF", "\x89PNG", "\xff\xd8\xff"};
  const std::string_view text(head, size);
  for (const std::string_view signature : kSignatures) {
    if (text.substr(0, signature.size()) == signature) {
      return true;
    }
  }
  if (SpooledRasterType(bytes, size) || LooksLikeDruvStream(text)) {
    return true;
  }
  if (!httpIsChunked(http) && httpGetRemaining(http) <= size) {
    return false;  // the whole document, and none of them
  }
  return size < kDruvSizeBytes || HasSizeLine(text.substr(0, kDruvSizeBytes));
}

// PAPPL 1.3 takes a job in any format, and a PDF job without its renderer,
// and aborts it once it runs ("Job aborted."): a document the app cannot
// print is refused with the request, on Print-Job, Validate-Job,
// Create-Job (when it names a format) and Send-Document.
bool RefusedFormat(http_t *http, ipp_t *request, Refusal *refusal) {
  const int op = OperationOf(request);
  if (!IsJobOperation(op)) {
    return false;
  }
  ipp_attribute_t *format = ippFindAttribute(request, "document-format", IPP_TAG_ZERO);
  const char *value = format && ippGetValueTag(format) == IPP_TAG_MIMETYPE
                          ? ippGetString(format, 0, nullptr)
                          : nullptr;
  if (value && std::strcmp(value, "application/pdf") == 0 && !PdfOffered()) {
    *refusal = {format, "PDF cannot be printed here: mutool (MuPDF) is not installed"};
    return true;
  }
  if (value && !PrintableFormat(value)) {
    *refusal = {format, std::string("The document format \"") + value +
                            "\" is not supported (PDF, PNG, JPEG, PWG raster, Apple raster and "
                            "DRUV are)"};
    return true;
  }
  const bool untyped = !value || std::strcmp(value, "application/octet-stream") == 0;
  if (untyped && (op == IPP_OP_PRINT_JOB || op == IPP_OP_SEND_DOCUMENT) &&
      !UntypedDocumentPrintable(http)) {
    *refusal = {format,
                "The document is in a format that is not supported (PDF, PNG, JPEG, PWG "
                "raster, Apple raster and DRUV are)"};
    return true;
  }
  return false;
}

// Whether a value of the request, at any depth, may be one of the
// printer's saved sizes: a named size other than a model's own by its own
// name (which no saved size renames or lets through).  Only then is the
// printer's store file read.
bool MayNameSavedSize(ipp_t *values, const Model &model) {
  for (ipp_attribute_t *attr = ippFirstAttribute(values); attr; attr = ippNextAttribute(values)) {
    const bool collection = ippGetValueTag(attr) == IPP_TAG_BEGIN_COLLECTION;
    for (int i = 0; i < ippGetCount(attr); ++i) {
      if (collection) {
        if (MayNameSavedSize(ippGetCollection(attr, i), model)) {
          return true;
        }
      } else if (const char *text = ippGetString(attr, i, nullptr)) {
        const std::string named = SavedSizeName(text);
        if (!named.empty() && (named != text || !FindSize(model, text))) {
          return true;
        }
      }
    }
  }
  return false;
}

// A job's page overrides as the renderer takes them: each names its pages
// (of the one document) and may turn or scale them or print them on
// another of the printer's label sizes.
std::vector<Refusal> RefusedOverrides(ipp_t *request, const Model &model,
                                      const std::vector<std::string> &saved) {
  std::vector<Refusal> refused;
  ipp_attribute_t *overrides = ippFindAttribute(request, "overrides", IPP_TAG_ZERO);
  if (!overrides) {
    return refused;
  }
  auto refuse = [&](const std::string &why) { refused.push_back({overrides, why}); };
  if (ippGetGroupTag(overrides) != IPP_TAG_JOB ||
      ippGetValueTag(overrides) != IPP_TAG_BEGIN_COLLECTION) {
    refuse("overrides must be collections");
    return refused;
  }
  for (int i = 0; i < ippGetCount(overrides) && refused.empty(); ++i) {
    ipp_t *member = ippGetCollection(overrides, i);
    bool has_pages = false;
    for (ipp_attribute_t *attr = ippFirstAttribute(member); attr && refused.empty();
         attr = ippNextAttribute(member)) {
      const std::string name = ippGetName(attr) ? ippGetName(attr) : "";
      const ipp_tag_t tag = ippGetValueTag(attr);
      if (name == "pages" || name == "document-numbers") {
        bool ranges = tag == IPP_TAG_RANGE;
        for (int v = 0; ranges && v < ippGetCount(attr); ++v) {
          int upper = 0;
          const int lower = ippGetRange(attr, v, &upper);
          ranges = lower >= 1 && lower <= upper && (name == "pages" || upper == 1);
        }
        if (!ranges) {
          refuse("Unsupported overrides " + name + ": ranges of the one document's pages");
        }
        has_pages = has_pages || name == "pages";
      } else if (name == "orientation-requested") {
        const int value = tag == IPP_TAG_ENUM ? ippGetInteger(attr, 0) : 0;
        if (ippGetCount(attr) != 1 || value < IPP_ORIENT_PORTRAIT ||
            value > IPP_ORIENT_REVERSE_PORTRAIT) {
          refuse("Unsupported overrides orientation-requested");
        }
      } else if (name == "print-scaling") {
        if (tag != IPP_TAG_KEYWORD || ippGetCount(attr) != 1 ||
            ScalingOf(ippGetString(attr, 0, nullptr)) == 0) {
          refuse("Unsupported overrides print-scaling");
        }
      } else if (name == "media" || name == "media-col") {
        if (const std::string problem = OverrideMediaProblem(model, attr, saved);
            !problem.empty()) {
          refuse(problem);
        }
      } else {
        refuse("Unsupported overrides member " + name);
      }
    }
    if (refused.empty() && !has_pages) {
      refuse("Each of the overrides names its pages");
    }
  }
  return refused;
}

// PAPPL 1.3 refuses the tear offset under its own name, and knows neither
// sizes at hand nor saved sizes: the app takes them out of a request once
// every other value of it passed (ApplyPendingChanges sets them).
void TakePendingChanges(pappl_printer_t *printer, const Model &model, ipp_t *request) {
  if (!printer || OperationOf(request) != IPP_OP_SET_PRINTER_ATTRIBUTES) {
    return;
  }
  PendingChanges changes{request, printer, std::nullopt, TakeReadySizes(printer, model, request)};
  if (int hmm = 0; TakeTearOffset(request, &hmm)) {
    changes.tear_offset = hmm;
  }
  t_changes = std::move(changes);
}

}  // namespace

void InstallDoor(pappl_system_t *system) { g_system.store(system); }

void CheckRequest(http_t *http, ipp_t *request) {
  // Whatever an earlier request of this thread left is not this one's.
  t_changes = {};
  pappl_system_t *system = g_system.load();
  const http_state_t state = httpGetState(http);
  // Only requests a client sent to this server: a response read by the
  // same library has neither state nor a target.
  if (!system || (state != HTTP_STATE_POST_RECV && state != HTTP_STATE_POST_SEND)) {
    return;
  }
  const int op = OperationOf(request);
  pappl_printer_t *printer = nullptr;
  const Model *model = nullptr;
  if (Checked(op) && (ippFindAttribute(request, "printer-uri", IPP_TAG_URI) ||
                      ippFindAttribute(request, "job-uri", IPP_TAG_URI) ||
                      ippFindAttribute(request, "system-uri", IPP_TAG_URI))) {
    // PAPPL answers an unknown printer or driver itself.
    model = RequestModel(system, request, &printer);
  }
  ipp_status_t status = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES;
  std::vector<std::string> saved;
  // Every request's collections; a printer's job values (Send-Document's
  // too) or defaults.
  std::vector<Refusal> refused = RefusedCollections(request);
  if (ipp_attribute_t *device = ippFindAttribute(request, "smi55357-device-uri", IPP_TAG_URI);
      op == IPP_OP_CREATE_PRINTER && device && refused.empty()) {
    if (auto problem = FileDeviceProblem(ippGetString(device, 0, nullptr))) {
      refused.push_back(Refusal{device, std::move(*problem)});
    }
  }
  if (model && refused.empty()) {
    MediaAliasesToNames(request, *model);
    if (printer && MayNameSavedSize(request, *model)) {
      saved = SavedSizes(papplPrinterGetID(printer));
    }
    // Checked as the client gave them: a custom size by the name it was sent.
    refused = RefusedValues(request, *model, saved);
    for (Refusal &refusal : RefusedOverrides(request, *model, saved)) {
      refused.push_back(std::move(refusal));
    }
  }
  // A format the app cannot print, once every value passed: Validate-Job,
  // which has no document to judge, answers as Print-Job then.
  if (Refusal format; model && refused.empty() && RefusedFormat(http, request, &format)) {
    status = IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED;
    refused = {format};
  }
  if (refused.empty()) {
    if (model) {
      SavedNamesInJob(saved, request);
      CustomMediaToMediaCol(request);
      TakePendingChanges(printer, *model, request);
    }
    return;
  }
  t_pending.request = request;
  t_pending.operation = op;
  t_pending.status = status;
  t_pending.refused = std::move(refused);
  // A vendor code of the app's own (one of ipp_op_t's values, below
  // 0x8000), the request's own code kept beside it.
  ippSetOperation(request, static_cast<ipp_op_t>(kRefusedBase + (op & 0xFF)));
}

bool AnswerRefusedRequest(pappl_client_t *client) {
  ipp_t *request = papplClientGetRequest(client);
  const int op = OperationOf(request);
  if (request != t_pending.request || (op & 0xFF00) != kRefusedBase) {
    return false;
  }
  // A device's refusal says what the server's user finds at a path: only
  // to a client that may add printers, as PAPPL would ask before anything.
  if (t_pending.operation == IPP_OP_CREATE_PRINTER) {
    if (const http_status_t allowed = papplClientIsAuthorized(client);
        allowed != HTTP_STATUS_CONTINUE) {
      t_pending = Pending{};
      papplClientRespond(client, allowed, nullptr, nullptr, 0, 0);
      return true;
    }
  }
  std::string message;
  for (const Refusal &refusal : t_pending.refused) {
    message += (message.empty() ? "" : "; ") + refusal.message;
  }
  // PAPPL's own message for an unsupported value names no value: ours
  // replaces it.
  // (PAPPL keeps the highest status: a document format refused is not
  // also an unsupported value.)
  // A refused collection, or a value of no syntax IPP has, goes back as
  // "unsupported" alone: libcups wrote a malformed request's member without
  // a name, or such a value, by a NULL string, and the server ended in the
  // answer.
  if (t_pending.status == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) {
    ipp_t *named = ippNew();
    for (const Refusal &refusal : t_pending.refused) {
      const char *name = ippGetName(refusal.attr);
      if (EchoedAsItCame(refusal.attr)) {
        papplClientRespondIPPUnsupported(client, refusal.attr);
      } else if (name) {
        papplClientRespondIPPUnsupported(
            client, ippAddOutOfBand(named, IPP_TAG_ZERO, IPP_TAG_UNSUPPORTED_VALUE, name));
      }
    }
    ippDelete(named);
  }
  papplClientRespondIPP(client, t_pending.status, "%s.", message.c_str());
  // Named only when it is one of ipp_op_t's values.
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", t_pending.operation & 0xFFFF);
  const char *name = t_pending.operation >= 0 && t_pending.operation < 0x8000
                         ? ippOpString(static_cast<ipp_op_t>(t_pending.operation))
                         : code;
  papplLogClient(client, PAPPL_LOGLEVEL_INFO, "Refused %s: %s", name, message.c_str());
  t_pending = Pending{};
  return true;
}

// Before PAPPL sets the rest of the request, which may name a saved size.
void ApplyPendingChanges(pappl_client_t *client) {
  if (!t_changes.request || t_changes.request != papplClientGetRequest(client)) {
    return;
  }
  const PendingChanges changes = std::exchange(t_changes, {});
  if (changes.sizes) {
    changes.sizes();
  }
  if (changes.tear_offset) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(changes.printer, &data);
    data.tear_offset_configured = *changes.tear_offset;
    papplPrinterSetDriverDefaults(changes.printer, &data, 0, nullptr);
  }
}

// A client's fault, not the server's: a warning.
void LogNestedTooDeep(http_t *http) {
  if (pappl_system_t *system = g_system.load()) {
    char host[256];
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "Refused a request from %s: its collections nest more than %d levels deep.",
             httpGetHostname(http, host, sizeof host), kMaxCollectionDepth);
  }
}

std::optional<DefaultRefusal> DefaultsProblem(pappl_printer_t *printer,
                                              const pappl_pr_driver_data_t &data, int num_vendor,
                                              cups_option_t *vendor) {
  const char *driver = printer ? papplPrinterGetDriverName(printer) : nullptr;
  const Model *model = driver ? FindModel(driver) : nullptr;
  if (!model) {
    return std::nullopt;  // not one of the app's printers (yet): PAPPL decides
  }
  const auto refusal = [model](const std::string &field, const std::string &value) {
    char *end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    const bool integer = !value.empty() && *end == '\0' && number >= INT_MIN && number <= INT_MAX;
    return DefaultRefusal{
        field, value,
        AllowedValues(*model, field,
                      integer ? std::optional<int>(static_cast<int>(number)) : std::nullopt)};
  };
  for (int i = 0; i < num_vendor; ++i) {
    const VendorAttribute *attr = FindVendorAttribute(vendor[i].name);
    if (attr && !VendorValueValid(*attr, vendor[i].value)) {
      return refusal(vendor[i].name, vendor[i].value);
    }
  }
  constexpr int kSpeedStep = 254;
  if (data.speed_default != 0 && (data.speed_default < model->speeds.front() * kSpeedStep ||
                                  data.speed_default > model->speeds.back() * kSpeedStep)) {
    return refusal("print-speed", std::to_string(data.speed_default));
  }
  if (data.darkness_configured < 0 || data.darkness_configured > 100) {
    return refusal("printer-darkness-configured", std::to_string(data.darkness_configured));
  }
  if (data.tear_offset_configured < -2540 || data.tear_offset_configured > 2540) {
    return refusal("label-tear-offset-configured", std::to_string(data.tear_offset_configured));
  }
  return std::nullopt;
}

}  // namespace druvapp
