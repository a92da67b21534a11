// Lock contracts the compiler checks. Under clang with -Wthread-safety
// (the VARNAK_THREAD_SAFETY build) each macro becomes the matching attribute,
// so touching a GUARDED_BY field without its mutex, calling a REQUIRES
// function without it, or calling an EXCLUDES function while holding it is a
// compile error. Other compilers see nothing.
//
//   Mutex mux;
//   ChainList chain GUARDED_BY(mux);
//   void saveLocked() REQUIRES(mux);   // the caller holds mux
//   int64_t TipHeight() EXCLUDES(mux); // takes mux itself
#pragma once

#if defined(__clang__)
#define VARNAK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNAK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the diagnostics).
#define CAPABILITY(x) VARNAK_THREAD_ANNOTATION(capability(x))

// An RAII type that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY VARNAK_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with the lock held (shared for reads).
#define GUARDED_BY(x) VARNAK_THREAD_ANNOTATION(guarded_by(x))

// The data the pointer points to is guarded by the lock.
#define PT_GUARDED_BY(x) VARNAK_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock exclusively (or shared) for the whole call.
#define REQUIRES(...) VARNAK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VARNAK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock itself: the caller must not hold it.
#define EXCLUDES(...) VARNAK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function acquires (or releases) the lock and returns with it held
// (or released).
#define ACQUIRE(...) VARNAK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VARNAK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VARNAK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VARNAK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// The function tries to acquire the lock and holds it when it returns the
// given value.
#define TRY_ACQUIRE(...) VARNAK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function checks at run time that the lock is held; afterwards the
// analysis treats it as held.
#define ASSERT_CAPABILITY(x) VARNAK_THREAD_ANNOTATION(assert_capability(x))

// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) VARNAK_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function. Every use says why.
#define NO_THREAD_SAFETY_ANALYSIS VARNAK_THREAD_ANNOTATION(no_thread_safety_analysis)
