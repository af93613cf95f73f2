// A PDF's document-password, from its request to its job's renderer.
// PAPPL 1.3 knows no document-password: the app takes it out of the
// request as the server reads it (PAPPL would log the request's values),
// keeps it in memory for the job alone, and hands it to the renderer
// through a pipe (a command line is open to every local user in /proc).
// It is never logged, saved with the job or written to a file; a job whose
// server restarts has lost it.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace druvapp {

// The most octets a document-password may have.
inline constexpr int kMaxDocumentPassword = 1023;

// Takes a request's document-password out of it (as it is read): kept for
// the job the request makes or names.
void TakeDocumentPassword(ipp_t *request);

// The system's events: a job made by this thread's request gets the
// password it brought; an ended job's password is forgotten.
void PasswordEvent(pappl_job_t *job, pappl_event_t event);

// The job's document-password, or "".
std::string DocumentPassword(pappl_job_t *job);

}  // namespace druvapp
