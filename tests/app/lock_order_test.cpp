// The order of PAPPL 1.3.1's locks against the app's walks over the
// printers (pappl13/state-file.cpp).  PAPPL aborting a job whose document
// it refuses holds the printer's lock for writing and then waits for the
// system's; a walk that held the system's lock and waited for the printer's
// would wait for ever.  The test holds the locks as PAPPL does, each wait
// bounded, so that a deadlock fails the test instead of hanging it.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pappl/pappl.h>

#include "pappl13/state-file.h"
#include "server/dnssd.h"
#include "test_label_driver.h"
#include "test_util.h"

namespace {

// PAPPL 1.3.1's system and printer records begin with their lock.
pthread_rwlock_t *LockOf(void *record) { return static_cast<pthread_rwlock_t *>(record); }

TEST(LockOrder, WalksAndSavesLetAThreadHoldingAPrinterTakeTheSystem) {
  druvtest::TempDir dir;
  pappl_system_t *system =
      papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "locks", 0, nullptr, dir.path().c_str(),
                        dir.file("log").c_str(), PAPPL_LOGLEVEL_ERROR, nullptr, false);
  ASSERT_NE(system, nullptr);
  pappl_pr_driver_t drivers[] = {{"test", "Test", nullptr, nullptr}};
  papplSystemSetPrinterDrivers(system, 1, drivers, nullptr, nullptr, druvtest::TestLabelDriver,
                               nullptr);
  // The walk takes the first printer's lock, and finds the second's held.
  pappl_printer_t *printer = nullptr;
  for (const char *name : {"first", "second"}) {
    printer = papplPrinterCreate(system, 0, name, "test", "MFG:Test;MDL:Label;",
                                 ("file://" + dir.path()).c_str());
    ASSERT_NE(printer, nullptr);
  }
  const std::string state = dir.file("state");

  struct Case {
    const char *what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a walk over the printers",
       [&] { druvapp::ForEachPrinterLocked(system, [](pappl_printer_t *) {}); }},
      {"a whole save", [&] { druvapp::SaveStateFile(system, state); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pthread_rwlock_wrlock(LockOf(printer));
    std::atomic<bool> done{false};
    std::thread other([&] {
      c.run();
      done = true;
    });
    // Until the other thread holds the system's lock (or is through), then
    // PAPPL's second step: the system's lock for writing.
    for (int i = 0; i < 1000000 && !done; ++i) {
      if (pthread_rwlock_trywrlock(LockOf(system)) != 0) {
        break;
      }
      pthread_rwlock_unlock(LockOf(system));
      sched_yield();
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 5;
    const int taken = pthread_rwlock_timedwrlock(LockOf(system), &until);
    if (taken == 0) {
      pthread_rwlock_unlock(LockOf(system));
    }
    pthread_rwlock_unlock(LockOf(printer));
    other.join();
    EXPECT_EQ(taken, 0) << "the system's lock was held while its printer's was waited for: "
                        << std::strerror(taken);
    EXPECT_TRUE(done);
  }
  druvapp::FlushStateFile();
  papplSystemDelete(system);
}

// The advertisements' timer runs in PAPPL's main loop with the system's
// lock held for reading; a round that read a printer's record while PAPPL
// held that printer's lock and waited for the system's would wait for ever.
// The round runs on a printer that is not advertised (the system does not
// run), so it needs no mDNS daemon.
TEST(LockOrder, TheAdvertisingTimerLetsAThreadHoldingAPrinterTakeTheSystem) {
  druvtest::TempDir dir;
  pappl_system_t *system =
      papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "locks", 0, nullptr, dir.path().c_str(),
                        dir.file("log").c_str(), PAPPL_LOGLEVEL_ERROR, nullptr, false);
  ASSERT_NE(system, nullptr);
  pappl_pr_driver_t drivers[] = {{"test", "Test", nullptr, nullptr}};
  papplSystemSetPrinterDrivers(system, 1, drivers, nullptr, nullptr, druvtest::TestLabelDriver,
                               nullptr);
  pappl_printer_t *printer = papplPrinterCreate(system, 0, "first", "test", "MFG:Test;MDL:Label;",
                                                ("file://" + dir.path()).c_str());
  ASSERT_NE(printer, nullptr);

  druvapp::NoteRecordChange(PAPPL_EVENT_PRINTER_CREATED);
  pthread_rwlock_wrlock(LockOf(printer));
  std::atomic<bool> holds{false};
  std::atomic<bool> done{false};
  std::thread timer([&] {
    pthread_rwlock_rdlock(LockOf(system));
    holds = true;
    druvapp::AnnounceChanges(system);
    pthread_rwlock_unlock(LockOf(system));
    done = true;
  });
  while (!holds) {
    sched_yield();
  }
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  const int taken = pthread_rwlock_timedwrlock(LockOf(system), &until);
  if (taken == 0) {
    pthread_rwlock_unlock(LockOf(system));
  }
  pthread_rwlock_unlock(LockOf(printer));
  timer.join();
  EXPECT_EQ(taken, 0) << "the timer held the system's lock while it waited for its printer's: "
                      << std::strerror(taken);
  EXPECT_TRUE(done);
  papplSystemDelete(system);
}

}  // namespace
