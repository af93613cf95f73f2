// Test hook of the built-in file family.  Not part of the filter's
// interface: only tests include this header, and nothing in the filter calls
// it, so production code always reads the real time of day.
#pragma once

#include <sys/time.h>

namespace druv_private {

// A time-of-day source with the result convention of gettimeofday.
using TimeOfDayFn = int (*)(struct timeval *tv);

// Makes my_cupsTempFd read the time for its names from `clock` (null
// restores gettimeofday) and returns the source that was in use, so a test
// can force name collisions and then put things back.
TimeOfDayFn SetTempFileClock(TimeOfDayFn clock);

}  // namespace druv_private
