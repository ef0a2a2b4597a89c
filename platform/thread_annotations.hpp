// Lock annotations that clang's -Wthread-safety checks: which lock guards a field, which lock a
// function needs held. Other compilers see nothing. Use them with platform::Mutex
// (platform/mutex.hpp), whose type clang knows to be a lock.
#ifndef VANTOREL_PLATFORM_THREAD_ANNOTATIONS_HPP_
#define VANTOREL_PLATFORM_THREAD_ANNOTATIONS_HPP_

#if defined(__clang__)
#define VANTOREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VANTOREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VANTOREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VANTOREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VANTOREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VANTOREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTOREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTOREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTOREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VANTOREL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VANTOREL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VANTOREL_PLATFORM_THREAD_ANNOTATIONS_HPP_
