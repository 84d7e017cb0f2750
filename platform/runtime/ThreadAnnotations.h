#pragma once
// Clang's thread-safety annotations: which mutex guards a member, and which mutex a
// function needs, must not hold, takes or gives back. Clang checks them with
// -Wthread-safety (CI's clang build makes a violation an error); for g++ the macros are
// empty. They work with runtime::Mutex and runtime::MutexLock (platform/runtime/Mutex.h):
// the standard library's std::mutex carries no annotations the compiler could check.
//
//   runtime::Mutex mutex_;
//   std::deque<Job> jobs_ QX_GUARDED_BY(mutex_);
//   void drainLocked() QX_REQUIRES(mutex_);
//
// A lambda that runs under the lock (a wait's predicate) says so too:
// `lock.wait(cv_, [&]() QX_REQUIRES(mutex_) { return !jobs_.empty(); });`

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define QX_CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
#define QX_GUARDED_BY(mutex) QX_THREAD_ANNOTATION(guarded_by(mutex))
#define QX_PT_GUARDED_BY(mutex) QX_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
