// Jobs print in the order they were accepted, by priority and then job id,
// also after a kill -9 with jobs queued; a job held until a time stays held
// until then and prints once by itself, also across a restart.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "fake_printer.h"
#include "numbered_label.h"

namespace {

using druvapptest::AppServer;
using druvapptest::FakePrinter;
using druvapptest::JobResult;
using druvapptest::WaitUntil;

// The first label number of each job the printer took whole, in order.
std::vector<int> PrintedNumbers(const FakePrinter &printer) {
  std::vector<int> numbers;
  for (const std::string &job : printer.Jobs()) {
    const std::vector<int> labels = druvapptest::LabelNumbers(job);
    if (!labels.empty() && labels.front() > 0) {
      numbers.push_back(labels.front());
    }
  }
  return numbers;
}

class JobOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_EQ(server_.AddPrinterAt("labels", "druv_2inch-203dpi", printer_.uri()), "");
  }
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }
  // Sends numbered label `number` as a PNG job; its id.
  int Send(int number, const std::map<std::string, std::string> &attrs = {}) {
    const std::string name = "label-" + std::to_string(number);
    const std::string file = server_.dir().file(name + ".png");
    druvtest::WriteFile(file, druvapptest::NumberedPng(number));
    const JobResult job = server_.Submit("labels", file, "image/png", name, attrs);
    EXPECT_GT(job.id, 0) << job.status_message;
    return job.id;
  }
  // Jobs 1..count, the first stuck in the printer until all are queued.
  std::vector<int> QueueBehindBusyPrinter(int count) {
    printer_.SetMode(FakePrinter::Mode::kStall);
    std::vector<int> ids{Send(1)};
    EXPECT_TRUE(WaitUntil([&] { return printer_.connections() == 1; }, 20));
    for (int number = 2; number <= count; ++number) {
      ids.push_back(Send(number));
    }
    return ids;
  }
  void ExpectAllCompleted(const std::vector<int> &ids) {
    for (const int id : ids) {
      EXPECT_EQ(server_.Wait("labels", id, 60).state, IPP_JSTATE_COMPLETED) << "job " << id;
    }
  }
  AppServer server_;
  FakePrinter printer_;
};

TEST_F(JobOrder, JobsQueuedBehindABusyPrinterPrintFirstInFirstOut) {
  const std::vector<int> ids = QueueBehindBusyPrinter(10);
  printer_.SetMode(FakePrinter::Mode::kRead);
  ExpectAllCompleted(ids);
  EXPECT_EQ(PrintedNumbers(printer_), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(JobOrder, AHigherPriorityGoesFirstThenTheOrderOfArrival) {
  std::vector<int> ids = QueueBehindBusyPrinter(3);
  ids.push_back(Send(4, {{"job-priority", "90"}}));
  ids.push_back(Send(5, {{"job-priority", "10"}}));
  ids.push_back(Send(6));
  printer_.SetMode(FakePrinter::Mode::kRead);
  ExpectAllCompleted(ids);
  EXPECT_EQ(PrintedNumbers(printer_), (std::vector<int>{1, 4, 2, 3, 6, 5}));
}

TEST_F(JobOrder, TheQueueKeepsItsOrderAfterAKill) {
  const std::vector<int> ids = QueueBehindBusyPrinter(10);
  server_.Kill();
  printer_.SetMode(FakePrinter::Mode::kRead);
  ASSERT_TRUE(server_.Start()) << server_.error();
  ExpectAllCompleted(ids);
  // The job in the printer at the kill may come out twice (when its bytes
  // had all been sent, the stalled printer reads them after all), then the
  // rest in order.
  std::vector<int> numbers = PrintedNumbers(printer_);
  if (numbers.size() > 1 && numbers[0] == 1 && numbers[1] == 1) {
    numbers.erase(numbers.begin());
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Held until a time: on a printer that writes to a file.
class HeldUntil : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }
  void StartServer() {
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_EQ(server_.AddPrinter("labels", "druv_2inch-203dpi"), "");
  }
  // A Print-Job of a numbered label held until `until` (a date).
  int SendHeldUntil(const std::string &name, std::time_t until) {
    const std::string file = server_.dir().file(name + ".png");
    druvtest::WriteFile(file, druvapptest::NumberedPng(7));
    const JobResult job =
        server_.Submit("labels", file, "image/png", name, {}, [until](ipp_t *request) {
          ippAddDate(request, IPP_TAG_JOB, "job-hold-until-time", ippTimeToDate(until));
        });
    EXPECT_GT(job.id, 0) << job.status_message;
    return job.id;
  }
  // Another job through the same printer: PAPPL looks for the next job as
  // it arrives and as it ends.
  void PrintAnother(const std::string &name) {
    const std::string png = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";
    EXPECT_EQ(server_.Print("labels", png, "image/png", name).state, IPP_JSTATE_COMPLETED);
  }
  bool Printed(const std::string &name) const {
    return access(server_.dir().file("out/" + name + ".druv").c_str(), F_OK) == 0;
  }
  AppServer server_;
};

TEST_F(HeldUntil, ATimeAheadHoldsUntilThenPrintsOnce) {
  StartServer();
  const std::time_t until = std::time(nullptr) + 5;
  const int id = SendHeldUntil("later", until);
  PrintAnother("meanwhile");
  EXPECT_EQ(server_.JobState("labels", id), IPP_JSTATE_HELD);
  EXPECT_FALSE(Printed("later"));
  EXPECT_EQ(server_.Wait("labels", id, 30).state, IPP_JSTATE_COMPLETED);
  EXPECT_GE(std::time(nullptr), until);
  EXPECT_EQ(server_.Outputs().size(), 2u);
  EXPECT_EQ(druvapptest::LabelNumbers(server_.output("later")), (std::vector<int>{7}));
}

TEST_F(HeldUntil, AReleaseBeforeTheTimePrintsAtOnce) {
  StartServer();
  const int id = SendHeldUntil("released", std::time(nullptr) + 3600);
  EXPECT_EQ(server_.JobState("labels", id), IPP_JSTATE_HELD);
  EXPECT_EQ(
      server_.Send(druvapptest::PrinterRequest(IPP_OP_RELEASE_JOB, server_.uri("labels"), id)),
      IPP_STATUS_OK);
  EXPECT_EQ(server_.Wait("labels", id, 30).state, IPP_JSTATE_COMPLETED);
  EXPECT_EQ(druvapptest::LabelNumbers(server_.output("released")), (std::vector<int>{7}));
}

TEST_F(HeldUntil, TheHoldSurvivesARestart) {
  StartServer();
  const std::time_t until = std::time(nullptr) + 6;
  const int id = SendHeldUntil("later", until);
  server_.Kill();
  ASSERT_TRUE(server_.Start()) << server_.error();
  if (std::time(nullptr) < until - 1) {
    EXPECT_EQ(server_.JobState("labels", id), IPP_JSTATE_HELD);
    EXPECT_FALSE(Printed("later"));
  }
  EXPECT_EQ(server_.Wait("labels", id, 30).state, IPP_JSTATE_COMPLETED);
  EXPECT_GE(std::time(nullptr), until);
  EXPECT_EQ(druvapptest::LabelNumbers(server_.output("later")), (std::vector<int>{7}));
}

TEST_F(HeldUntil, NightIsStillHeldAtMidday) {
  // A zone where it is now midday, whatever the hour here.
  std::tm utc{};
  const std::time_t now = std::time(nullptr);
  gmtime_r(&now, &utc);
  const int ahead = 12 - utc.tm_hour;  // local hour - UTC hour
  server_.SetEnv("TZ", std::string("LOC") + (ahead >= 0 ? "-" : "+") +
                           std::to_string(ahead >= 0 ? ahead : -ahead));
  StartServer();
  const std::string png = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";
  const JobResult held =
      server_.Submit("labels", png, "image/png", "tonight", {{"job-hold-until", "night"}});
  ASSERT_GT(held.id, 0) << held.status_message;
  PrintAnother("meanwhile");
  // The timer that releases holds has looked a few times.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(server_.JobState("labels", held.id), IPP_JSTATE_HELD);
  EXPECT_EQ(server_.JobAttribute("labels", held.id, "job-hold-until"), "night");
  EXPECT_FALSE(Printed("tonight"));
  // A held job would hold up the server's shutdown.
  server_.Cancel("labels", held.id);
}

}  // namespace
