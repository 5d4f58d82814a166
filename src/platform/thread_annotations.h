// thread_annotations.h: marks for clang's thread-safety analysis, which
// checks at compile time that each guarded field is touched only with its
// lock held (build with clang and -Wthread-safety). Other compilers ignore
// them.
#ifndef VAR_PLATFORM_THREAD_ANNOTATIONS_H_
#define VAR_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) VAR_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY VAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) VAR_THREAD_ANNOTATION(guarded_by(lock))
#define REQUIRES(...) VAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VAR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VAR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// For a lambda called where its caller holds the lock, which the analysis
// cannot follow into the lambda.
#define NO_THREAD_SAFETY_ANALYSIS VAR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VAR_PLATFORM_THREAD_ANNOTATIONS_H_
