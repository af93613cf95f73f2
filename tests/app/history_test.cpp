// The history of ended jobs and the whole saves of the state: thousands of
// jobs leave the server's memory and its state file as they were once each
// printer's history is full, the bound is a server option the state keeps,
// many changes make one save, and a change made just before the server
// stops is saved.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"

namespace {

using druvapptest::AppServer;
using Clock = std::chrono::steady_clock;

// Sanitizer builds run fewer jobs (and keep freed memory a while).
constexpr int kJobs = druvapptest::kSanitized ? 1500 : 5000;
constexpr int kBound = druvapptest::kSanitized ? 20 : 50;
constexpr bool kMeasureMemory = !druvapptest::kSanitized;

const std::string kRaw = "SIZE 2.000,1.000\r\nCLS\r\nTEXT 10,10,\"0\",0,1,1,\"H\"\r\nPRINT 1,1\r\n";

// The jobs a state file lists.
int JobLines(const std::string &path) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.rfind("Job ", 0) == 0 ? 1 : 0;
  }
  return count;
}

// The job files (documents, attributes) left in the spool folder.
std::vector<std::string> JobFiles(const std::string &spool) {
  static const std::regex job_file("p[0-9]+j[0-9]+-.*");
  std::vector<std::string> found;
  if (DIR *dir = opendir(spool.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (std::regex_match(entry->d_name, job_file)) {
        found.push_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return found;
}

// A client on a connection of its own, as a busy print server is: sends a
// raw job and waits for its end, looking often.
class Client {
 public:
  Client(const AppServer &server, const std::string &printer, const std::string &file)
      : server_(server), printer_(printer), file_(file), http_(server.Connect()) {}
  ~Client() {
    if (http_) {
      httpClose(http_);
    }
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // True when the job was accepted and completed; else what went wrong in
  // why().
  bool PrintOne() {
    if (!http_) {
      why_ = "no connection";
      return false;
    }
    const std::string resource = "/ipp/print/" + printer_;
    ipp_t *request = druvapptest::PrinterRequest(IPP_OP_PRINT_JOB, server_.uri(printer_));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/vnd.druv");
    ipp_t *response = cupsDoFileRequest(http_, request, resource.c_str(), file_.c_str());
    const int id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    ippDelete(response);
    if (id <= 0) {
      why_ = std::string("refused: ") + cupsLastErrorString();
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      response = cupsDoRequest(
          http_, druvapptest::PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, server_.uri(printer_), id),
          resource.c_str());
      const int state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
      const ipp_status_t status = response ? ippGetStatusCode(response) : cupsLastError();
      ippDelete(response);
      if (state >= IPP_JSTATE_CANCELED) {
        why_ = "job " + std::to_string(id) + " ended in state " + std::to_string(state);
        return state == IPP_JSTATE_COMPLETED;
      }
      if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        why_ = "job " + std::to_string(id) + ": " + ippErrorString(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    why_ = "job " + std::to_string(id) + " did not end";
    return false;
  }
  const std::string &why() const { return why_; }

 private:
  const AppServer &server_;
  std::string printer_;
  std::string file_;
  http_t *http_;
  std::string why_;
};

// Keeps the server's folder of a failed test, however it ended.
struct KeepOnFailure {
  AppServer &server;
  ~KeepOnFailure() {
    if (::testing::Test::HasFailure()) {
      server.Keep();
    }
  }
};

struct Sample {
  int jobs;
  long rss_kib;
  int state_jobs;
};

// 5,000 jobs over two printers that keep 50 ended jobs each.  Once the
// histories are full, neither the server's memory nor the state file grows
// (PAPPL 1.3.1 alone kept every job, 4.6 KB of memory and a line of the
// state each); once the last jobs have settled, each printer keeps exactly
// its bound, and no job's document or attributes file is left.
TEST(AppHistory, FiveThousandJobsKeepMemoryAndStateFlat) {
  AppServer server;
  const KeepOnFailure keep{server};
  server.AddOption("max-completed-jobs=" + std::to_string(kBound));
  // A log of every job would be cut meanwhile (PAPPL keeps 1 MB).
  server.AddOption("log-level=info");
  ASSERT_TRUE(server.Start()) << server.error();
  const std::vector<std::string> printers = {"first", "second"};
  for (const std::string &printer : printers) {
    ASSERT_EQ(server.AddPrinterAt(printer, "druv_4inch-203dpi", "file:///dev/null"), "");
  }
  const std::string file = server.dir().file("label.druv");
  druvtest::WriteFile(file, kRaw);
  const std::string state = server.dir().file("state/druv-printer-app.state");

  std::atomic<int> started{0}, completed{0}, failed{0};
  std::mutex failures_mutex;
  std::string failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, printer = printers[i % 2]] {
      Client client(server, printer, file);
      while (started++ < kJobs) {
        if (client.PrintOne()) {
          ++completed;
          continue;
        }
        ++failed;
        std::lock_guard<std::mutex> lock(failures_mutex);
        failures += client.why() + "\n";
      }
    });
  }
  // Once a save shows the histories full, what the server holds is
  // sampled every tenth of the jobs as they go by.
  std::vector<Sample> samples;
  for (int next = 0; next <= kJobs && failed == 0;) {
    if (completed < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const Sample sample{next, druvapptest::ProcStatusField(server.pid(), "VmRSS"), JobLines(state)};
    if (!samples.empty() || sample.state_jobs >= 2 * kBound) {
      samples.push_back(sample);
      next += kJobs / 10;
    } else {
      next = completed + 1;
    }
  }
  for (std::thread &client : clients) {
    client.join();
  }
  ASSERT_EQ(failed, 0) << failures;
  ASSERT_EQ(completed, kJobs);
  ASSERT_GE(samples.size(), 4u) << "the histories were full only after "
                                << (samples.empty() ? kJobs : samples.front().jobs) << " jobs";
  std::ostringstream seen;
  for (const Sample &sample : samples) {
    seen << sample.jobs << " jobs: " << sample.rss_kib << " KiB, " << sample.state_jobs
         << " jobs in the state\n";
  }
  // The most of each in the first and the second half of the samples: the
  // bound and the jobs of the last moments alike in both, while the jobs
  // between them kept would be that many more lines of the state, and
  // 4.6 KB of memory each.
  Sample first{0, 0, 0}, second{0, 0, 0};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    Sample &half = i < samples.size() / 2 ? first : second;
    half.rss_kib = std::max(half.rss_kib, samples[i].rss_kib);
    half.state_jobs = std::max(half.state_jobs, samples[i].state_jobs);
  }
  const int between = samples[samples.size() / 2].jobs - samples.front().jobs;
  EXPECT_LT(second.state_jobs - first.state_jobs, between / 4) << seen.str();
  if (kMeasureMemory) {
    EXPECT_LT(second.rss_kib - first.rss_kib, 2 * 1024) << seen.str();
  }

  // Settled: each printer keeps its bound, the newest jobs, in the save
  // that follows the next job's end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string before = druvtest::ReadFile(state);
  for (const std::string &printer : printers) {
    Client client(server, printer, file);
    ASSERT_TRUE(client.PrintOne());
  }
  for (int i = 0; i < 100 && druvtest::ReadFile(state) == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(JobLines(state), 2 * kBound) << seen.str();
  const std::vector<std::string> left = JobFiles(server.dir().file("state/spool"));
  EXPECT_TRUE(left.empty()) << left.size() << " job files left, the first " << left.front();
}

// How many whole saves PAPPL began, from the log.
int Saves(const std::string &log) {
  int count = 0;
  for (std::size_t at = 0; (at = log.find("Saving system state to", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  return count;
}

// A bound given to the server is every printer's and stays in the state;
// anything but a number from 1 to 100,000 is refused at the start.
TEST(AppHistory, TheBoundIsAServerOptionTheStateKeeps) {
  for (const char *bad : {"0", "-3", "seven", "7x", "100001", ""}) {
    SCOPED_TRACE(bad);
    AppServer server;
    server.AddOption(std::string("max-completed-jobs=") + bad);
    EXPECT_FALSE(server.Start());
  }
  AppServer server;
  const KeepOnFailure keep{server};
  server.AddOption("max-completed-jobs=7");
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinterAt("labels", "druv_4inch-203dpi", "file:///dev/null"), "");
  server.Stop();
  const std::string state = server.dir().file("state/druv-printer-app.state");
  EXPECT_NE(druvtest::ReadFile(state).find("MaxCompletedJobs 7\n"), std::string::npos);

  AppServer again;
  const KeepOnFailure keep_again{again};
  druvtest::WriteFile(again.dir().file("state/druv-printer-app.state"), druvtest::ReadFile(state));
  ASSERT_TRUE(again.Start()) << again.error();
  const std::string file = again.dir().file("label.druv");
  druvtest::WriteFile(file, kRaw);
  for (int i = 0; i < 12; ++i) {
    Client client(again, "labels", file);
    ASSERT_TRUE(client.PrintOne()) << client.why();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  again.Stop();
  const std::string text = druvtest::ReadFile(again.dir().file("state/druv-printer-app.state"));
  EXPECT_NE(text.find("MaxCompletedJobs 7\n"), std::string::npos) << text;
  EXPECT_EQ(JobLines(again.dir().file("state/druv-printer-app.state")), 7) << text;
}

// A server telling its saves (info level) with printer "labels" on
// /dev/null, and a DRUV job for it in *file.
void StartWithALabelPrinter(AppServer &server, std::string *file) {
  server.AddOption("log-level=info");
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinterAt("labels", "druv_4inch-203dpi", "file:///dev/null"), "");
  *file = server.dir().file("label.druv");
  druvtest::WriteFile(*file, kRaw);
}

// Saves gather the changes of a moment: forty jobs ended in a row make a
// save or two a second, not one each.
TEST(AppHistory, ManyChangesMakeFewSaves) {
  AppServer server;
  const KeepOnFailure keep{server};
  // PAPPL begins a new log past 1 MB; the saves are told at info level.
  std::string file;
  ASSERT_NO_FATAL_FAILURE(StartWithALabelPrinter(server, &file));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t log_before = server.log().size();
  const auto start = Clock::now();
  // A connection per job, as a scheduler's backend makes: each wakes
  // PAPPL's main loop, which saved at once whenever something had changed.
  for (int i = 0; i < 40; ++i) {
    Client client(server, "labels", file);
    ASSERT_TRUE(client.PrintOne()) << client.why();
  }
  // PAPPL's main loop asks for a save within a second of a change, the
  // save follows within a second of the ask.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  const std::string log = server.log();
  ASSERT_GE(log.size(), log_before) << "the log was begun anew";
  const int saves = Saves(log.substr(log_before));
  EXPECT_GE(saves, 1);
  EXPECT_LE(saves, seconds + 2);
}

// The last change before a stop is saved: the saves are a thread's of the
// app's own, and the server waits for the last one before it goes.
TEST(AppHistory, AChangeJustBeforeShutdownIsSaved) {
  AppServer server;
  const KeepOnFailure keep{server};
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(server.SetPrinter("labels", {{"label-mode-configured", "peel-off"}}), IPP_STATUS_OK);
  ASSERT_TRUE(server.Terminate());
  const std::string state = druvtest::ReadFile(server.dir().file("state/druv-printer-app.state"));
  EXPECT_NE(state.find("label-mode-configured peel-off"), std::string::npos) << state;
}

// A whole save removes an ended job's attributes file once and never asks
// for it again: a later save with that job still in the history leaves a
// file put in its place (PAPPL 1.3.1 asked for every ended job's file on
// every save, an unlink each; bench/job-syscalls counts them), and every
// job that ended meanwhile has its files removed all the same.
TEST(AppHistory, AnEndedJobsAttributesFileIsRemovedByOneSave) {
  AppServer server;
  const KeepOnFailure keep{server};
  std::string file;
  ASSERT_NO_FATAL_FAILURE(StartWithALabelPrinter(server, &file));
  const std::string spool = server.dir().file("state/spool");
  Client client(server, "labels", file);
  ASSERT_TRUE(client.PrintOne()) << client.why();
  // A save within a second of the job's end, and the next one's ask.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(JobFiles(spool).empty()) << JobFiles(spool).front();
  const std::string first = spool + "/p00001j000000001-untitled.ipp";
  druvtest::WriteFile(first, "stands in for the file");
  const std::size_t log_before = server.log().size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.PrintOne()) << client.why();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_GE(Saves(server.log().substr(log_before)), 1);
  EXPECT_EQ(JobFiles(spool), std::vector<std::string>{"p00001j000000001-untitled.ipp"});
}

}  // namespace
