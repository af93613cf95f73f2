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
#include "test_util.h"

namespace {

bool TestDriver(pappl_system_t *, const char *, const char *, const char *,
                pappl_pr_driver_data_t *data, ipp_t **, void *) {
  std::strcpy(data->make_and_model, "Test Label Printer");
  data->format = "application/octet-stream";
  data->kind = PAPPL_KIND_LABEL;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = data->x_default = data->y_default = 203;
  data->color_supported = data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  data->num_media = 1;
  data->media[0] = "oe_2x1-label_2x1in";
  std::strcpy(data->media_default.size_name, data->media[0]);
  data->media_default.size_width = 5080;
  data->media_default.size_length = 2540;
  data->media_ready[0] = data->media_default;
  data->num_source = 1;
  data->source[0] = "main-roll";
  return true;
}

// PAPPL 1.3.1's system and printer records begin with their lock.
pthread_rwlock_t *LockOf(void *record) { return static_cast<pthread_rwlock_t *>(record); }

TEST(LockOrder, WalksAndSavesLetAThreadHoldingAPrinterTakeTheSystem) {
  druvtest::TempDir dir;
  pappl_system_t *system =
      papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "locks", 0, nullptr, dir.path().c_str(),
                        dir.file("log").c_str(), PAPPL_LOGLEVEL_ERROR, nullptr, false);
  ASSERT_NE(system, nullptr);
  pappl_pr_driver_t drivers[] = {{"test", "Test", nullptr, nullptr}};
  papplSystemSetPrinterDrivers(system, 1, drivers, nullptr, nullptr, TestDriver, nullptr);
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

}  // namespace
