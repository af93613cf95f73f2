// The app under load: eight clients send numbered labels in every format to
// three network printers at once.  Every job must complete, every label
// reach a printer exactly once, and the server keep answering meanwhile.
// Sanitizer builds send fewer jobs and wait longer for an answer;
// DRUV_LOAD_JOBS and DRUV_LOAD_ANSWER_MS set both by hand.  Beside it, a
// printer's defaults changed without a pause while its jobs start (each
// reads them) and clients ask for all its attributes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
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
using Clock = std::chrono::steady_clock;

// Sanitizer builds run fewer jobs, and slower.
constexpr int kJobs = druvapptest::kSanitized ? 120 : 600;
constexpr int kAnswerMs = druvapptest::kSanitized ? 10000 : 1000;

int EnvInt(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

struct Format {
  const char *mime;
  const char *extension;
  std::string (*make)(int);
};

const Format kFormats[] = {
    {"image/png", "png", druvapptest::NumberedPng},
    {"image/pwg-raster", "pwg", druvapptest::NumberedPwg},
    {"application/pdf", "pdf", druvapptest::NumberedPdf},
    {"application/vnd.druv", "druv", druvapptest::NumberedRaw},
};

// Sends one numbered job until it is accepted, as CUPS's IPP backend does
// when the printer says it is busy, and waits for its end.
JobResult PrintNumbered(const AppServer &server, const std::string &printer, int number) {
  const Format &format = kFormats[number % 4];
  const std::string file =
      server.dir().file("tmp/label-" + std::to_string(number) + "." + format.extension);
  druvtest::WriteFile(file, format.make(number));
  JobResult result;
  for (int attempt = 0; attempt < 600; ++attempt) {
    result = server.Submit(printer, file, format.mime, "label-" + std::to_string(number),
                           {{"media", "oe_w144h72_2x1in"}});
    if (result.status != IPP_STATUS_ERROR_BUSY) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (result.status <= IPP_STATUS_OK_EVENTS_COMPLETE && result.id > 0) {
    result = server.Wait(printer, result, 120);
  }
  return result;
}

// How long the server takes to answer a Get-Printer-Attributes, the longest
// seen while the flag is up.
class Prober {
 public:
  Prober(const AppServer &server, const std::string &printer)
      : thread_([this, &server, printer] {
          while (!stop_) {
            const auto start = Clock::now();
            server.PrinterAttribute(printer, "printer-state");
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            longest_ = std::max<long>(longest_, took.count());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  ~Prober() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> longest_{0};
  std::thread thread_;
};

TEST(AppLoad, EightClientsThreePrintersEveryLabelExactlyOnce) {
  const int jobs = EnvInt("DRUV_LOAD_JOBS", kJobs);
  const int answer_ms = EnvInt("DRUV_LOAD_ANSWER_MS", kAnswerMs);
  constexpr int kClients = 8;
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  std::vector<std::unique_ptr<FakePrinter>> printers;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    printers.push_back(std::make_unique<FakePrinter>());
    names.push_back("load" + std::to_string(i));
    ASSERT_EQ(server.AddPrinterAt(names.back(), "druv_4inch-203dpi", printers.back()->uri()), "");
  }

  Prober prober(server, names[0]);
  std::vector<JobResult> results(static_cast<std::size_t>(jobs));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int number = c; number < jobs; number += kClients) {
        const std::string &printer = names[static_cast<std::size_t>(number / kClients) % 3];
        results[static_cast<std::size_t>(number)] = PrintNumbered(server, printer, number);
      }
    });
  }
  for (std::thread &client : clients) {
    client.join();
  }
  const long longest = prober.Stop();

  int completed = 0;
  for (int number = 0; number < jobs; ++number) {
    const JobResult &r = results[static_cast<std::size_t>(number)];
    completed += r.state == IPP_JSTATE_COMPLETED;
    EXPECT_EQ(r.state, IPP_JSTATE_COMPLETED)
        << "label " << number << " (" << kFormats[number % 4].mime << "): " << r.status_message
        << " " << r.reasons << " " << r.message;
  }
  std::map<int, int> printed;
  int unreadable = 0;
  for (const auto &printer : printers) {
    for (const std::string &job : printer->Jobs()) {
      // Every job asks for 2 x 1 inch labels: another size means the job's
      // media was lost on its way to the printer.
      EXPECT_NE(job.find("SIZE 2.000,1.000\r\n"), std::string::npos)
          << "a job printed on other labels: " << job.substr(0, job.find('\r'));
      for (const int number : druvapptest::LabelNumbers(job)) {
        number < 0 ? ++unreadable : ++printed[number];
        if (number < 0) {
          // Kept with the server's directory, for druv-inspect.
          druvtest::WriteFile(
              server.dir().file("unreadable-" + std::to_string(unreadable) + ".druv"), job);
        }
      }
    }
  }
  EXPECT_EQ(unreadable, 0);
  for (int number = 0; number < jobs; ++number) {
    EXPECT_EQ(printed[number], 1) << "label " << number << " (" << kFormats[number % 4].mime << ")";
  }
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(jobs));
  EXPECT_LT(longest, answer_ms) << "the server took " << longest << " ms to answer";
  if (HasFailure()) {
    server.Keep();
  }
  std::printf("%d of %d jobs completed; longest answer %ld ms\n", completed, jobs, longest);
}

// A client changes the printer's defaults, PAPPL's and the driver's own,
// without a pause while three print (each job's start copies the printer's
// driver attributes to read its defaults) and two ask for all of the
// printer's attributes.  Every job completes with its own labels, and the
// printer keeps the values set last.  Bounded by the jobs' count.
TEST(AppLoad, DefaultsChangedWhileJobsStartAndClientsAskForAll) {
  constexpr int kJobsEach = druvapptest::kSanitized ? 20 : 60;
  constexpr int kPrinting = 3;
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  FakePrinter device;
  ASSERT_EQ(server.AddPrinterAt("busy", "druv_4inch-203dpi", device.uri()), "");

  // The setter's values, in turn; the last ones sent must stay.  (One
  // setter: two at once may each write back the other's old values.)
  using Values = std::map<std::string, std::string>;
  const std::vector<Values> turns = {{{"printer-darkness-configured", "0"},
                                      {"label-mode-configured", "cutter"},
                                      {"druv-media-method-default", "direct-thermal"},
                                      {"druv-cut-occurrence-default", "end-of-job"},
                                      {"druv-units-default", "millimeters"}},
                                     {{"printer-darkness-configured", "100"},
                                      {"label-mode-configured", "tear-off"},
                                      {"druv-media-method-default", "thermal-transfer"},
                                      {"druv-cut-occurrence-default", "every-label"},
                                      {"druv-units-default", "inches"}}};
  std::atomic<int> printing{kPrinting};
  const Values *last = nullptr;
  int changes = 0;
  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    for (; printing > 0 && changes < 5000; ++changes) {
      const Values &values = turns[static_cast<std::size_t>(changes) % turns.size()];
      std::string message;
      ASSERT_EQ(server.SetPrinter("busy", values, &message), IPP_STATUS_OK) << message;
      last = &values;
    }
  });
  std::atomic<int> answers{0};
  std::atomic<long> longest{0};
  for (int a = 0; a < 2; ++a) {
    clients.emplace_back([&] {
      for (int i = 0; printing > 0 && i < 5000; ++i) {
        const auto start = Clock::now();
        ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     server.uri("busy").c_str());
        const char *all[] = {"all", "media-col-database"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                      nullptr, all);
        ipp_t *response = server.Ask(request);
        answers += response && ippGetStatusCode(response) == IPP_STATUS_OK &&
                   ippFindAttribute(response, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
        ippDelete(response);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        longest = std::max<long>(longest, took.count());
      }
    });
  }
  std::vector<JobResult> results(kPrinting * kJobsEach);
  for (int p = 0; p < kPrinting; ++p) {
    clients.emplace_back([&, p] {
      for (int number = p; number < kPrinting * kJobsEach; number += kPrinting) {
        const std::string file = server.dir().file("tmp/label-" + std::to_string(number) + ".pwg");
        druvtest::WriteFile(file, druvapptest::NumberedPwg(number));
        JobResult result;
        for (int attempt = 0; attempt < 600; ++attempt) {
          result =
              server.Submit("busy", file, "image/pwg-raster", "label-" + std::to_string(number),
                            {{"media", "oe_w144h72_2x1in"}});
          if (result.status != IPP_STATUS_ERROR_BUSY) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (result.status <= IPP_STATUS_OK_EVENTS_COMPLETE && result.id > 0) {
          result = server.Wait("busy", result, 120);
        }
        results[static_cast<std::size_t>(number)] = result;
      }
      --printing;
    });
  }
  for (std::thread &client : clients) {
    client.join();
  }

  for (std::size_t number = 0; number < results.size(); ++number) {
    EXPECT_EQ(results[number].state, IPP_JSTATE_COMPLETED)
        << "label " << number << ": " << results[number].status_message << " "
        << results[number].reasons << " " << results[number].message;
  }
  std::map<int, int> printed;
  for (const std::string &job : device.Jobs()) {
    for (const int number : druvapptest::LabelNumbers(job)) {
      ++printed[number];
    }
  }
  for (int number = 0; number < kPrinting * kJobsEach; ++number) {
    EXPECT_EQ(printed[number], 1) << "label " << number;
  }
  EXPECT_GT(answers, 0);
  EXPECT_LT(longest, kAnswerMs) << "an answer took " << longest << " ms";
  ASSERT_NE(last, nullptr);
  for (const auto &[name, value] : *last) {
    EXPECT_EQ(server.PrinterAttribute("busy", name), value) << name;
  }
  if (HasFailure()) {
    server.Keep();
  }
  std::printf("%zu jobs; %d changes and %d full answers meanwhile, the longest in %ld ms\n",
              results.size(), changes, answers.load(), longest.load());
}

}  // namespace
