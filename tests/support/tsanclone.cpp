// A child that shares our memory until it execs, under ThreadSanitizer.
//
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs in our own memory
// on a stack of its own, the starting thread halted, until it execs. ThreadSanitizer's clone
// takes every clone for a fork and, in the child, does what follows a fork of a process that
// runs threads: it stops the thread from seeing locks and other synchronisation and marks the
// other threads gone. In a child with memory of its own that is harmless; here the memory is
// ours, so from then on the thread that started the child takes no lock, wait or hand-over into
// account, and two accesses a lock orders between it and another thread are reported as a race.
//
// Linked into the test programs of a ThreadSanitizer build, this clone hands a clone that shares
// our memory straight to the C library's, as a vfork would run: the child only calls what the
// exec needs, on behalf of the halted thread. Any other clone (a fork by another name) still goes
// through the sanitizer's. Threads are not made here: the C library makes them without this
// symbol.

#if defined(__SANITIZE_THREAD__)
#define VNO_TSAN_CLONE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNO_TSAN_CLONE 1
#endif
#endif

#ifdef VNO_TSAN_CLONE

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/types.h>

namespace {

using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

// The C library's own clone, found in the C library itself (not the next definition in the
// search order, which is the sanitizer's).
CloneFn libcClone()
{
    static const CloneFn fn = [] {
        void *libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc ? reinterpret_cast<CloneFn>(::dlsym(libc, "clone")) : nullptr;
    }();
    return fn;
}

// The definition this one stands before: the sanitizer's.
CloneFn nextClone()
{
    static const CloneFn fn = reinterpret_cast<CloneFn>(::dlsym(RTLD_NEXT, "clone"));
    return fn;
}

} // namespace

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) noexcept
{
    va_list more;
    va_start(more, arg);
    pid_t *parentTid = va_arg(more, pid_t *);
    void *tls = va_arg(more, void *);
    pid_t *childTid = va_arg(more, pid_t *);
    va_end(more);
    const CloneFn real = (flags & CLONE_VM) ? libcClone() : nextClone();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fn, stack, flags, arg, parentTid, tls, childTid);
}

#endif
