// Whether this build runs under a sanitizer: such builds hold freed memory
// back and run slower, so memory bounds are checked without them only and
// loads are lighter.  A header of its own for tests that build no server.
#pragma once

namespace druvapptest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace druvapptest
