// The system's state on disk: whole saves to a new file with a backup,
// each accepted job's record in a journal between them, the queue started
// after a restart (state-file.cpp says what PAPPL 1.3.1 does instead).
#pragma once

#include <pappl/pappl.h>
#include <pthread.h>

#include <functional>
#include <string>

namespace druvapp {

// Calls `read` for every printer with the system's and the printers' locks
// held for reading, taken in an order that cannot deadlock against PAPPL
// 1.3.1's own (see pappl13/state-file.cpp).  `read` may only read the printer.
void ForEachPrinterLocked(pappl_system_t *system,
                          const std::function<void(pappl_printer_t *)> &read);

// A printer's own lock, PAPPL 1.3.1's private one; only to be tried, never
// waited for, by a thread holding the system's lock (see PrintersLocked).
pthread_rwlock_t *PrinterLockOf(pappl_printer_t *printer);

// Whole saves, coalesced: PAPPL's save callback asks for one after its
// changes (AskForSave), and a thread of its own writes one save for all
// the changes of the next second, `prepare` (the app's own stores and
// bounds) run first.  Neither PAPPL's main loop nor a client waits for it;
// a job's acceptance is on disk through its own record (SaveJobNow).
void KeepState(pappl_system_t *system, const std::string &path,
               std::function<void(pappl_system_t *)> prepare);
bool AskForSave(pappl_system_t *system);
// Before the system goes (pappl13/job-history.cpp): waits for a save under way,
// makes the last one when changes wait, and returns once it is in place;
// no save of the keeper's touches the system after it.
void CloseStateKeeping(pappl_system_t *system);

// Saves the state to `path`: written at once, synced and put in place by a
// thread of its own.  When it cannot be, the old file is left whole and the
// cause logged at error level (false when PAPPL could not write it).
bool SaveStateFile(pappl_system_t *system, const std::string &path);
// The same, returning once this save or a later one is synced and in
// place: true when it is, false when it could not be (the cause logged).
// Takes the system's lock: not to be called with any of PAPPL's held.
bool SaveStateFileNow(pappl_system_t *system, const std::string &path);
// Saves only the job, with its attributes (the job's set, PAPPL keeps it
// private): its record is appended to the state's journal and synced.
// True once it is on disk; false when it could not be (the caller saves the
// whole state instead).  Takes the job's and no other of PAPPL's locks.
bool SaveJobNow(pappl_system_t *system, const std::string &path, pappl_job_t *job,
                ipp_t *attributes);
// Once PAPPL has ended a job recorded as sent (RecordJobSent), from the
// job's event.
void ForgetJobSent(pappl_printer_t *printer, pappl_job_t *job);
// Waits until the last save is in place (before the program ends).
void FlushStateFile();

// Loads the state from `path` or its backup.  A job that was printing when
// the server died is put back in the queue, to be printed again from its
// start.
void LoadStateFile(pappl_system_t *system, const std::string &path);

// After the start: queued jobs are started, and the stored values of
// printers that no longer exist are removed so that no new printer gets
// them.
// PAPPL 1.3.1 saves its state on changes of printers and at the end of
// jobs, not when a job arrives: a queued job would be lost with a crash
// before the next save.  Each new job marks the state changed for a few
// seconds (its document arrives after the job is created), and a timer of
// the main loop has it saved within a second.
void NoteJobCreated();
void SaveNewJobs(pappl_system_t *system);

// From then on a successful answer that gives a client a job id waits
// until the job is saved to `path` (SaveJobNow, else SaveStateFileNow); an
// answer whose save failed says so in its status message (pappl13/saved-before-answer.cpp,
// in the program only).
void SaveBeforeAccepting(pappl_system_t *system, const std::string &path);
// From then on the job path records each job sent whole in the state at
// `path`, synced before PAPPL ends the job, so that a kill -9 in between
// neither prints it again nor calls it aborted.  RecordJobSent does; false, with the cause in the
// job's log, when it could not, and before RecordSentJobsIn (a test of the
// job path alone).
void RecordSentJobsIn(const std::string &path);
bool RecordJobSent(pappl_job_t *job, int impressions);

// Runs in a thread of its own once the system runs.
void StartQueuedJobs(pappl_system_t *system, const std::string &state_directory);

}  // namespace druvapp
