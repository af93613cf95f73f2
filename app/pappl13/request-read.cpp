// The fault: PAPPL 1.3.1 has no hook before it acts on an IPP request.  A
// job with a value the printer does not support is made and then fails, a
// default is stored unchecked, an operation whose rights PAPPL gets wrong
// runs, and a request's password or description values reach PAPPL's own
// handling (and its log) as sent.
//
// The fix: the program's own ippRead, the libcups call PAPPL's client
// threads read each request with.  It reads the message as libcups does,
// its bytes watched as they come (pappl13/ipp-nesting.h), and stops at the
// body's end, where libcups waited ten seconds for bytes a client had said
// it would not send; the request read whole then goes to the app's readers:
// the document password taken out, the printer and the description values
// noted, the command line's repeated job name dropped, a client's raster
// diverted, the app's checks (server/requests.h), the operations the app
// answers itself renamed.  PAPPL then acts on what they left.
//
// The test: UserTest.BadJobValuesAreRefusedBeforeAJobIsMade (the refusal
// named, no job made), with ServerTest.AFormatTheAppCannotPrintIsRefusedAtTheDoor
// and Requests.CollectionsNestedTooDeepAreRefusedAsTheyAreRead.
//
// Upstream: no upstream fix known (no release adds a hook before a request
// is acted on).
#include <cups/ipp.h>
#include <pappl/pappl.h>

#include <cerrno>
#include <cstddef>

#include "jobs/document-passwords.h"
#include "pappl13/answer-values.h"
#include "pappl13/command-line.h"
#include "pappl13/ipp-nesting.h"
#include "pappl13/operation-rights.h"
#include "pappl13/pappl13.h"
#include "pappl13/raster-job.h"
#include "server/requests.h"

namespace druvapp {
namespace {

// The message this client thread is reading.  A connection that does not
// block gives libcups the header in one call and the attributes in the
// next: the watch goes on with the same message.
struct WireRead {
  http_t *http = nullptr;
  ipp_t *ipp = nullptr;
  http_state_t body = HTTP_STATE_ERROR;  // the connection's state while its body lasts
  NestingWatch watch;
};
thread_local WireRead t_wire;

// As libcups reads a message from a connection: whole pieces, waiting
// where the connection does not block; then the watch.  Unlike libcups it
// stops at the body's end (the connection's state moves on there): a
// message cut short is refused at once.
ssize_t ReadWatched(void *context, ipp_uchar_t *buffer, size_t length) {
  auto *read = static_cast<WireRead *>(context);
  http_t *http = read->http;
  std::size_t got = 0;
  ssize_t last = 0;
  constexpr int kWaitMs = 10000;
  while (got < length && httpGetState(http) == read->body) {
    if (!httpGetBlocking(http) && !httpGetReady(http) && !httpWait(http, kWaitMs)) {
      last = -1;
      break;
    }
    last = httpRead2(http, reinterpret_cast<char *>(buffer) + got, length - got);
    if (last < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (last <= 0) {
      break;
    }
    got += static_cast<std::size_t>(last);
  }
  if (got > 0 && !read->watch.Take(buffer, got)) {
    return -1;
  }
  return got == 0 && last < 0 ? -1 : static_cast<ssize_t>(got);
}

}  // namespace
}  // namespace druvapp

extern "C" ipp_state_t ippRead(http_t *http, ipp_t *ipp) {
  if (!http || !ipp) {
    return IPP_STATE_ERROR;
  }
  druvapp::WireRead &read = druvapp::t_wire;
  if (read.ipp != ipp || ippGetState(ipp) == IPP_STATE_IDLE) {
    read = druvapp::WireRead{http, ipp, httpGetState(http), {}};
  }
  read.http = http;
  const ipp_state_t state =
      ippReadIO(&read, druvapp::ReadWatched, httpGetBlocking(http), nullptr, ipp);
  if (read.watch.too_deep()) {
    druvapp::LogNestedTooDeep(http);
  }
  if (state == IPP_STATE_DATA) {
    const http_state_t http_state = httpGetState(http);
    if (http_state == HTTP_STATE_POST_RECV || http_state == HTTP_STATE_POST_SEND) {
      druvapp::TakeDocumentPassword(ipp);
    }
    druvapp::NoteRequestPrinter(ipp);
    druvapp::NoteDescriptionValues(ipp);
    druvapp::DropRepeatedJobName(http, ipp);
    druvapp::DivertClientRaster(http, ipp);
    druvapp::CheckRequest(http, ipp);
    druvapp::TakeOverOperation(http, ipp);
  }
  return state;
}
