// Whether this build's allocator is a sanitizer's, which reports an allocation it cannot
// make itself instead of failing it: tests of what a failed allocation does skip there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PL_SANITIZED_ALLOCATOR 1
#endif
#endif
