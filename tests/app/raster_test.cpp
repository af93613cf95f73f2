// A client's PWG or Apple raster is spooled like any other document and
// printed in its job's own thread: every way of sending one prints the same
// labels, it waits behind a busy printer instead of being refused, it can
// be held, and the server keeps answering Get-Printer-Attributes while such
// jobs arrive.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "fake_printer.h"
#include "numbered_label.h"
#include "raster_writer.h"

namespace {

using druvapptest::AppServer;
using druvapptest::FakePrinter;
using druvapptest::JobResult;
using Clock = std::chrono::steady_clock;

// Two 2 x 1 inch pages at 203 dpi, two copies each.
std::string TwoPages(cups_mode_t mode) {
  std::vector<druvtest::RasterPage> pages;
  for (int p = 0; p < 2; ++p) {
    druvtest::RasterPage page;
    page.header = druvtest::MakeHeader(406, 203, 8, 203, 203, 144, 72);
    page.header.NumCopies = 2;
    page.data.assign(406u * 203u, 0);
    for (std::size_t i = 0; i < page.data.size(); ++i) {
      if ((i % 406) / 20 % 2 == static_cast<std::size_t>(p) && i / 406 > 50) {
        page.data[i] = 255;  // ink
      }
    }
    if (mode == CUPS_RASTER_WRITE_APPLE) {
      // Apple raster is white-high grey.
      page.header.cupsColorSpace = CUPS_CSPACE_SW;
      for (std::uint8_t &sample : page.data) {
        sample = static_cast<std::uint8_t>(255 - sample);
      }
    }
    pages.push_back(page);
  }
  return druvtest::RasterBytes(pages, mode);
}

struct Sent {
  ipp_status_t status = IPP_STATUS_OK;
  std::string message;
  int id = 0;
};

ipp_t *Request(ipp_op_t op, const std::string &uri, const std::string &name) {
  ipp_t *request = druvapptest::PrinterRequest(op, uri);
  if (!name.empty()) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  }
  return request;
}

// Print-Job, or Create-Job and Send-Document, of the file; format nullptr
// sends none.  A hold keeps the job until it is released; `detected` is
// sent as the document's document-format-detected.
Sent SendJob(const AppServer &server, const std::string &printer, const std::string &file,
             const char *format, bool send_document, const std::string &name, bool hold = false,
             const char *detected = nullptr) {
  Sent sent;
  http_t *http = server.Connect();
  const std::string uri = server.uri(printer);
  ipp_t *request = Request(send_document ? IPP_OP_CREATE_JOB : IPP_OP_PRINT_JOB, uri, name);
  if (format && !send_document) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  }
  if (hold) {
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  }
  ipp_t *response = send_document ? cupsDoRequest(http, request, "/ipp/print")
                                  : cupsDoFileRequest(http, request, "/ipp/print", file.c_str());
  sent.status = cupsLastError();
  sent.message = cupsLastErrorString();
  if (ipp_attribute_t *id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
    sent.id = ippGetInteger(id, 0);
  }
  ippDelete(response);
  if (send_document && sent.id > 0) {
    request = Request(IPP_OP_SEND_DOCUMENT, uri, "");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", sent.id);
    ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
    if (format) {
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   format);
    }
    if (detected) {
      ippAddString(request, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format-detected", nullptr,
                   detected);
    }
    ippDelete(cupsDoFileRequest(http, request, "/ipp/print", file.c_str()));
    sent.status = cupsLastError();
    sent.message = cupsLastErrorString();
  }
  httpClose(http);
  return sent;
}

// Every attribute of a job as "name=value" text.
std::map<std::string, std::string> JobAttributes(const AppServer &server,
                                                 const std::string &printer, int id) {
  std::map<std::string, std::string> attrs;
  ipp_t *response =
      server.Ask(druvapptest::PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, server.uri(printer), id));
  for (ipp_attribute_t *attr = ippFirstAttribute(response); attr;
       attr = ippNextAttribute(response)) {
    if (ippGetName(attr) && ippGetGroupTag(attr) == IPP_TAG_JOB) {
      char text[1024];
      ippAttributeString(attr, text, sizeof text);
      attrs[ippGetName(attr)] += (attrs.count(ippGetName(attr)) ? "|" : "") + std::string(text);
    }
  }
  ippDelete(response);
  return attrs;
}

bool WaitForState(const AppServer &server, const std::string &printer, int id, int state,
                  int seconds = 30) {
  return druvapptest::WaitUntil([&] { return server.JobState(printer, id) == state; }, seconds);
}

class RasterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }

  // A printer whose first job cannot go out: it stays processing until it
  // is cancelled.  The blocking job's id.
  int BlockPrinter(FakePrinter &printer, const std::string &name) {
    EXPECT_EQ(server_.AddPrinterAt(name, "druv_4inch-203dpi", printer.uri()), "");
    std::string job = "SIZE 2.000,1.000\r\nCLS\r\nBITMAP 0,0,100,83886,0,";
    job.append(100u * 83886u, '\xff');
    job += "\r\nPRINT 1,1\r\n";
    const std::string file = server_.dir().file("blocker.druv");
    druvtest::WriteFile(file, job);
    const JobResult blocker = server_.Submit(name, file, "application/vnd.druv", "blocker");
    EXPECT_GT(blocker.id, 0) << blocker.status_message;
    EXPECT_TRUE(WaitForState(server_, name, blocker.id, IPP_JSTATE_PROCESSING));
    return blocker.id;
  }

  std::string File(const std::string &name, const std::string &bytes) {
    const std::string path = server_.dir().file(name);
    druvtest::WriteFile(path, bytes);
    return path;
  }

  AppServer server_;
};

TEST_F(RasterTest, EveryWayOfSendingARasterPrintsTheSameLabels) {
  ASSERT_EQ(server_.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const std::string pwg = File("two.pwg", TwoPages(CUPS_RASTER_WRITE_PWG));
  const std::string urf = File("two.urf", TwoPages(CUPS_RASTER_WRITE_APPLE));
  struct Case {
    const char *name;
    const std::string &file;
    const char *format;  // nullptr: none sent
    bool send_document;
    const char *supplied;            // the job's document-format-supplied
    const char *same_as;             // the case whose bytes it prints
    const char *labels;              // impressions: pages by copies
    const char *detected = nullptr;  // the client's own claim
  };
  const std::vector<Case> cases = {
      // An Apple raster's page header has no copy count.
      {"print-pwg", pwg, "image/pwg-raster", false, "image/pwg-raster", "print-pwg", "4"},
      {"print-urf", urf, "image/urf", false, "image/urf", "print-urf", "2"},
      {"print-octet-pwg", pwg, "application/octet-stream", false, "application/octet-stream",
       "print-pwg", "4"},
      {"print-none-urf", urf, nullptr, false, "", "print-urf", "2"},
      {"send-pwg", pwg, "image/pwg-raster", true, "image/pwg-raster", "print-pwg", "4"},
      // Typed at the request: PAPPL would type it once more.
      {"send-octet-urf", urf, "application/octet-stream", true, "image/urf", "print-urf", "2"},
      // The server's to say, and it would choose PAPPL's own raster path.
      {"send-pwg-claimed", pwg, "image/pwg-raster", true, "image/pwg-raster", "print-pwg", "4",
       "image/pwg-raster"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Sent sent =
        SendJob(server_, "labels", c.file, c.format, c.send_document, c.name, false, c.detected);
    ASSERT_EQ(sent.status, IPP_STATUS_OK) << sent.message;
    ASSERT_TRUE(WaitForState(server_, "labels", sent.id, IPP_JSTATE_COMPLETED));
    const std::string out = server_.output(c.name);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out, server_.output(c.same_as));
    const auto attrs = JobAttributes(server_, "labels", sent.id);
    EXPECT_EQ(attrs.count("document-format-supplied") ? attrs.at("document-format-supplied") : "",
              c.supplied);
    EXPECT_EQ(attrs.at("job-impressions"), c.labels);
    EXPECT_EQ(attrs.at("job-impressions-completed"), c.labels);
    // The app's own name of the spooled raster stays inside the app.
    for (const auto &[name, value] : attrs) {
      EXPECT_EQ(value.find("vnd.druv-"), std::string::npos) << name << "=" << value;
    }
  }
  // PAPPL never read a raster from a client's connection.
  EXPECT_EQ(server_.log().find("raster data is"), std::string::npos);
  const std::string supported = server_.PrinterAttribute("labels", "document-format-supported");
  EXPECT_NE(supported.find("image/pwg-raster"), std::string::npos) << supported;
  EXPECT_NE(supported.find("image/urf"), std::string::npos) << supported;
}

TEST_F(RasterTest, ARasterWaitsBehindABusyPrinterAndCanBeHeld) {
  FakePrinter printer(FakePrinter::Mode::kStall);
  const int blocker = BlockPrinter(printer, "busy");
  ASSERT_GT(blocker, 0);
  const std::string queued = File("queued.pwg", druvapptest::NumberedPwg(1));
  const std::string held = File("held.pwg", druvapptest::NumberedPwg(2));
  const Sent first = SendJob(server_, "busy", queued, "image/pwg-raster", false, "queued");
  ASSERT_EQ(first.status, IPP_STATUS_OK) << first.message;
  const Sent second = SendJob(server_, "busy", held, "image/pwg-raster", false, "held", true);
  ASSERT_EQ(second.status, IPP_STATUS_OK) << second.message;
  EXPECT_EQ(server_.JobState("busy", first.id), IPP_JSTATE_PENDING);
  EXPECT_EQ(server_.JobState("busy", second.id), IPP_JSTATE_HELD);

  printer.SetMode(FakePrinter::Mode::kRead);
  ASSERT_EQ(server_.Cancel("busy", blocker), IPP_STATUS_OK);
  ASSERT_TRUE(WaitForState(server_, "busy", first.id, IPP_JSTATE_COMPLETED));
  EXPECT_EQ(server_.JobState("busy", second.id), IPP_JSTATE_HELD);
  server_.Send(druvapptest::PrinterRequest(IPP_OP_RELEASE_JOB, server_.uri("busy"), second.id));
  ASSERT_TRUE(WaitForState(server_, "busy", second.id, IPP_JSTATE_COMPLETED));
  std::vector<int> numbers;
  for (const std::string &job : printer.Jobs()) {
    for (const int number : druvapptest::LabelNumbers(job)) {
      if (number >= 0) {  // not the cancelled job's bytes
        numbers.push_back(number);
      }
    }
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
}

// PAPPL 1.3's own raster path refused a raster at a busy printer while
// holding the printer's lock and waiting for the system's, the reverse of
// Get-Printer-Attributes: under this load the server stopped answering.
TEST_F(RasterTest, PrinterAttributesAreAnsweredWhileRastersArriveAtABusyPrinter) {
  FakePrinter printer(FakePrinter::Mode::kStall);
  const int blocker = BlockPrinter(printer, "busy");
  ASSERT_GT(blocker, 0);
  constexpr int kSenders = 4;
  constexpr int kJobsEach = 5;
  constexpr int kAskers = 6;
  constexpr int kAsksEach = 40;
  std::atomic<int> finished{0};
  std::atomic<int> answered{0};
  std::vector<Sent> sent(kSenders * kJobsEach);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int j = 0; j < kJobsEach; ++j) {
        const int number = s * kJobsEach + j;
        const std::string file =
            File("tmp-" + std::to_string(number) + ".pwg", druvapptest::NumberedPwg(number));
        sent[static_cast<std::size_t>(number)] =
            SendJob(server_, "busy", file, "image/pwg-raster", false, std::to_string(number));
      }
      ++finished;
    });
  }
  for (int a = 0; a < kAskers; ++a) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAsksEach; ++i) {
        answered += !server_.PrinterAttribute("busy", "printer-state").empty();
      }
      ++finished;
    });
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (finished < kSenders + kAskers && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool stuck = finished < kSenders + kAskers;
  if (stuck) {
    server_.Kill();  // lets the waiting clients go
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  ASSERT_FALSE(stuck) << "the server stopped answering; " << answered << " answers";
  EXPECT_EQ(answered, kAskers * kAsksEach);
  for (const Sent &s : sent) {
    EXPECT_EQ(s.status, IPP_STATUS_OK) << s.message;
  }

  printer.SetMode(FakePrinter::Mode::kRead);
  ASSERT_EQ(server_.Cancel("busy", blocker), IPP_STATUS_OK);
  for (const Sent &s : sent) {
    EXPECT_TRUE(WaitForState(server_, "busy", s.id, IPP_JSTATE_COMPLETED, 60)) << s.id;
  }
  std::map<int, int> printed;
  for (const std::string &job : printer.Jobs()) {
    for (const int number : druvapptest::LabelNumbers(job)) {
      ++printed[number];
    }
  }
  for (int number = 0; number < kSenders * kJobsEach; ++number) {
    EXPECT_EQ(printed[number], 1) << "label " << number;
  }
}

}  // namespace
