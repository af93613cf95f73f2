#include "jobs/document-passwords.h"

#include <cstring>
#include <map>
#include <mutex>

namespace druvapp {
namespace {

// A string's bytes overwritten before it goes.
void Wipe(std::string *text) {
  if (!text->empty()) {
    explicit_bzero(text->data(), text->size());
  }
  text->clear();
}

std::mutex g_lock;
// By job id (the system's jobs are numbered across its printers).
std::map<int, std::string> g_passwords;

// The password of the Print-Job this client thread read last.
thread_local std::string t_password;

}  // namespace

void TakeDocumentPassword(ipp_t *request) {
  Wipe(&t_password);
  ipp_attribute_t *attr = ippFindAttribute(request, "document-password", IPP_TAG_ZERO);
  if (!attr) {
    return;
  }
  std::string password;
  int length = 0;
  const void *value = ippGetOctetString(attr, 0, &length);
  if (ippGetValueTag(attr) == IPP_TAG_STRING && ippGetCount(attr) == 1 && value &&
      length <= kMaxDocumentPassword) {
    password.assign(static_cast<const char *>(value), static_cast<std::size_t>(length));
  }
  // Its bytes wiped in the request before it goes.
  if (value && length > 0) {
    explicit_bzero(const_cast<void *>(value), static_cast<std::size_t>(length));
  }
  ippDeleteAttribute(request, attr);
  ipp_attribute_t *job_id = ippFindAttribute(request, "job-id", IPP_TAG_INTEGER);
  if (ippGetOperation(request) == IPP_OP_SEND_DOCUMENT && job_id) {
    // The first one stays: another user's request naming the job cannot
    // change it.
    const std::lock_guard hold(g_lock);
    g_passwords.emplace(ippGetInteger(job_id, 0), std::move(password));
  } else if (ippGetOperation(request) == IPP_OP_PRINT_JOB) {
    t_password = std::move(password);
  }
  Wipe(&password);
}

void PasswordEvent(pappl_job_t *job, pappl_event_t event) {
  if (!job) {
    return;
  }
  if ((event & PAPPL_EVENT_JOB_CREATED) && !t_password.empty()) {
    const std::lock_guard hold(g_lock);
    g_passwords[papplJobGetID(job)] = std::move(t_password);
    Wipe(&t_password);
  }
  if (event & PAPPL_EVENT_JOB_COMPLETED) {
    const std::lock_guard hold(g_lock);
    if (auto found = g_passwords.find(papplJobGetID(job)); found != g_passwords.end()) {
      Wipe(&found->second);
      g_passwords.erase(found);
    }
  }
}

std::string DocumentPassword(pappl_job_t *job) {
  const std::lock_guard hold(g_lock);
  const auto found = g_passwords.find(papplJobGetID(job));
  return found == g_passwords.end() ? std::string() : found->second;
}

}  // namespace druvapp
