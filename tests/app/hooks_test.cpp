// libcups keeps a lookup's position in the array or attribute set it walks,
// and PAPPL walks them from many threads at once under read locks.  The
// program's cupsArrayIndex (pappl13/array-cursor.cpp) and its ippFindAttribute,
// ippFindNextAttribute and ippWriteFile (pappl13/attribute-cursor.cpp) take turns; this test
// is linked with the same files and walks one array and one set from
// several threads at once, as PAPPL's client, job and save threads do.
// Without the turns, a walk reads another's position within a few thousand
// tries.  Each walk is bounded by a count, never by time.
#include <cups/array.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pappl/pappl.h>

#include "pappl13/ended-job-files.h"
#include "pappl13/pappl13.h"
#include "sanitized.h"

namespace {

// Sanitizer builds make fewer tries.
constexpr int kTries = druvapptest::kSanitized ? 20000 : 200000;

// Runs `walk` in `threads` threads; how many of their tries went wrong.
template <typename Walk>
int WrongInThreads(int threads, Walk walk) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] { wrong += walk(t); });
  }
  for (std::thread &thread : running) {
    thread.join();
  }
  return wrong.load();
}

// PAPPL's printer and job loops: element i by index, from several threads.
TEST(SharedCursor, ArrayIndexGivesTheElementAskedForFromManyThreads) {
  std::vector<int> values(64);
  cups_array_t *array = cupsArrayNew(nullptr, nullptr);
  for (int &value : values) {
    cupsArrayAdd(array, &value);
  }
  const int wrong = WrongInThreads(4, [&](int t) {
    int misses = 0;
    for (int i = 0; i < kTries && misses == 0; ++i) {
      const int n = (i * 7 + t * 13) % 64;
      misses += cupsArrayIndex(array, n) != &values[static_cast<std::size_t>(n)];
    }
    return misses;
  });
  EXPECT_EQ(wrong, 0) << "walks read another walk's index";
  cupsArrayDelete(array);
}

// A job's attributes: a job thread looks up its media while a client's
// check looks up its priority and the state save writes them all.
TEST(SharedCursor, LookupsFindTheJobsMediaWhileItsAttributesAreWritten) {
  ipp_t *job = ippNew();
  for (int i = 0; i < 30; ++i) {
    ippAddInteger(job, IPP_TAG_JOB, IPP_TAG_INTEGER, ("x-filler-" + std::to_string(i)).c_str(), i);
  }
  ippAddString(job, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, "oe_w144h72_2x1in");
  ippAddInteger(job, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-priority", 50);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // The lookups run for as long as the save writes the set a set number
  // of times.
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int i = 0; i < kTries / 4; ++i) {
      ippWriteFile(null_fd, job);
    }
    saving = false;
  });
  const int wrong = WrongInThreads(2, [&](int t) {
    const char *name = t == 0 ? "media" : "job-priority";
    int misses = 0;
    while (saving && misses == 0) {
      misses += ippFindAttribute(job, name, IPP_TAG_ZERO) == nullptr;
    }
    return misses;
  });
  saver.join();
  EXPECT_EQ(wrong, 0) << "a lookup missed an attribute the set holds";
  close(null_fd);
  ippDelete(job);
}

// The ended jobs whose attributes file is gone (pappl13/ended-job-files.cpp)
// as runs of ids: every add and removal, in any order, against a plain set;
// a history that ended in order is one run.
TEST(EndedJobFiles, RunsOfIdsHoldWhatASetHolds) {
  druvapp::IdRuns runs;
  std::set<int> plain;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> id(1, 48);
  for (int step = 0; step < 20000; ++step) {
    const int which = id(random);
    if (random() % 3 == 0) {
      runs.Remove(which);
      plain.erase(which);
    } else {
      runs.Add(which);
      plain.insert(which);
    }
    std::size_t plain_runs = 0;
    for (int n = 0; n <= 49; ++n) {
      ASSERT_EQ(runs.Has(n), plain.count(n) > 0) << "step " << step << ", id " << n;
      plain_runs += plain.count(n) > 0 && plain.count(n - 1) == 0 ? 1 : 0;
    }
    ASSERT_EQ(runs.runs(), plain_runs) << "step " << step;
  }
  druvapp::IdRuns history;
  for (int n = 1; n <= 100000; ++n) {
    history.Add(n);
  }
  EXPECT_EQ(history.runs(), 1u);
}

}  // namespace

// PAPPL makes a system's session key (the web forms' token) on first use,
// deciding to without its lock: clients asking at once just after the start
// may each make a new one, and the forms the first were given are refused.
TEST(SessionKey, ClientsAskingAtOnceAfterTheStartGetOneKey) {
  int differing = 0;
  for (int round = 0; round < 200 && differing == 0; ++round) {
    pappl_system_t *system = papplSystemCreate(PAPPL_SOPTIONS_NONE, "hooks", 0, nullptr, "/tmp",
                                               "-", PAPPL_LOGLEVEL_FATAL, nullptr, false);
    ASSERT_NE(system, nullptr);
    druvapp::PrimeSessionKey(system);
    constexpr int kThreads = 8;
    std::vector<std::string> keys(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        char key[65];
        keys[static_cast<std::size_t>(i)] = papplSystemGetSessionKey(system, key, sizeof key);
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    for (const std::string &key : keys) {
      differing += key != keys.front();
    }
    papplSystemDelete(system);
  }
  EXPECT_EQ(differing, 0);
}
