// Clang's thread-safety analysis: which mutex guards which member, and which
// functions must be called with it held. Other compilers see empty macros, so
// the annotations cost nothing outside the clang build that checks them.
#pragma once

#if defined(__clang__)
#define AQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AQ_THREAD_ANNOTATION(x)
#endif

#define AQ_CAPABILITY(x) AQ_THREAD_ANNOTATION(capability(x))
#define AQ_SCOPED_CAPABILITY AQ_THREAD_ANNOTATION(scoped_lockable)
#define AQ_GUARDED_BY(x) AQ_THREAD_ANNOTATION(guarded_by(x))
#define AQ_PT_GUARDED_BY(x) AQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define AQ_ACQUIRED_BEFORE(...) AQ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define AQ_ACQUIRED_AFTER(...) AQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define AQ_REQUIRES(...) AQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define AQ_ACQUIRE(...) AQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define AQ_RELEASE(...) AQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define AQ_TRY_ACQUIRE(...) AQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define AQ_EXCLUDES(...) AQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define AQ_ASSERT_CAPABILITY(x) AQ_THREAD_ANNOTATION(assert_capability(x))
#define AQ_RETURN_CAPABILITY(x) AQ_THREAD_ANNOTATION(lock_returned(x))
#define AQ_NO_THREAD_SAFETY_ANALYSIS AQ_THREAD_ANNOTATION(no_thread_safety_analysis)
