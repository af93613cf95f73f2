// Jobs of the app at once on a pool of reused threads: every step of a job
// works on the job's own context, whichever thread runs it.
#include "jobs/label-job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "druv/debug.h"
#include "test_util.h"

namespace {

using druvapp::LabelJob;
using druvapp::LabelSettings;

// One thread taking tasks in order: two of them are the pool, and a test
// says which runs a step, so that each job's steps hop between them.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    Post({});
    thread_.join();
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  std::future<void> Run(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    Post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    return result;
  }

 private:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }

  void Loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      if (!task) {
        return;
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

// Where a job's bytes and log lines go.  A sink given a partner holds its
// first write until the partner has bytes too (or a second has passed), so
// that both jobs are writing at the same time.
struct Output {
  std::mutex mutex;
  std::condition_variable got;
  std::string bytes;
  std::vector<std::string> log;
  Output *partner = nullptr;

  bool HasBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return !bytes.empty();
  }
};

ssize_t Write(void *context, const char *data, size_t length) {
  auto *out = static_cast<Output *>(context);
  {
    std::lock_guard<std::mutex> lock(out->mutex);
    out->bytes.append(data, length);
  }
  out->got.notify_all();
  if (Output *partner = out->partner) {
    std::unique_lock<std::mutex> lock(partner->mutex);
    partner->got.wait_for(lock, std::chrono::seconds(1),
                          [partner] { return !partner->bytes.empty(); });
  }
  return static_cast<ssize_t>(length);
}

void Log(void *context, int, const char *message) {
  static_cast<Output *>(context)->log.emplace_back(message);
}

// Two jobs that differ in everything the core keeps per job: the label and
// so the limits, lengths held and named as given, a darkness out of range.
LabelSettings JobA() {
  LabelSettings s;
  s.paper = druv::PaperSize{144, 72};
  s.darkness = 20;
  s.mark_offset = 100.5f;  // beyond the 72-point label: held and named
  s.adjust_vertical = 80.25f;
  s.blocks.start_job = "A-START\r\n";
  return s;
}

LabelSettings JobB() {
  LabelSettings s;
  s.paper = druv::PaperSize{288, 432};
  s.darkness = 3;
  s.threshold = false;
  s.mark_offset = 100.5f;  // inside this label
  s.adjust_horizontal = 200.75f;
  s.copies = 2;
  s.blocks.end_job = "B-END\r\n";
  return s;
}

// The steps of one job, each a task of its own.
struct Steps {
  LabelSettings settings;
  unsigned width;
  unsigned height;
  LabelJob job;
  Output out;
  druvtest::TempDir spool;
  std::string error;

  Steps(LabelSettings s, unsigned w, unsigned h) : settings(std::move(s)), width(w), height(h) {
    job.SetLog(Log, &out);
  }

  void Begin() { ASSERT_TRUE(job.Begin(settings, spool.path(), &error)) << error; }

  void Page(unsigned char ink) {
    ASSERT_TRUE(job.StartPage(width, height, false, &error)) << error;
    std::vector<unsigned char> line(width);
    for (unsigned y = 0; y < height; ++y) {
      for (unsigned x = 0; x < width; ++x) {
        line[x] = static_cast<unsigned char>((x * 7 + y * 3 + ink) & 0xFF);
      }
      job.WriteLine(y, line.data());
    }
    ASSERT_TRUE(job.EndPage(&error)) << error;
  }

  int Finish() { return job.Finish(PrinterSink{Write, &out}); }
};

// A job run alone, start to end, on the calling thread.
std::pair<std::string, std::vector<std::string>> Alone(const LabelSettings &s, unsigned w,
                                                       unsigned h) {
  Steps steps(s, w, h);
  steps.Begin();
  steps.Page(0x10);
  steps.Page(0x80);
  EXPECT_EQ(steps.Finish(), 0);
  return {steps.out.bytes, steps.out.log};
}

TEST(JobsAtOnce, EachJobGetsItsOwnBytesAndWarningsWhicheverThreadRunsItsSteps) {
  const auto alone_a = Alone(JobA(), 288, 144);
  const auto alone_b = Alone(JobB(), 576, 864);
  // What sets the two apart: A's block and warnings, B's block and copies.
  ASSERT_NE(alone_a.first.find("A-START\r\n"), std::string::npos);
  ASSERT_EQ(alone_a.first.find("B-END"), std::string::npos);
  ASSERT_NE(alone_b.first.find("B-END\r\n"), std::string::npos);
  ASSERT_EQ(alone_b.first.find("A-START"), std::string::npos);
  ASSERT_EQ(alone_a.second.size(), 5u);  // darkness, two held lengths, two labels
  EXPECT_EQ(alone_a.second[0], "Darkness \"20\" is outside 0..15; 20 is used");
  EXPECT_EQ(alone_b.second, (std::vector<std::string>{"PAGE: 1 2", "PAGE: 2 2"}));

  Steps a(JobA(), 288, 144);
  Steps b(JobB(), 576, 864);
  a.out.partner = &b.out;
  b.out.partner = &a.out;
  {
    Worker pool[2];
    // Each step on the other thread than the job's step before, the two
    // jobs side by side; the threads are the same two throughout.
    pool[0].Run([&] { a.Begin(); }).get();
    pool[0].Run([&] { b.Begin(); }).get();
    auto a1 = pool[1].Run([&] { a.Page(0x10); });
    auto b1 = pool[0].Run([&] { b.Page(0x10); });
    a1.get();
    b1.get();
    auto a2 = pool[0].Run([&] { a.Page(0x80); });
    auto b2 = pool[1].Run([&] { b.Page(0x80); });
    a2.get();
    b2.get();
    int status_a = -1;
    int status_b = -1;
    auto a3 = pool[1].Run([&] { status_a = a.Finish(); });
    auto b3 = pool[0].Run([&] { status_b = b.Finish(); });
    a3.get();
    b3.get();
    EXPECT_EQ(status_a, 0);
    EXPECT_EQ(status_b, 0);
  }
  EXPECT_EQ(a.out.bytes, alone_a.first);
  EXPECT_EQ(b.out.bytes, alone_b.first);
  EXPECT_EQ(a.out.log, alone_a.second);
  EXPECT_EQ(b.out.log, alone_b.second);
}

}  // namespace
