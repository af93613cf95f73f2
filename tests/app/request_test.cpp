// Requests any local user can send that once ended the server: values
// PAPPL reads as strings or numbers given in another syntax inside a
// collection, collections nested thousands deep, codes outside the enums
// they are read as.  Each is refused (client-error-attributes-or-values-
// not-supported or client-error-bad-request), nothing is queued or stored,
// and the server answers the next request.  Validate-Job answers as
// Print-Job does.
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "labels_printer_test.h"

namespace {

using druvapptest::AppServer;
using druvapptest::Wire;

// Sends IPP requests as plain bytes to a live print server and judges the HTTP and IPP status that
// come back. The bytes come from libcups by way of Wire, or are joined or patched by hand where a
// test needs an encoding out of the ordinary. Post carries them over a connection of its own and
// returns an Answer, which Refused judges and StatusText prints. Alive and Jobs then ask the
// server itself, so that a server gone down or a job kept shows as well. The tests work on the
// queue "labels" and put the short document below behind the attributes of Print-Job and
// Send-Document.
const std::string kRaw = "SIZE 2.000,1.000\r\nCLS\r\nPRINT 1,1\r\n";

// Both levels are kept because a request can be turned down at either: by an IPP status inside an
// HTTP 200, or by a bare HTTP status with no IPP message. The initial values stand for no answer
// at all.
struct Answer {
  http_status_t http = HTTP_STATUS_ERROR;
  int status = -1;  // the IPP status, -1 without an IPP answer
};

// Posts the bytes as an IPP request.
Answer Post(const AppServer &server, const std::string &body) {
  // Returned as it is when no connection can be made or the POST fails, so Refused is false for
  // it: a lost server does not pass for a refusal.
  Answer answer;
  http_t *http = server.Connect();
  if (!http) {
    return answer;
  }
  // Fields and length must be set before httpPost, which sends the header with them. The length is
  // that of the whole body, attributes and document together.
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  httpSetLength(http, body.size());
  if (httpPost(http, "/ipp/print") == 0) {
    httpWrite2(http, body.data(), body.size());
    // httpUpdate gives HTTP_STATUS_CONTINUE until the final status is in; an error ends the loop
    // too and stays in answer.http.
    while ((answer.http = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    ipp_t *response = ippNew();
    // The IPP status counts only if the whole message could be read. After any other HTTP status,
    // or a message cut short, it stays -1.
    if (answer.http == HTTP_STATUS_OK && ippRead(http, response) == IPP_STATE_DATA) {
      answer.status = ippGetStatusCode(response);
    }
    ippDelete(response);
  }
  httpClose(http);
  return answer;
}

// The third case is a request turned down with HTTP 400 before any IPP answer was made. Other
// errors, such as an unsupported document format or a dropped connection, are no refusal in this
// sense.
bool Refused(const Answer &answer) {
  return answer.status == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES ||
         answer.status == IPP_STATUS_ERROR_BAD_REQUEST ||
         (answer.status < 0 && answer.http == HTTP_STATUS_BAD_REQUEST);
}

std::string StatusText(const Answer &answer) {
  // The status is cast to ipp_status_t only when it is not -1, so "none" is printed in place of a
  // made-up IPP error name.
  return "HTTP " + std::to_string(answer.http) + ", IPP " +
         (answer.status < 0 ? std::string("none") : ippErrorString(ipp_status_t(answer.status)));
}

// A collection value of one member.
ipp_t *Holding(const std::function<void(ipp_t *)> &add) {
  // The caller owns the collection returned and hands it on to AddCollection, which releases it.
  ipp_t *col = ippNew();
  add(col);
  return col;
}

// Takes over `col`: ippAddCollection keeps a reference of its own, so the caller's is dropped here
// and `col` must not be used afterwards. Fill a collection before passing it.
void AddCollection(ipp_t *to, ipp_tag_t group, const char *name, ipp_t *col) {
  ippAddCollection(to, group, name, col);
  ippDelete(col);
}

void NoValue(ipp_t *col, const char *name) {
  // Members of a collection belong to no attribute group, hence IPP_TAG_ZERO here and in the other
  // member calls.
  ippAddOutOfBand(col, IPP_TAG_ZERO, IPP_TAG_NOVALUE, name);
}

// Dimensions are in hundredths of a millimetre, 2540 to the inch: 10160 by 15240 is 4 by 6 inches.
// Any tag but IPP_TAG_INTEGER makes x-dimension a keyword, while y-dimension stays good, so that x
// alone is at fault.
ipp_t *Size(ipp_tag_t x_tag) {
  ipp_t *size = ippNew();
  if (x_tag == IPP_TAG_INTEGER) {
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 10160);
  } else {
    ippAddString(size, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "x-dimension", nullptr, "wide");
  }
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 15240);
  return size;
}

// A media-col (or media-col-default, ...) value, at the name given.
struct BadMedia {
  const char *what;
  // A function and not a finished collection, because AddCollection uses one up and the same case
  // goes into several requests.
  std::function<ipp_t *()> col;
};

// Ten cases: four members without a value, three of the wrong syntax, two with the fault deeper
// down, and one well formed whose value the printer does not offer. The list is static, so the
// references callers hold stay valid. The first case is also used alone, by way of front(), in the
// test of a job's overrides.
const std::vector<BadMedia> &BadMediaCols() {
  static const std::vector<BadMedia> cases = {
      {"media-type without a value",
       [] { return Holding([](ipp_t *c) { NoValue(c, "media-type"); }); }},
      {"media-source without a value",
       [] { return Holding([](ipp_t *c) { NoValue(c, "media-source"); }); }},
      {"media-size-name without a value",
       [] { return Holding([](ipp_t *c) { NoValue(c, "media-size-name"); }); }},
      {"media-size without a value",
       [] { return Holding([](ipp_t *c) { NoValue(c, "media-size"); }); }},
      {"media-type an integer",
       [] {
         return Holding(
             [](ipp_t *c) { ippAddInteger(c, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-type", 5); });
       }},
      {"media-tracking an integer",
       [] {
         return Holding([](ipp_t *c) {
           ippAddInteger(c, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-tracking", 1);
         });
       }},
      {"media-source an integer",
       [] {
         return Holding(
             [](ipp_t *c) { ippAddInteger(c, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-source", 1); });
       }},
      {"x-dimension a keyword, one level down",
       [] {
         return Holding(
             [](ipp_t *c) { AddCollection(c, IPP_TAG_ZERO, "media-size", Size(IPP_TAG_KEYWORD)); });
       }},
      {"a member without a value, two levels down",
       [] {
         return Holding([](ipp_t *c) {
           // The dimensions are good, so the only fault is media-type at the bottom: media-col,
           // media-size, media-key-of-its-own, media-type. A check that stops at media-size would
           // let this through.
           ipp_t *size = Size(IPP_TAG_INTEGER);
           AddCollection(size, IPP_TAG_ZERO, "media-key-of-its-own",
                         Holding([](ipp_t *k) { NoValue(k, "media-type"); }));
           AddCollection(c, IPP_TAG_ZERO, "media-size", size);
         });
       }},
      {"media-type the printer has not",
       [] {
         return Holding([](ipp_t *c) {
           ippAddString(c, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, "glitter");
         });
       }},
  };
  return cases;
}

class Requests : public druvapptest::LabelsPrinterTest {
 protected:
  void SetUp() override {
    // Writing to a connection the server has already closed raises SIGPIPE, which by default ends
    // the test process. Ignored, the write merely fails and Post goes on to report what it got.
    std::signal(SIGPIPE, SIG_IGN);
    druvapptest::LabelsPrinterTest::SetUp();
    raw_ = server_.dir().file("raw.druv");
    druvtest::WriteFile(raw_, kRaw);
  }

  // A job operation's request with the job's values added by `add`.
  std::string JobRequest(ipp_op_t op, const std::function<void(ipp_t *)> &add, int job_id = 0) {
    // Only Send-Document needs a job_id; the other callers leave it 0. Create-Job gets no
    // document-format, since it brings no document.
    ipp_t *request = druvapptest::PrinterRequest(op, server_.uri("labels"), job_id);
    if (op != IPP_OP_CREATE_JOB) {
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "application/vnd.druv");
    }
    if (op == IPP_OP_SEND_DOCUMENT) {
      ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
    }
    // Run last, so that job attributes follow the operation group, as IPP orders them. Operation
    // attributes that `add` brings still join the group before it.
    add(request);
    std::string bytes = Wire(request);
    // A document follows directly on the end-of-attributes tag, with no length of its own; the
    // HTTP length set in Post marks its end.
    return op == IPP_OP_PRINT_JOB || op == IPP_OP_SEND_DOCUMENT ? bytes + kRaw : bytes;
  }

  // The ids of every job the printer has, ended ones too.
  std::vector<int> Jobs() {
    ipp_t *request = druvapptest::PrinterRequest(IPP_OP_GET_JOBS, server_.uri("labels"));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ipp_t *response = server_.Ask(request);
    std::vector<int> ids;
    // The answer carries one job-id per job, and each further find goes on from the last hit. An
    // answer without any gives an empty list, which looks like a printer without jobs, so check
    // Alive before trusting an empty result.
    for (ipp_attribute_t *a = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(response, "job-id", IPP_TAG_INTEGER)) {
      ids.push_back(ippGetInteger(a, 0));
    }
    ippDelete(response);
    return ids;
  }

  // Needs a complete request and answer, so it proves that the server still does its work and not
  // just that its process exists.
  bool Alive() { return !server_.PrinterAttribute("labels", "printer-state").empty(); }

  // Sends the request by each job operation: refused by every one (the
  // same answer from Validate-Job as from Print-Job), no job made, no
  // document taken, the server still there.
  void ExpectRefusedByEveryJobOperation(const std::function<void(ipp_t *)> &add) {
    // Taken anew on each call, because the good Create-Job further down leaves one more ended job
    // in the list every time. An ASSERT that fails in this helper leaves the helper only; the
    // calling test goes on with its next case.
    const std::vector<int> before = Jobs();
    const Answer validated = Post(server_, JobRequest(IPP_OP_VALIDATE_JOB, add));
    const Answer printed = Post(server_, JobRequest(IPP_OP_PRINT_JOB, add));
    const Answer created = Post(server_, JobRequest(IPP_OP_CREATE_JOB, add));
    EXPECT_TRUE(Refused(validated)) << "Validate-Job: " << StatusText(validated);
    EXPECT_TRUE(Refused(printed)) << "Print-Job: " << StatusText(printed);
    EXPECT_TRUE(Refused(created)) << "Create-Job: " << StatusText(created);
    EXPECT_EQ(validated.status, printed.status) << "Validate-Job answers as Print-Job";
    // Checked before the job lists are compared: a server that is gone could give an empty list,
    // equal to an empty `before`.
    ASSERT_TRUE(Alive()) << "the server ended";
    EXPECT_EQ(Jobs(), before);
    // A job made by a good Create-Job takes no document with the values.
    ipp_t *create = druvapptest::PrinterRequest(IPP_OP_CREATE_JOB, server_.uri("labels"));
    ipp_t *made = server_.Ask(create);
    ipp_attribute_t *id = ippFindAttribute(made, "job-id", IPP_TAG_INTEGER);
    const int job = id ? ippGetInteger(id, 0) : 0;
    ippDelete(made);
    ASSERT_GT(job, 0);
    // The job was created without any values of its own, so a refusal here can only come from what
    // `add` put into Send-Document.
    const Answer sent = Post(server_, JobRequest(IPP_OP_SEND_DOCUMENT, add, job));
    EXPECT_TRUE(Refused(sent)) << "Send-Document: " << StatusText(sent);
    ASSERT_TRUE(Alive()) << "the server ended at Send-Document";
    // Whether the job still waits or was ended is left open; it must only not have printed.
    // Cancelling it keeps it from waiting for a document that will not come.
    EXPECT_NE(server_.JobState("labels", job), IPP_JSTATE_COMPLETED);
    server_.Cancel("labels", job);
  }

  std::string raw_;
};

TEST_F(Requests, BadMembersOfAJobsMediaColAreRefusedAtAnyDepth) {
  for (const BadMedia &c : BadMediaCols()) {
    SCOPED_TRACE(c.what);
    // The lambda runs four times per case, once for each operation, and calls c.col() each time,
    // since every request uses up its collection.
    ExpectRefusedByEveryJobOperation(
        [&](ipp_t *request) { AddCollection(request, IPP_TAG_JOB, "media-col", c.col()); });
  }
  // In any collection, not only media-col.
  SCOPED_TRACE("a job's overrides");
  ExpectRefusedByEveryJobOperation([](ipp_t *request) {
    AddCollection(request, IPP_TAG_JOB, "overrides", BadMediaCols().front().col());
  });
  // Looks at the printed output and not at Jobs(), which is not empty here: every call above made
  // one job with a good Create-Job and cancelled it.
  EXPECT_EQ(server_.Outputs().size(), 0u) << "nothing was printed";
}

TEST_F(Requests, GoodMediaColIsTakenByEveryJobOperation) {
  const auto add = [](ipp_t *request) {
    ipp_t *col = ippNew();
    AddCollection(col, IPP_TAG_ZERO, "media-size", Size(IPP_TAG_INTEGER));
    ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, "black-mark");
    ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "main-roll");
    AddCollection(request, IPP_TAG_JOB, "media-col", col);
  };
  EXPECT_EQ(Post(server_, JobRequest(IPP_OP_VALIDATE_JOB, add)).status, IPP_STATUS_OK);
  const Answer printed = Post(server_, JobRequest(IPP_OP_PRINT_JOB, add));
  EXPECT_EQ(printed.status, IPP_STATUS_OK) << StatusText(printed);
  // One job, from Print-Job: Validate-Job checks the same values but makes none.
  EXPECT_EQ(Jobs().size(), 1u);
}

TEST_F(Requests, BadMembersOfAPrintersMediaDefaultsAreRefusedAndNothingIsStored) {
  // Read once before and once after all twenty requests, two attribute names by ten cases, so a
  // default changed along the way and left so shows at the end.
  const std::string before = server_.PrinterAttribute("labels", "media-col-default");
  for (const char *name : {"media-col-default", "media-col-ready"}) {
    for (const BadMedia &c : BadMediaCols()) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      ipp_t *request =
          druvapptest::PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, server_.uri("labels"));
      AddCollection(request, IPP_TAG_PRINTER, name, c.col());
      const Answer answer = Post(server_, Wire(request));
      EXPECT_TRUE(Refused(answer)) << StatusText(answer);
      ASSERT_TRUE(Alive()) << "the server ended";
    }
  }
  EXPECT_EQ(server_.PrinterAttribute("labels", "media-col-default"), before);
}

// Validate-Job gives the answer Print-Job gives, for values PAPPL checks
// and the app checks alike.
TEST_F(Requests, ValidateJobAnswersAsPrintJob) {
  // The tag decides which field counts: integer and enum cases send `number`, others send `text`,
  // and a null `text` with another tag sends an out-of-band value. So {"compression", ...,
  // IPP_TAG_NOVALUE, nullptr, 0} goes out without a value and is traced as "compression 0".
  struct Case {
    const char *name;
    ipp_tag_t group, tag;
    const char *text;
    int number;
  };
  const Case cases[] = {
      {"document-format", IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "text/x-unknown", 0},
      {"document-format", IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "image/png", 0},
      {"compression", IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "zip", 0},
      {"compression", IPP_TAG_OPERATION, IPP_TAG_NOVALUE, nullptr, 0},
      {"job-name", IPP_TAG_OPERATION, IPP_TAG_INTEGER, nullptr, 7},
      {"copies", IPP_TAG_JOB, IPP_TAG_INTEGER, nullptr, 0},
      {"copies", IPP_TAG_JOB, IPP_TAG_KEYWORD, "two", 0},
      {"orientation-requested", IPP_TAG_JOB, IPP_TAG_ENUM, nullptr, 99},
      {"print-quality", IPP_TAG_JOB, IPP_TAG_ENUM, nullptr, 0x7fffffff},
      {"sides", IPP_TAG_JOB, IPP_TAG_KEYWORD, "two-sided-long-edge", 0},
      {"job-hold-until", IPP_TAG_JOB, IPP_TAG_KEYWORD, "someday", 0},
      {"media", IPP_TAG_JOB, IPP_TAG_NOVALUE, nullptr, 0},
      {"media", IPP_TAG_JOB, IPP_TAG_INTEGER, nullptr, 4},
      {"print-color-mode", IPP_TAG_JOB, IPP_TAG_INTEGER, nullptr, 1},
      {"output-bin", IPP_TAG_JOB, IPP_TAG_NOVALUE, nullptr, 0},
      {"print-scaling", IPP_TAG_JOB, IPP_TAG_NOVALUE, nullptr, 0},
      {"copies", IPP_TAG_JOB, IPP_TAG_INTEGER, nullptr, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.text ? c.text : std::to_string(c.number)));
    const auto add = [&](ipp_t *request) {
      if (std::strcmp(c.name, "document-format") == 0) {
        // JobRequest has already put in a good document-format; without this the request would
        // carry two, and the good one could hide the bad. IPP_TAG_ZERO finds the attribute
        // whatever its syntax.
        ippDeleteAttribute(request, ippFindAttribute(request, c.name, IPP_TAG_ZERO));
      }
      if (c.tag == IPP_TAG_INTEGER || c.tag == IPP_TAG_ENUM) {
        ippAddInteger(request, c.group, c.tag, c.name, c.number);
      } else if (c.text) {
        ippAddString(request, c.group, c.tag, c.name, nullptr, c.text);
      } else {
        ippAddOutOfBand(request, c.group, c.tag, c.name);
      }
    };
    const Answer validated = Post(server_, JobRequest(IPP_OP_VALIDATE_JOB, add));
    const Answer printed = Post(server_, JobRequest(IPP_OP_PRINT_JOB, add));
    // Only equality is asked for, not refusal: the table may hold values the server takes, as long
    // as both operations agree on them.
    EXPECT_EQ(validated.status, printed.status)
        << "Validate-Job " << StatusText(validated) << ", Print-Job " << StatusText(printed);
    ASSERT_TRUE(Alive()) << "the server ended";
  }
  // The jobs taken (one held until a time it does not know) are ended, so
  // that the server stops at once.
  server_.Send(druvapptest::PrinterRequest(IPP_OP_CANCEL_JOBS, server_.uri("labels")));
}

// A contact (the printer's, the system's) whose name is no name is
// refused: PAPPL took an integer for the name, and one without a value for
// the system's.
TEST_F(Requests, ContactsWhoseMembersPapplCannotReadAreRefused) {
  const std::string before = server_.PrinterAttribute("labels", "printer-contact-col");
  // Builds a fresh contact for each request. Its contact-uri is good, so that only the name can be
  // the reason for a refusal.
  const auto contact = [](bool no_value) {
    return Holding([&](ipp_t *c) {
      if (no_value) {
        NoValue(c, "contact-name");
      } else {
        ippAddInteger(c, IPP_TAG_ZERO, IPP_TAG_INTEGER, "contact-name", 7);
      }
      ippAddString(c, IPP_TAG_ZERO, IPP_TAG_URI, "contact-uri", nullptr, "mailto:a@example.com");
    });
  };
  for (const bool no_value : {true, false}) {
    SCOPED_TRACE(no_value ? "without a value" : "an integer");
    ipp_t *set = druvapptest::PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, server_.uri("labels"));
    AddCollection(set, IPP_TAG_PRINTER, "printer-contact-col", contact(no_value));
    const Answer printer = Post(server_, Wire(set));
    EXPECT_TRUE(Refused(printer)) << StatusText(printer);
    ASSERT_TRUE(Alive()) << "the server ended";
    ipp_t *system = ippNewRequest(IPP_OP_SET_SYSTEM_ATTRIBUTES);
    // Post sends this to /ipp/print like the rest; it is the system-uri attribute that names the
    // system as the target.
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(server_.port()) + "/ipp/system";
    ippAddString(system, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, uri.c_str());
    ippAddString(system, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    AddCollection(system, IPP_TAG_SYSTEM, "system-contact-col", contact(no_value));
    const Answer answer = Post(server_, Wire(system));
    EXPECT_TRUE(Refused(answer)) << StatusText(answer);
    ASSERT_TRUE(Alive()) << "the server ended";
  }
  EXPECT_EQ(server_.PrinterAttribute("labels", "printer-contact-col"), before);
}

// A job made by Create-Job while the printer holds new jobs, released
// before its document came: PAPPL started it without a format and ended.
TEST_F(Requests, AJobReleasedBeforeItsDocumentWaitsForIt) {
  // The order is the test: hold new jobs, create one, release it while it has no document, and
  // only then send the document. The job must survive the release and then print as usual.
  ASSERT_EQ(server_.Send(druvapptest::PrinterRequest(IPP_OP_HOLD_NEW_JOBS, server_.uri("labels"))),
            IPP_STATUS_OK);
  ipp_t *made = server_.Ask(druvapptest::PrinterRequest(IPP_OP_CREATE_JOB, server_.uri("labels")));
  ipp_attribute_t *id = ippFindAttribute(made, "job-id", IPP_TAG_INTEGER);
  const int job = id ? ippGetInteger(id, 0) : 0;
  ippDelete(made);
  ASSERT_GT(job, 0);
  ASSERT_EQ(server_.Send(
                druvapptest::PrinterRequest(IPP_OP_RELEASE_HELD_NEW_JOBS, server_.uri("labels"))),
            IPP_STATUS_OK);
  ASSERT_TRUE(Alive()) << "the server ended";
  // Nothing is added: JobRequest itself supplies the format and last-document, which is all the
  // waiting job still needs.
  const Answer sent = Post(server_, JobRequest(
                                        IPP_OP_SEND_DOCUMENT, [](ipp_t *) {}, job));
  EXPECT_EQ(sent.status, IPP_STATUS_OK) << StatusText(sent);
  const druvapptest::JobResult ended = server_.Wait("labels", job);
  EXPECT_EQ(ended.state, IPP_JSTATE_COMPLETED) << ended.message;
  ASSERT_TRUE(Alive()) << "the server ended";
}

// The bytes of a job request whose media-col holds media-col members
// `depth` levels deep in all.
std::string Nested(const AppServer &server, ipp_op_t op, int depth) {
  // Encoded by hand, so that no chain of ten thousand ipp_t has to be built and written. For depth
  // 3 one collection is opened as the attribute, two more as members, and three end tags follow.
  // Each further level costs 24 bytes, so depth 10000 makes about 240 KB.
  std::string bytes = Wire(druvapptest::PrinterRequest(op, server.uri("labels")));
  bytes.pop_back();  // the end-of-attributes tag
  const std::string name = "media-col";
  // IPP lengths are two bytes, high byte first: "media-col" has 9 characters, so 00 09. The braces
  // matter, as a string made from a literal starting with a zero byte would be empty. The high
  // byte is fixed at 0, so names must stay under 256 characters.
  const std::string length = {'\0', static_cast<char>(name.size())};
  const std::string none = {'\0', '\0'};
  bytes += '\x02';  // the job's group
  bytes += '\x34' + length + name + none;
  for (int level = 1; level < depth; ++level) {
    // A member's name travels as the value of an attribute that has no name; the member's own
    // value follows, nameless too.
    bytes += '\x4a' + none + length + name;  // the member's name
    bytes += '\x34' + none + none;
  }
  for (int level = 0; level < depth; ++level) {
    bytes += '\x37' + none + none;
  }
  return bytes + '\x03';
}

TEST_F(Requests, CollectionsNestedTooDeepAreRefusedAsTheyAreRead) {
  EXPECT_EQ(Post(server_, Nested(server_, IPP_OP_VALIDATE_JOB, 10)).status, IPP_STATUS_OK)
      << "ten levels are taken";
  // 11 is the first depth past the limit, and 10000 is deep enough to tell a reader that stops at
  // the limit from one that recurses to the bottom first.
  for (const int depth : {11, 10000}) {
    SCOPED_TRACE(depth);
    for (const ipp_op_t op : {IPP_OP_VALIDATE_JOB, IPP_OP_PRINT_JOB}) {
      const Answer answer = Post(server_, Nested(server_, op, depth));
      // Stricter than Refused: the message is given up while being read, so HTTP 400 must come
      // back, not an IPP status.
      EXPECT_EQ(answer.http, HTTP_STATUS_BAD_REQUEST) << StatusText(answer);
      ASSERT_TRUE(Alive()) << "the server ended";
    }
  }
  // Logged as the client's fault, a warning, not as an error of the server's.
  const std::string log = server_.log();
  const std::size_t line = log.find("nest more than 10 levels deep");
  ASSERT_NE(line, std::string::npos);
  // rfind gives the line break before the match, and the next character starts the log line. On
  // the very first line it gives npos, and npos + 1 wraps to 0, which is the right start as well.
  EXPECT_EQ(log.substr(log.rfind('\n', line) + 1, 2), "W ");
  EXPECT_TRUE(Jobs().empty());
}

// Malformed values libcups reads but writes by a NULL string: refused, and
// the answer and the saved job do not end the server.
TEST_F(Requests, ValuesLibcupsCannotWriteBackAreRefused) {
  const std::string none = {'\0', '\0'};
  // A two-byte length and then the text, the form both an attribute's name and a member name's
  // value take.
  auto named = [](const std::string &name) {
    return std::string{'\0', static_cast<char>(name.size())} + name;
  };
  const struct {
    const char *what;
    std::string job_group;  // after the job group's tag
  } cases[] = {
      {"a member of a tag IPP does not define", '\x34' + named("media-col") + none + '\x4a' + none +
                                                    named("media-type") + '\x40' + none + none +
                                                    '\x37' + none + none},
      {"a member's name without its value", '\x34' + named("media-col") + none + '\x4a' + none +
                                                named("media-type") + '\x37' + none + none},
      {"an attribute of a tag IPP does not define", '\x43' + named("media-type") + none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const ipp_op_t op : {IPP_OP_VALIDATE_JOB, IPP_OP_PRINT_JOB, IPP_OP_CREATE_JOB}) {
      std::string bytes = Wire(druvapptest::PrinterRequest(op, server_.uri("labels")));
      // Takes off the end-of-attributes tag so the job group can be appended; the tag is put back
      // after it, and Print-Job's document must come after that.
      bytes.pop_back();
      bytes += '\x02' + c.job_group + '\x03';
      const Answer answer = Post(server_, op == IPP_OP_PRINT_JOB ? bytes + kRaw : bytes);
      EXPECT_TRUE(Refused(answer)) << ippOpString(op) << ": " << StatusText(answer);
      ASSERT_TRUE(Alive()) << "the server ended at " << ippOpString(op);
    }
  }
  EXPECT_TRUE(Jobs().empty());
}

// The bytes with the units of the printer-resolution value set to `units`.
std::string WithUnits(std::string bytes, const std::string &name, unsigned char units) {
  // For "printer-resolution", 18 characters, the units are at offset 18 + 2 + 8 = 28 from the
  // start of the name. The first match counts, so pass the full name: a shorter one that begins a
  // longer name would put the byte in the wrong place. Bytes without the name, or too short, come
  // back unchanged.
  const std::size_t at = bytes.find(name);
  // The name, the value's length (2), x and y (4 each), then the units.
  if (at != std::string::npos && at + name.size() + 10 < bytes.size()) {
    bytes[at + name.size() + 10] = static_cast<char>(units);
  }
  return bytes;
}

// Values the server reads as enums: one outside the enum is refused, or
// answered as unknown, and never read as the enum (the sanitizer build's
// server ends at such a read).
TEST_F(Requests, CodesOutsideTheirEnumsAreAnsweredWithoutUndefinedBehaviour) {
  const auto resolution = [](const char *name, ipp_tag_t group) {
    // Captures by value, because `name` and `group` are parameters of the outer lambda and are
    // gone by the time the inner one runs.
    return
        [=](ipp_t *request) { ippAddResolution(request, group, name, IPP_RES_PER_INCH, 203, 203); };
  };
  for (const ipp_op_t op : {IPP_OP_VALIDATE_JOB, IPP_OP_PRINT_JOB}) {
    SCOPED_TRACE(ippOpString(op));
    const Answer answer =
        Post(server_, WithUnits(JobRequest(op, resolution("printer-resolution", IPP_TAG_JOB)),
                                "printer-resolution", 203));
    // IPP knows units 3 (per inch) and 4 (per centimetre), so 203 is neither. It is patched into
    // the finished bytes, which spares the test from making such an ipp_res_t value itself.
    EXPECT_TRUE(Refused(answer)) << StatusText(answer);
    ASSERT_TRUE(Alive());
  }
  ipp_t *set = druvapptest::PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, server_.uri("labels"));
  resolution("printer-resolution-default", IPP_TAG_PRINTER)(set);
  const Answer answer = Post(server_, WithUnits(Wire(set), "printer-resolution-default", 203));
  EXPECT_TRUE(Refused(answer)) << StatusText(answer);
  ASSERT_TRUE(Alive());

  for (const unsigned code : {0x8000u, 0xFFFFu, 0x6D02u}) {
    SCOPED_TRACE(code);
    std::string bytes =
        Wire(druvapptest::PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, server_.uri("labels")));
    // The operation code is in bytes 2 and 3, after the two version bytes: 0x6D02 becomes 6D 02.
    // The rest is a good Get-Printer-Attributes request, so only the code can be the reason for
    // the answer, which must be exactly "operation not supported".
    bytes[2] = static_cast<char>(code >> 8);
    bytes[3] = static_cast<char>(code & 0xFF);
    const Answer unknown = Post(server_, bytes);
    EXPECT_EQ(unknown.status, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED) << StatusText(unknown);
    ASSERT_TRUE(Alive());
  }
  EXPECT_TRUE(Jobs().empty());
}

}  // namespace
