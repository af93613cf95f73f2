// Network printers that fail: one that stops reading, one that refuses the
// connection, one that closes it after 64 KiB.  A cancel ends the job at
// once, a cut job is never "completed", the cause is named, and the next
// job prints whole.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_server.h"
#include "fake_printer.h"
#include "numbered_label.h"
#include "raster_writer.h"

namespace {

using druvapptest::AppServer;
using druvapptest::FakePrinter;
using druvapptest::JobResult;
using druvapptest::WaitUntil;
using Clock = std::chrono::steady_clock;

// A raw job of one label's bitmap: by default 8 MiB, far larger than what
// the connection buffers between the app and the printer.
std::string BigRawJob(const std::string &tag, std::size_t bytes = 8u << 20) {
  std::string job = "SIZE 4.000,6.000\r\nCLS\r\nTEXT 10,10,\"0\",0,1,1,\"" + tag + "\"\r\n";
  job += "BITMAP 0,0,100," + std::to_string(bytes / 100) + ",0,";
  job.append(bytes, '\xff');
  job += "\r\nPRINT 1,1\r\n";
  return job;
}

enum class Fault { kStopsReading, kRefuses, kClosesAfter64K };

struct FaultCase {
  const char *name;
  Fault fault;
  const char *cause;  // in the job's message while the fault lasts
  // The cut job's size; a small one fits the connection's buffers whole,
  // and is still not the printer's.
  std::size_t bytes = 8u << 20;
};

class FaultyPrinter : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }
  // A job cut by the fault, then a job once the printer works again.
  void CutJobThenWholeJob(const FaultCase &c);
  // The printer's own state message gives the cause, not just "Stopped.".
  void ExpectStateMessageNames(const std::string &cause) {
    const std::string message = server_.PrinterAttribute("faulty", "printer-state-message");
    EXPECT_NE(message.find(cause), std::string::npos) << message;
  }
  AppServer server_;
};

void FaultyPrinter::CutJobThenWholeJob(const FaultCase &c) {
  ASSERT_TRUE(server_.Start()) << server_.error();
  const int port = druvapptest::RefusingPort();
  std::unique_ptr<FakePrinter> printer;
  if (c.fault == Fault::kStopsReading) {
    printer = std::make_unique<FakePrinter>(FakePrinter::Mode::kStall, 0, port);
  } else if (c.fault == Fault::kClosesAfter64K) {
    printer = std::make_unique<FakePrinter>(FakePrinter::Mode::kCloseAfter, 65536, port);
  }
  ASSERT_EQ(server_.AddPrinterAt("faulty", "druv_4inch-203dpi",
                                 "socket://127.0.0.1:" + std::to_string(port)),
            "");
  const std::string cut = server_.dir().file("cut.druv");
  druvtest::WriteFile(cut, BigRawJob("CUT", c.bytes));
  const JobResult submitted = server_.Submit("faulty", cut, "application/vnd.druv", "cut");
  ASSERT_GT(submitted.id, 0) << submitted.status_message;

  if (c.fault == Fault::kClosesAfter64K) {
    // Ends by itself, aborted, naming the cause.
    const JobResult ended = server_.Wait("faulty", submitted, 60);
    EXPECT_EQ(ended.state, IPP_JSTATE_ABORTED) << ended.message;
    EXPECT_NE(ended.message.find(c.cause), std::string::npos) << ended.message;
    EXPECT_NE(ended.reasons.find("printer-stopped"), std::string::npos) << ended.reasons;
    EXPECT_NE(server_.PrinterAttribute("faulty", "printer-state-reasons").find("offline"),
              std::string::npos);
    ExpectStateMessageNames(c.cause);
  } else {
    // Stays processing, says why, and a cancel ends it at once.
    JobResult now;
    EXPECT_TRUE(WaitUntil(
        [&] {
          now = server_.JobNow("faulty", submitted.id);
          return now.message.find(c.cause) != std::string::npos;
        },
        30))
        << now.message;
    EXPECT_EQ(now.state, IPP_JSTATE_PROCESSING);
    EXPECT_NE(now.reasons.find("printer-stopped"), std::string::npos) << now.reasons;
    EXPECT_NE(server_.PrinterAttribute("faulty", "printer-state-reasons").find("offline"),
              std::string::npos);
    ExpectStateMessageNames(c.cause);
    const auto start = Clock::now();
    ASSERT_EQ(server_.Cancel("faulty", submitted.id), IPP_STATUS_OK);
    const JobResult ended = server_.Wait("faulty", submitted, 30);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(ended.state, IPP_JSTATE_CANCELED) << ended.message;
    EXPECT_LT(took, 1000) << "the cancel took " << took << " ms";
    // The user's cancel, whatever the printer was doing.
    const JobResult canceled = server_.JobNow("faulty", submitted.id);
    EXPECT_NE(canceled.reasons.find("job-canceled-by-user"), std::string::npos) << canceled.reasons;
    EXPECT_EQ(canceled.reasons.find("printer-stopped"), std::string::npos) << canceled.reasons;
  }

  // The printer works again: the next job goes out whole.
  if (printer) {
    printer->SetMode(FakePrinter::Mode::kRead);
  } else {
    printer = std::make_unique<FakePrinter>(FakePrinter::Mode::kRead, 0, port);
  }
  const std::string whole = BigRawJob("WHOLE");
  const std::string next = server_.dir().file("next.druv");
  druvtest::WriteFile(next, whole);
  const JobResult done = server_.Print("faulty", next, "application/vnd.druv", "next");
  EXPECT_EQ(done.state, IPP_JSTATE_COMPLETED) << done.message;
  const auto jobs = printer->Jobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_TRUE(jobs.back() == whole) << jobs.back().size() << " of " << whole.size() << " bytes";
  EXPECT_EQ(server_.PrinterAttribute("faulty", "printer-state-reasons").find("offline"),
            std::string::npos);
  EXPECT_EQ(server_.PrinterAttribute("faulty", "printer-state-message").find(c.cause),
            std::string::npos);
}

TEST_F(FaultyPrinter, StopsReading) {
  CutJobThenWholeJob({"StopsReading", Fault::kStopsReading, "Printer stopped reading"});
}

// 370 KB: all of it fits the kernel's buffers between the two ends, and the
// printer has read none of it.
TEST_F(FaultyPrinter, StopsReadingASmallJob) {
  CutJobThenWholeJob(
      {"StopsReadingASmallJob", Fault::kStopsReading, "Printer stopped reading", 370u << 10});
}

TEST_F(FaultyPrinter, Refuses) {
  CutJobThenWholeJob({"Refuses", Fault::kRefuses, "Connection refused"});
}

TEST_F(FaultyPrinter, ClosesAfter64K) {
  CutJobThenWholeJob({"ClosesAfter64K", Fault::kClosesAfter64K, "closed the connection"});
}

// A picture's label is counted once the printer has it: none while the
// printer refuses, none after the cancel.
TEST_F(FaultyPrinter, RefusedJobCountsNothing) {
  ASSERT_TRUE(server_.Start()) << server_.error();
  const int port = druvapptest::RefusingPort();
  ASSERT_EQ(server_.AddPrinterAt("faulty", "druv_4inch-203dpi",
                                 "socket://127.0.0.1:" + std::to_string(port)),
            "");
  const std::string png = server_.dir().file("one.png");
  druvtest::WriteFile(png, druvapptest::NumberedPng(1));
  const JobResult submitted = server_.Submit("faulty", png, "image/png", "refused");
  ASSERT_GT(submitted.id, 0) << submitted.status_message;
  JobResult now;
  ASSERT_TRUE(WaitUntil(
      [&] {
        now = server_.JobNow("faulty", submitted.id);
        return now.message.find("Connection refused") != std::string::npos;
      },
      30))
      << now.message;
  EXPECT_EQ(server_.JobInteger("faulty", submitted.id, "job-impressions-completed"), 0);
  ASSERT_EQ(server_.Cancel("faulty", submitted.id), IPP_STATUS_OK);
  const JobResult ended = server_.Wait("faulty", submitted, 30);
  EXPECT_EQ(ended.state, IPP_JSTATE_CANCELED);
  EXPECT_EQ(server_.JobInteger("faulty", submitted.id, "job-impressions-completed"), 0);
  EXPECT_NE(ended.reasons.find("job-canceled-by-user"), std::string::npos) << ended.reasons;
  EXPECT_EQ(ended.reasons.find("printer-stopped"), std::string::npos) << ended.reasons;
}

// Labels count as the printer takes them: of three 4 x 6 inch labels (about
// 120 KiB each), a printer that closes after 130 KiB has the first only.
TEST_F(FaultyPrinter, CutJobCountsTheLabelsThatGotThrough) {
  ASSERT_TRUE(server_.Start()) << server_.error();
  FakePrinter printer(FakePrinter::Mode::kCloseAfter, 130u << 10);
  ASSERT_EQ(server_.AddPrinterAt("faulty", "druv_4inch-203dpi", printer.uri()), "");
  std::vector<druvtest::RasterPage> pages(3);
  for (druvtest::RasterPage &page : pages) {
    page.header = druvtest::MakeHeader(812, 1218, 8, 203, 203, 288, 432);
    page.data.assign(812u * 1218u, 0);
  }
  const std::string file = server_.dir().file("three.pwg");
  druvtest::WriteFile(file, druvtest::RasterBytes(pages, CUPS_RASTER_WRITE_PWG));
  const JobResult ended = server_.Print("faulty", file, "image/pwg-raster", "three");
  EXPECT_EQ(ended.state, IPP_JSTATE_ABORTED) << ended.message;
  EXPECT_EQ(server_.JobInteger("faulty", ended.id, "job-impressions"), 3);
  EXPECT_EQ(server_.JobInteger("faulty", ended.id, "job-impressions-completed"), 1);
}

}  // namespace
