// The fault: PAPPL 1.3.1 reads a client's PWG or Apple raster itself, from
// the client's connection in the client's thread: the job cannot be held,
// is refused while another prints, and that path takes the printer's lock
// before the system's, the reverse of Get-Printer-Attributes (a deadlock
// under load).
//
// The fix: the server names such a document with a type of its own as the
// request is read (pappl13/request-read.cpp's ippRead), PAPPL then spools it
// like any other file, and a filter of the app's own prints it in the job's
// thread.
//
// The test: RasterTest.ARasterWaitsBehindABusyPrinterAndCanBeHeld fails
// without it.
//
// Upstream: no upstream fix known.
#include "pappl13/raster-job.h"

#include <cstring>
#include <string>
#include <vector>

#include "jobs/convert-document.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"
#include "jobs/label-job.h"
#include "printers/models.h"
#include "server/request-values.h"

namespace druvapp {
namespace {

const char *SpooledTypeOf(const char *format) {
  if (format && std::strcmp(format, "image/pwg-raster") == 0) {
    return kSpooledPwg;
  }
  if (format && std::strcmp(format, "image/urf") == 0) {
    return kSpooledUrf;
  }
  return nullptr;
}

const char *ClientTypeOf(const char *spooled) {
  return std::strcmp(spooled, kSpooledUrf) == 0 ? "image/urf" : "image/pwg-raster";
}

// The first bytes of the document that follows the request, as PAPPL's own
// typing sees them (it types a compressed document by its compressed bytes
// too).
const char *PeekedType(http_t *http) {
  unsigned char header[16] = {};
  const ssize_t got = httpPeek(http, reinterpret_cast<char *>(header), sizeof header);
  return got > 0 ? SpooledRasterType(header, static_cast<std::size_t>(got)) : nullptr;
}

// Adds a string attribute to `group`.  CUPS appends, and PAPPL refuses a
// request whose groups are out of order: the attributes of later groups
// move behind the new one.  False, the request as it was, when they cannot
// be copied.
bool AddInGroup(ipp_t *request, ipp_tag_t group, ipp_tag_t value_tag, const char *name,
                const char *value) {
  std::vector<ipp_attribute_t *> later;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const ipp_tag_t tag = ippGetGroupTag(attr);
    if (!later.empty() || (tag > group && tag != IPP_TAG_ZERO)) {
      later.push_back(attr);
    }
  }
  ipp_t *moved = ippNew();
  for (ipp_attribute_t *attr : later) {
    if (!ippCopyAttribute(moved, attr, 0)) {
      ippDelete(moved);
      return false;
    }
  }
  for (ipp_attribute_t *attr : later) {
    ippDeleteAttribute(request, attr);
  }
  ippAddString(request, group, value_tag, name, nullptr, value);
  ippCopyAttributes(request, moved, 0, nullptr, nullptr);
  ippDelete(moved);
  return true;
}

// The job through the driver's start and end of job, as any other; its
// pages read from the spooled file.  A previewed job sends its preview's
// bytes and reads nothing.
bool PrintClientRaster(pappl_job_t *job, pappl_device_t *device, void *) {
  pappl_printer_t *printer = papplJobGetPrinter(job);
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  const char *filename = papplJobGetFilename(job);
  if (!model || !filename) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                   "The raster job has no printer model or no document");
  }
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  pappl_pr_options_t *options = papplJobCreatePrintOptions(job, 0, false);
  bool ok = data.rstartjob_cb(job, options, device);
  if (ok) {
    LabelJob *label = LabelJobOf(job);
    std::string error;
    if (label && !label->prebuilt() &&
        !ReadClientRaster(job, filename, *options, *model, *label, &error)) {
      if (!papplJobIsCanceled(job)) {
        FailJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, error);
      }
      label->Abandon();
      ok = false;
    }
    ok = data.rendjob_cb(job, options, device) && ok;
  }
  papplJobDeletePrintOptions(options);
  return ok;
}

}  // namespace

const char *SpooledRasterType(const unsigned char *header, std::size_t size) {
  if (size >= 4 && std::memcmp(header, "RaS2", 4) == 0) {
    return kSpooledPwg;
  }
  if (size >= 8 && std::memcmp(header, "UNIRAST", 8) == 0) {
    return kSpooledUrf;
  }
  return nullptr;
}

void DivertClientRaster(http_t *http, ipp_t *request) {
  const int op = OperationOf(request);
  const http_state_t state = httpGetState(http);
  // Only requests a client sent to this server.
  if ((state != HTTP_STATE_POST_RECV && state != HTTP_STATE_POST_SEND) ||
      (op != IPP_OP_PRINT_JOB && op != IPP_OP_SEND_DOCUMENT && op != IPP_OP_CREATE_JOB)) {
    return;
  }
  // The job's format is the first document-format-detected PAPPL finds:
  // one sent by the client (it is the server's to say) would choose it.
  while (ipp_attribute_t *sent =
             ippFindAttribute(request, "document-format-detected", IPP_TAG_ZERO)) {
    ippDeleteAttribute(request, sent);
  }
  if (op == IPP_OP_CREATE_JOB) {
    return;
  }
  ipp_attribute_t *format = ippFindAttribute(request, "document-format", IPP_TAG_ZERO);
  const char *value = format && ippGetValueTag(format) == IPP_TAG_MIMETYPE
                          ? ippGetString(format, 0, nullptr)
                          : nullptr;
  const char *spooled = SpooledTypeOf(value);
  bool typed = false;
  if (!spooled && (!format || (value && std::strcmp(value, "application/octet-stream") == 0))) {
    spooled = PeekedType(http);
    typed = spooled != nullptr;
  }
  if (!spooled) {
    return;
  }
  if (op == IPP_OP_PRINT_JOB) {
    // A new job takes its format from the request's first
    // document-format-detected, of any group; an operation attribute is not
    // copied to the job, whose attributes stay the client's.  The constant
    // value outlives the request.
    AddInGroup(request, IPP_TAG_OPERATION, IPP_CONST_TAG(IPP_TAG_MIMETYPE),
               "document-format-detected", spooled);
    return;
  }
  // Send-Document: the format comes from the job's own attributes, so the
  // spooled type becomes the job's document-format-detected.  A document
  // typed here is not typed again by PAPPL, which would add a second value.
  if (!AddInGroup(request, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format-detected", spooled)) {
    return;
  }
  format = ippFindAttribute(request, "document-format", IPP_TAG_ZERO);
  if (typed && format) {
    ippSetString(request, &format, 0, ClientTypeOf(spooled));
  } else if (typed) {
    AddInGroup(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format",
               ClientTypeOf(spooled));
  }
}

void ShowClientTypes(ipp_t *answer) {
  for (ipp_attribute_t *attr = ippFirstAttribute(answer); attr; attr = ippNextAttribute(answer)) {
    const char *name = ippGetName(attr);
    if (!name || ippGetValueTag(attr) != IPP_TAG_MIMETYPE ||
        (std::strcmp(name, "document-format") != 0 &&
         std::strcmp(name, "document-format-detected") != 0)) {
      continue;
    }
    for (int i = 0; i < ippGetCount(attr); ++i) {
      const char *value = ippGetString(attr, i, nullptr);
      if (value && (std::strcmp(value, kSpooledPwg) == 0 || std::strcmp(value, kSpooledUrf) == 0)) {
        ippSetString(answer, &attr, i, ClientTypeOf(value));
      }
    }
  }
}

void AddClientRasterFilters(pappl_system_t *system, const char *driver_format) {
  for (const char *source : {kSpooledPwg, kSpooledUrf, "image/pwg-raster", "image/urf"}) {
    papplSystemAddMIMEFilter(system, source, driver_format, PrintClientRaster, nullptr);
  }
}

}  // namespace druvapp
