#pragma once

// Hand-offs that pass an object from thread to thread through a library the
// thread sanitizer cannot see into (gRPC's completion queues are built
// without it): the handing thread calls HandOff(object) before the library
// call that passes it on, and the receiving thread TakeOver(object) when the
// library gives it back. Both do nothing outside sanitizer builds; they never
// synchronise anything by themselves.

#if defined(FERNMARCH_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace fernmarch::util {

inline void HandOff([[maybe_unused]] const void* object) {
#if defined(FERNMARCH_TSAN)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void TakeOver([[maybe_unused]] const void* object) {
#if defined(FERNMARCH_TSAN)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace fernmarch::util
