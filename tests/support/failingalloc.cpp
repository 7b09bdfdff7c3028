// The replacement operator new and delete of a program that fails chosen allocations, and (in a
// build without sanitizers) the C library's allocator standing in front of its own. It must be
// linked into such a program as a source of its own, never through a library, so that the
// program holds exactly one definition of each operator and each function: a function of the
// malloc family that the executable defines is the one every library calls.

#include "support/failingalloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library's own allocator under names of its own: what the stand-ins hand on to.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
}
#endif

namespace {

std::atomic<vnotest::MallocFailsFn> g_mallocFails { nullptr };

[[maybe_unused]] bool mallocFails() noexcept
{
    const vnotest::MallocFailsFn fn = g_mallocFails.load(std::memory_order_relaxed);
    if (!fn || !fn())
        return false;
    errno = ENOMEM;
    return true;
}

} // namespace

void vnotest::setMallocFails(MallocFailsFn fn) noexcept
{
    g_mallocFails.store(fn);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {

void *malloc(size_t n)
{
    return mallocFails() ? nullptr : __libc_malloc(n);
}

void *calloc(size_t count, size_t n)
{
    return mallocFails() ? nullptr : __libc_calloc(count, n);
}

void *realloc(void *p, size_t n)
{
    // A realloc to nothing frees (and cannot fail).
    if (p && n == 0)
        return __libc_realloc(p, 0);
    return mallocFails() ? nullptr : __libc_realloc(p, n);
}

void *reallocarray(void *p, size_t count, size_t n)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, n, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, bytes);
}

void *memalign(size_t alignment, size_t n)
{
    return mallocFails() ? nullptr : __libc_memalign(alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n)
{
    return memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    // Unlike the others, it leaves errno as it was.
    const int saved = errno;
    void *p = memalign(alignment, n);
    errno = saved;
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n)
{
    return mallocFails() ? nullptr : __libc_valloc(n);
}

void *pvalloc(size_t n)
{
    return mallocFails() ? nullptr : __libc_pvalloc(n);
}

} // extern "C"
#endif

void *operator new(std::size_t n)
{
    if (vnotest::allocationFails())
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t n)
{
    return ::operator new(n);
}

void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    return vnotest::allocationFails() ? nullptr : std::malloc(n ? n : 1);
}

void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept
{
    return ::operator new(n, t);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete[](void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
