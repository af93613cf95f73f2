// The app's workarounds for faults of PAPPL 1.3.1 (Debian's), in one list.
// Each fault is described beside its fix, where the fix lives; the small
// fixes live here whole.  When PAPPL is upgraded, this list is what to
// check again.
//
// Here (pappl13.cpp):
// - IPP Everywhere's print-rendering-intent, preferred-attributes-supported
//   and pwg-raster-document-sheet-back are left to the driver, and PDF's
//   document-password-supported and overrides-supported are missing (PAPPL
//   has neither): AddEverywhereAttributes.
//
// Elsewhere, each with its own comment:
// - threadhook.cpp: one job started twice, or a job started while another
//   of its printer still ends and then completed with nothing printed (the
//   next-job check reads the running job without the lock); the newest
//   queued job started first; a job held until a time released at once and
//   never once it comes: the next-job check is the program's own, one job
//   thread per printer at a time, oldest first, holds kept until their time.
// - optionshook.cpp: a picture job without an orientation given the
//   printer's default (never turned to fit); auto-monochrome made the
//   dither.
// - device.cpp: a printer's device opened before every job, shared, retried
//   regardless of cancel, closed by whichever job ends last: each job opens
//   its own connection or file (JobOutput), in a folder a new file that
//   never writes over another (PAPPL named it after the job alone); PAPPL's own schemes added only
//   while none is registered; a cancelled job keeps printer-stopped instead
//   of job-canceled-by-user.  jobs.cpp: impressions counted as pages are
//   drawn, before the printer has any of them.
// - door.cpp: no hook before an IPP request is acted on: the request is
//   checked as the server reads it (ippRead); the tear offset refused under
//   its own name; a document in any format taken and aborted once it
//   runs.  validate.h/.cpp: vendor values and defaults taken unchecked;
//   media-col members read as strings whatever their syntax (a NULL
//   copied: the server ends).  ippwire.h: libcups' reader recurses once per
//   collection level (its stack overflows).
// - running.h/.cpp (with threadhook.cpp): a job that ends the server is
//   queued again at every start.
// - threadhook.cpp: a job Create-Job made while new jobs were held is
//   started when they are released, before its document came (the server
//   ends): the app's choice of the next job passes over it until its
//   document comes.
// - answers.cpp: printer-strings-languages-supported added to the printer
//   per request; no job-media-sheets; printer-state-message a fixed word
//   (with trouble.h); printer-id 0 for a printer added while the server
//   runs.
// - accepted.cpp: a job's acceptance answered before the job is on disk,
//   and without job-state-reasons.
// - answers.cpp: print-speed-default never answered, print-darkness-supported
//   twice the levels.
// - door.cpp: the defaults form's "Bad printer defaults." names nothing; an
//   offline printer's page shows no reason; one ready size per source
//   (sizes at hand, papplPrinterSetReadyMedia); sizes saved later have no
//   readable name (papplLocGetString).
// - cliquery.cpp: "status" glues the reasons to the date and shows 1970
//   before any printer changed its state.
//   jobids.h/.cpp: a job id not on disk given out again after a crash.
// - cli.h/.cpp: the server started from argv[0] without a PATH search;
//   submit's -n sends no copies, -t a second job-name.  cliquery.cpp:
//   "status -d" shows no printer; "status" ends with 0 without a server.
// - addprinter.h/.cpp: Add Printer's address field lets the browser drop
//   HOST:PORT without a word (its pattern knows a bare host only) and the
//   page offers no file device: the page is the app's own.
// - attrhook.cpp: lookups in a job's attributes and the state save's
//   writing of them move one shared cursor: a job's media goes missing.
// - copyhook.cpp: answers built from many threads at once share the
//   printer's collections (their write cursor and their count of users):
//   answers cut short, then a crash.
// - arrayhook.cpp: cupsArrayIndex walks from many threads move one shared
//   cursor and miss printers under load.
// - statefile.h/.cpp: locks taken in two orders, a save that reads job
//   attributes unlocked, queued jobs started only when another job arrives
//   or ends, a job printed whole but saved only later as completed, the
//   whole state saved in the main loop after every change.
// - statehook.cpp (with history.h): ended jobs kept far past the printer's
//   MaxCompletedJobs; the last save before the system is deleted.
// - png.cpp: the PNG filter never returns from a broken file.
// - jpeg.cpp: a JPEG over the image limit aborted with no reason given.
// - connections.cpp: client connections bounded by half the file limit
//   only, requests read with no time limit and no size limit, the system
//   deleted while client threads run; a name's IPv6 listener made only
//   where its IPv4 one failed (ListenOnLoopback).
// - rasterjob.h/.cpp: a client's raster read in the client's thread (held
//   jobs impossible, a lock order that deadlocks).
// - discovery.cpp: network discovery without an mDNS daemon ends the
//   process; a printer added while the server runs (Create-Printer) is not
//   advertised until a restart, nor a new make and model or format list.
// - locationhook.cpp: Set-Printer-Attributes and Create-Printer store
//   printer-location, -organization and -organizational-unit nowhere.
// - passwords.h/.cpp: document-password unknown (and logged with the
//   request): taken out as the request is read, handed to the renderer.
//   door.cpp and pdf.cpp: page overrides unknown: checked at the door,
//   applied by the renderer.
// - preview-page.cpp: papplClientGetForm stops reading at 2 MB of body and
//   then finds no file at all (a file of nearly 2 MB and its form): the
//   upload's body read by the app, the limit on the file alone.
// - auth.h/.cpp: the printer page's buttons act without a login check; the
//   password check passes every password; the UNIX domain socket open to
//   all.  rights.h/.cpp: Cancel-My-Jobs run as Cancel-Jobs (any user
//   cancels every job), Identify-Printer unchecked.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Notes the request's printer-location, -organization and
// -organizational-unit for locationhook.cpp; called as each request is read.
void NoteDescriptionValues(ipp_t *request);

// Adds what IPP Everywhere asks of every printer and PAPPL leaves to the
// driver.
void AddEverywhereAttributes(ipp_t *attrs);

}  // namespace druvapp
