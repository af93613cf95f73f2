// Test hooks of the built-in file family.  Not part of the filter's
// interface: only tests include this header, and nothing in the filter calls
// them, so production code always reads the real time of day and makes its
// standard-input file once.
#pragma once

#include <sys/time.h>

namespace druv_private {

// A time-of-day source with the result convention of gettimeofday.
using TimeOfDayFn = int (*)(struct timeval *tv);

// Makes my_cupsTempFd read the time for its names from `clock` (null
// restores gettimeofday) and returns the source that was in use, so a test
// can force name collisions and then put things back.
TimeOfDayFn SetTempFileClock(TimeOfDayFn clock);

// Forgets the shared standard-input file, so that the next my_cupsFileStdin
// makes a new one on descriptor 0 as on first use; what it had buffered is
// dropped.  A test that gives descriptor 0 new contents calls it first.
void ResetStdinFile();

}  // namespace druv_private
