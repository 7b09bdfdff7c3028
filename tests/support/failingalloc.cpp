// The replacement operator new and delete of a program that fails chosen allocations. It must be
// linked into such a program as a source of its own, never through a library, so that the
// program holds exactly one definition of each operator.

#include "support/failingalloc.h"

#include <cstdlib>
#include <new>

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
