// The app's workarounds for faults of PAPPL 1.3.1 (Debian's), in one list:
// one fix per fault, each beside its fault where it lives (the small ones
// here, in pappl13/pappl13.cpp), each with the test that fails when that fix alone
// is taken out.  When PAPPL is upgraded, this list is what to check again.
// Each entry: the fault; the fix; the test (tests/app/) that fails without
// it.
//
// Jobs
// - A job started twice, or beside another job of its printer still ending
//   (then completed with nothing printed), the newest queued job started
//   first, a job held until a time released at once: pappl13/next-job.cpp, the
//   program's own next-job check, one job thread per printer, oldest first;
//   AppLoad.EightClientsThreePrintersEveryLabelExactlyOnce (every run, also
//   with only the one-thread-per-printer part taken out), JobOrder.*,
//   HeldUntil.*.
//   A job Create-Job made while new jobs were held started on their
//   release before its document came (the server ends): pappl13/next-job.cpp;
//   Requests.AJobReleasedBeforeItsDocumentWaitsForIt.
// - A job that ends the server queued again at every start: pappl13/crashing-jobs.h/.cpp
//   (with pappl13/next-job.cpp);
//   CrashedTwice.AJobBeingPrintedAtTwoCrashesInARowIsAbortedNotRunAgain.
// - A picture job given the printer's orientation, auto-monochrome
//   dithered: pappl13/print-options.cpp; ServerTest.AWidePictureIsTurnedToFitTheLabel,
//   IdentityThroughServer.PwgRasterJobGivesTheFiltersBytes.
// - A printer's device shared by its jobs, opened before each, retried
//   regardless of cancel, a cancel reported as printer-stopped; impressions
//   counted before the printer has them: pappl13/printer-device.cpp (JobOutput),
//   jobs/job-callbacks.cpp; FaultyPrinter.* (fault_test.cpp).  A folder's file named after the job
//   alone, written over: pappl13/printer-device.cpp;
//   ServerTest.AFolderGetsANewFilePerJobAndNeverWritesThroughALink.
// - A broken PNG never returns: pappl13/png-filter.cpp, the app's own PNG filter;
//   ServerTest.BadInputEndsTheJobWithAReasonAndTheAppKeepsServing (hangs).
// - A JPEG over the image limit aborted without a reason: pappl13/jpeg-filter.cpp;
//   Limits.APictureDeclaringMoreThanALabelIsRefusedBeforeDecoding.
// - A client's raster read in the client's thread: pappl13/raster-job.h/.cpp;
//   RasterTest.ARasterWaitsBehindABusyPrinterAndCanBeHeld.
// - document-password unknown (and logged with the request), page
//   overrides unknown: jobs/document-passwords.h/.cpp, server/requests.cpp and
//   jobs/pdf-document.cpp; Limits.EncryptedPdfPrintsWithItsDocumentPassword,
//   UserTest.PdfPageOverridesTurnTheirPagesAndBadOnesAreRefused.
//
// Requests, answers and pages
// - No hook before a request is acted on, values and defaults taken
//   unchecked, the tear offset refused under another name, a document in
//   any format taken: server/requests.cpp (ippRead), server/request-values.h/.cpp;
//   UserTest.BadJobValuesAreRefusedBeforeAJobIsMade,
//   UserTest.BadDefaultsAreRefusedAndNothingIsStored,
//   ServerTest.AFormatTheAppCannotPrintIsRefusedAtTheDoor.
//   media-col members read as strings whatever their syntax (a NULL copied:
//   the server ends): server/request-values.h/.cpp;
//   Requests.BadMembersOfAJobsMediaColAreRefusedAtAnyDepth,
//   Requests.BadMembersOfAPrintersMediaDefaultsAreRefusedAndNothingIsStored.
//   libcups' reader recursing once per collection level (its stack
//   overflows): pappl13/ipp-nesting.h/.cpp;
//   Requests.CollectionsNestedTooDeepAreRefusedAsTheyAreRead.
// - The defaults form's "Bad printer defaults." names nothing, an offline
//   printer's page gives no reason, one ready size per source, saved sizes
//   without a readable name: server/requests.cpp, printers/saved-sizes.h/.cpp,
//   web/label-page.h/.cpp; SizesTest.* (sizes_test.cpp), app_web_browser.
// - Cancel-My-Jobs run as Cancel-Jobs, Identify-Printer unchecked:
//   pappl13/operation-rights.h/.cpp; Rights.CancelMyJobsCancelsOnlyTheCallersOwnJobs,
//   RightsTable.EveryOperationAsTheReadmeSays.
// - The printer page's buttons without a login check, every password
//   passed, the domain socket open to all: server/auth.h/.cpp;
//   Rights.ARemoteClientCannotPauseHoldOrPrintATestPageWithoutALogin,
//   AccessRule.OnlyTheServersUserOrRootGetInWithoutALogin.
// - printer-strings-languages-supported added to the printer per request:
//   pappl13/answer-values.cpp; Answers.TenThousandGetPrinterAttributesStayTheSameSize.
//   No job-media-sheets: pappl13/answer-values.cpp;
//   UserTest.CopiesOfAThreePagePdfInTheirOrderAndCounted.  printer-id 0
//   for a printer added while the server runs: pappl13/answer-values.cpp
//   (NumberNewPrinter); UserTest.CommandLineDoesWhatItsManualSays.  A fixed
//   printer-state-message: pappl13/answer-values.cpp, printers/printer-trouble.h; FaultyPrinter.*.
//   print-speed-default never answered, print-darkness-supported twice the
//   levels: pappl13/answer-values.cpp; SizesTest.*.
// - A printer's driver attributes handed out sharing the printer's own
//   values, freed under the copy by a settings change: PrinterReadLock
//   (pappl13/state-file.h); no test fails without it yet (the race of a settings
//   change against a job's read of its defaults is not reproduced).
// - IPP Everywhere's print-rendering-intent, preferred-attributes-supported
//   and pwg-raster-document-sheet-back left to the driver, PDF's
//   document-password-supported and overrides-supported missing:
//   AddEverywhereAttributes (here);
//   Conformance.PassesCupsIppTests/ipp_everywhere_test.
// - Answers built from many threads share the printer's collections (cut
//   answers, then a crash): pappl13/answer-collections.cpp; ConcurrentAnswers.*.
// - Client connections unbounded in count, time and size, the system
//   deleted under its client threads, one loopback family only:
//   pappl13/client-connections.cpp; Connections.*, Listening.*, ConnectionsAtShutdown.*
//   (each named beside its part there).
// - papplClientGetForm stops reading at 2 MB of body and then finds no file:
//   web/preview-pages.cpp reads the upload itself; PreviewTest.UploadLimitIsTheFilesOwn.
// - The session key (the web forms' token) made by every client that asks
//   at once after the start, their forms refused: PrimeSessionKey (here);
//   SessionKey.ClientsAskingAtOnceAfterTheStartGetOneKey (hooks_test.cpp;
//   every run).
// - Add Printer's address field drops HOST:PORT, no file device offered:
//   web/add-printer-page.h/.cpp, the app's own page; app_web_browser,
//   AddPrinterDevice (addprinter_test.cpp).  A file device PAPPL cannot use
//   answered "Unsupported smi55357-device-uri uri value.": web/add-printer-page.cpp
//   (FileDeviceProblem, from server/requests.cpp); UserTest.DevicesThatCannotBeUsed
//   SayWhatToDo, AddPrinterDevice.FileUrisTheServerCannotWriteSayWhatToDo.
//   modify -v answered with success and the device kept: server/command-line.cpp;
//   UserTest.DevicesThatCannotBeUsedSayWhatToDo.
// - The printing defaults page shows lengths in 1/100 mm: web/label-page.cpp
//   leaves them out there (papplPrinterGetDriverData while server/auth.cpp serves
//   that page) and the Label page takes them in mm;
//   SizesTest.SettingsTakeLengthsAndSayWhatFits.
// - What a Set-Printer-Attributes carries for the app (the tear offset,
//   sizes at hand, saved sizes) taken as the request is read, before any
//   authorization: server/requests.cpp sets it from papplClientIsAuthorized's yes;
//   Rights.AnotherLocalUserCannotChangeTheBlocksOrPauseThePrinter.
//
// Shared cursors
// - Lookups and writes of one attribute set move its one cursor (a job's
//   media lost): pappl13/attribute-cursor.cpp, every lookup and write takes its turn;
//   SharedCursor.LookupsFindTheJobsMediaWhileItsAttributesAreWritten
//   (hooks_test.cpp, linked with the file; every run).
// - cupsArrayIndex walks move the array's one cursor (a printer "not
//   found"): pappl13/array-cursor.cpp; SharedCursor.ArrayIndexGivesTheElementAskedFor
//   FromManyThreads (hooks_test.cpp; every run).
//
// State
// - A job's acceptance answered before it is on disk, and without
//   job-state-reasons: pappl13/saved-before-answer.cpp; KilledAfterAccepting.*,
//   SizesTest.AHeldJobsAnswerSaysWhyItWaits.  A job id given out again
//   after a crash: pappl13/job-ids.h/.cpp;
//   KilledMidJob.RestartWithTheStateDiskFullPrintsEveryJobAndKeepsThePrinter.
// - Queued jobs started only when another job arrives or ends, locks taken
//   in two orders, a job printed whole saved later as completed, the whole
//   state saved in the main loop after every change: pappl13/state-file.h/.cpp;
//   KilledMidJob.RestartPrintsEveryJobAndKeepsThePrinter,
//   JobOrder.TheQueueKeepsItsOrderAfterAKill,
//   KilledAfterAccepting.JobsTakenWholeStayCompleted.
// - Ended jobs kept far past MaxCompletedJobs, the last save before the
//   system goes: pappl13/job-history.cpp, pappl13/job-history.h; AppHistory.* (named there).
//
// Command line, discovery and the printer's description
// - The server started from argv[0] without a PATH search: server/command-line.h/.cpp
//   (UseOwnPath); AppFirstStart.ACommandRunByNameStartsItsOwnServer.
//   submit's -n sends no copies, -t a second job-name (CopiesAsOption,
//   DropRepeatedJobName), "status -d" shows no printer (server/command-line-query.cpp);
//   UserTest.CommandLineDoesWhatItsManualSays.  "status" glues the reasons
//   to the date, shows 1970, ends with 0 without a server: server/command-line-query.cpp;
//   StatusLine.PartsReasonsFromTheDateAndGivesTimesThatExist,
//   UserTest.StatusShowsTheWebAddressAndFailsWithoutAServer.
// - Device discovery without an mDNS daemon ends the process; a printer
//   added while the server runs not advertised: server/dnssd.cpp;
//   Discovery.DevicesAndTheAddPrinterPageWorkWithoutAnMdnsDaemon,
//   Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete.
// - printer-location, -organization and -organizational-unit stored
//   nowhere: pappl13/printer-location.cpp;
//   Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Notes the request's printer-location, -organization and
// -organizational-unit for pappl13/printer-location.cpp; called as each request is read.
void NoteDescriptionValues(ipp_t *request);

// Adds what IPP Everywhere asks of every printer and PAPPL leaves to the
// driver.
void AddEverywhereAttributes(ipp_t *attrs);

// Makes the system's session key before any client asks for it (a first
// key would otherwise be made by each client asking at once; see above).
void PrimeSessionKey(pappl_system_t *system);

}  // namespace druvapp
