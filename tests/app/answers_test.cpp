// Answers under many clients at once: CUPS polls every queue it knows, and
// desktops and phones poll too, each in its own language.  Every answer
// must come whole (as long as its Content-Length says), the same size for
// every asker of one language, and the server must neither crash nor grow.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"

namespace {

using druvapptest::AppServer;

using druvapptest::kSanitized;

constexpr int kClients = 16;
constexpr const char *kLanguages[] = {"en", "de", "fr-CA", "ja"};

enum class Question { kPrinter, kJobs, kJob };

ipp_t *Request(Question question, const std::string &uri, const char *language, int job_id) {
  const ipp_op_t op = question == Question::kPrinter ? IPP_OP_GET_PRINTER_ATTRIBUTES
                      : question == Question::kJobs  ? IPP_OP_GET_JOBS
                                                     : IPP_OP_GET_JOB_ATTRIBUTES;
  ipp_t *request = ippNewRequest(op);
  ipp_attribute_t *natural =
      ippFindAttribute(request, "attributes-natural-language", IPP_TAG_LANGUAGE);
  ippSetString(request, &natural, 0, language);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  if (question == Question::kJob) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  }
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  if (question == Question::kJobs) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  }
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  return request;
}

// What the clients saw: per question and language the first answer's size,
// and every answer that did not match it or did not come.
struct Tally {
  std::mutex lock;
  std::map<std::string, std::size_t> sizes;
  std::vector<std::string> faults;
  std::atomic<int> answered{0};

  void Note(const std::string &key, std::size_t size, int request) {
    const std::lock_guard hold(lock);
    const auto [at, first] = sizes.emplace(key, size);
    if (!first && at->second != size && faults.size() < 20) {
      faults.push_back(key + ": request " + std::to_string(request) + " " + std::to_string(size) +
                       " bytes, first " + std::to_string(at->second));
    }
  }
  void Fault(const std::string &what) {
    const std::lock_guard hold(lock);
    if (faults.size() < 20) {
      faults.push_back(what);
    }
  }
};

// One client: `count` questions on a connection of its own, in turn in its
// language.  An answer cut short leaves libcups waiting for the rest; the
// bound of a few seconds turns that into a fault instead of a hang.
void Client(const AppServer &server, int client, int count, const std::vector<Question> &mix,
            int job_id, Tally *tally) {
  const char *language = kLanguages[client % 4];
  http_t *http = server.Connect();
  if (!http) {
    tally->Fault("client " + std::to_string(client) + ": no connection");
    return;
  }
  httpSetTimeout(http, 5.0, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    const Question question = mix[static_cast<std::size_t>(i + client) % mix.size()];
    ipp_t *response = cupsDoRequest(http, Request(question, server.uri("labels"), language, job_id),
                                    "/ipp/print");
    const ipp_status_t status = cupsLastError();
    if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
      tally->Fault(std::string(language) + " client " + std::to_string(client) + " request " +
                   std::to_string(i) + ": " + cupsLastErrorString());
      ippDelete(response);
      httpClose(http);
      return;  // the connection is lost or out of step
    }
    tally->Note(std::to_string(static_cast<int>(question)) + " " + language, ippLength(response),
                i);
    ippDelete(response);
    ++tally->answered;
  }
  httpClose(http);
}

// Held jobs for Get-Jobs and Get-Job-Attributes to report: held, they do
// not change while the clients ask.
int HoldJobs(const AppServer &server, int count) {
  int last = 0;
  for (int i = 0; i < count; ++i) {
    const auto job =
        server.Submit("labels", std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png",
                      "image/png", "held-" + std::to_string(i), {{"job-hold-until", "indefinite"}});
    last = job.id;
  }
  return last;
}

void CancelJobs(const AppServer &server, int up_to) {
  for (int id = 1; id <= up_to; ++id) {
    server.Cancel("labels", id);
  }
}

// Runs `total` questions from 16 clients at once; the faults seen.
std::vector<std::string> Ask(const AppServer &server, int total, const std::vector<Question> &mix,
                             int job_id, Tally *tally) {
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(Client, std::cref(server), c, total / kClients, std::cref(mix), job_id,
                         tally);
  }
  for (std::thread &client : clients) {
    client.join();
  }
  return tally->faults;
}

// 10,000 Get-Printer-Attributes for everything, from 16 clients at once in
// 4 languages: every answer whole and of its language's size, the server
// alive and its memory flat after the first 2,000.
TEST(ConcurrentAnswers, TenThousandGetPrinterAttributesFromSixteenClientsInFourLanguages) {
  AppServer server;
  // Not every attribute of every answer in the log: some 200 MB.
  server.AddOption("log-level=info");
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  // PAPPL puts the language list on the printer while it answers the first
  // request, which therefore goes without it.
  ippDelete(server.Ask(Request(Question::kPrinter, server.uri("labels"), "en", 0)));
  const int total = kSanitized ? 2000 : 10000;
  Tally warmup;
  EXPECT_EQ(Ask(server, total / 5, {Question::kPrinter}, 0, &warmup), std::vector<std::string>{});
  const long rss_after_warmup = druvapptest::ProcStatusField(server.pid(), "VmRSS");
  Tally tally;
  tally.sizes = warmup.sizes;
  EXPECT_EQ(Ask(server, total - total / 5, {Question::kPrinter}, 0, &tally),
            std::vector<std::string>{});
  EXPECT_EQ(warmup.answered + tally.answered, total);
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-state"), "idle") << "the server died";
  EXPECT_EQ(tally.sizes.size(), 4u);
  // Allocator noise only; a leak of an answer's copy would be megabytes.
  // (AddressSanitizer holds freed memory back: its builds check answers.)
  if (!kSanitized) {
    EXPECT_LT(druvapptest::ProcStatusField(server.pid(), "VmRSS") - rss_after_warmup, 2048)
        << "KiB more after the warm-up";
  }
  if (HasFailure()) {
    server.Keep();
  }
}

// The printer's, the job list's and one job's attributes asked in turn by
// 16 clients in 4 languages while jobs are held: every answer whole, and
// the same size per question and language.
TEST(ConcurrentAnswers, PrinterJobsAndJobAttributesMixedFromSixteenClients) {
  AppServer server;
  server.AddOption("log-level=info");
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const int job_id = HoldJobs(server, 3);
  ASSERT_GT(job_id, 0);
  ippDelete(server.Ask(Request(Question::kPrinter, server.uri("labels"), "en", 0)));
  Tally tally;
  EXPECT_EQ(Ask(server, kSanitized ? 1600 : 4800,
                {Question::kPrinter, Question::kJobs, Question::kJob}, job_id, &tally),
            std::vector<std::string>{});
  EXPECT_EQ(tally.sizes.size(), 12u);
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-state"), "idle") << "the server died";
  CancelJobs(server, job_id);
  if (HasFailure()) {
    server.Keep();
  }
}

}  // namespace
