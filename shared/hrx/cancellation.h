// What a clean-up handler of a cancelled thread does first.
#ifndef HRX_SHARED_CANCELLATION_H
#define HRX_SHARED_CANCELLATION_H

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HRX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HRX_ASAN 1
#endif

#ifdef HRX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace hrx {

// Code built without exceptions gets the C library's setjmp form of the
// clean-up handlers: cancellation reaches a handler by a longjmp that
// AddressSanitizer doesn't see, so the frames it left behind (the
// cancelled calls, the signal handler and the unwinder, well within
// this much of the stack) keep their poison, which the handler's own
// callees would trip over. Cleared here; nothing to do in other builds.
#ifdef HRX_ASAN
constexpr unsigned long kUnwoundStack = 64 * 1024;
#endif

inline void enteringCancellationCleanup()
{
#ifdef HRX_ASAN
    char *frame = static_cast<char *>(__builtin_frame_address(0));
    __asan_unpoison_memory_region(frame - kUnwoundStack, kUnwoundStack);
#endif
}

}  // namespace hrx

#endif
