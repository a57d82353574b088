#pragma once

// Hand-overs that ThreadSanitizer cannot see on its own. Qt and gRPC come
// uninstrumented: when our code on one thread gives an object to our code
// on another through their queues, loops or completion paths, the order
// between the two sides is made inside the library, out of the sanitizer's
// sight, and our own accesses on both sides would read as a race. The
// giving side calls handOverRelease(object) right before it lets go; the
// taking side calls handOverAcquire(object) before it touches it. Everything
// the giver did before the release is then ordered before what the taker
// does after the acquire, exactly as the library orders it at run time.
//
// Only for an order that really exists: marking a path that is not
// synchronised would hide a race of ours. Without ThreadSanitizer both
// calls compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define VANDREL_TSAN_HAND_OVER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANDREL_TSAN_HAND_OVER 1
#endif
#endif

#if defined(VANDREL_TSAN_HAND_OVER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vandrel::platform {

inline void handOverRelease([[maybe_unused]] const void* object) {
#if defined(VANDREL_TSAN_HAND_OVER)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void handOverAcquire([[maybe_unused]] const void* object) {
#if defined(VANDREL_TSAN_HAND_OVER)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace vandrel::platform
