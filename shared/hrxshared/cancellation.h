// Giving back under cancellation: what a clean-up handler of a cancelled
// thread does first, and a close that no cancellation stops halfway.
#ifndef HRXSHARED_CANCELLATION_H
#define HRXSHARED_CANCELLATION_H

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

#include <sys/syscall.h>
#include <unistd.h>

namespace hrxshared {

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

// A close that is no cancellation point (the C library's close is one):
// a cancellation acted on at the close would leave the descriptor open.
// Whatever gives back what a call holds closes with it, and waits for
// nothing on the way, so no cancellation state needs changing for it.
inline void closeNow(int fd)
{
    syscall(SYS_close, fd);
}

}  // namespace hrxshared

#endif
