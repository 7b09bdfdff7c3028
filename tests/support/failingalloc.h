#pragma once

namespace vnotest {

// A test program that links failingalloc.cpp replaces the global operator new and delete in
// every form; each allocation first asks this function, which that program defines, whether it
// is the one that fails (the throwing forms then throw std::bad_alloc, the nothrow forms give
// null). Everything else is plain malloc and free.
bool allocationFails() noexcept;

// True where failingalloc.cpp also stands in for the C library's allocator (malloc, calloc,
// realloc, reallocarray, posix_memalign, aligned_alloc, memalign, valloc, pvalloc): in a build
// without sanitizers. AddressSanitizer brings an allocator of its own, which every allocation
// must come from, so a sanitizer build fails operator new alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFailsMallocFamily = false;
#else
inline constexpr bool kFailsMallocFamily = true;
#endif

// While set (and where kFailsMallocFamily), every call of the malloc family from any thread and
// any library (Qt, GLib, OpenSSL as well as our own code) first asks this function whether it is
// the one that fails; it then gives null with errno ENOMEM, as the C library does when memory
// has run out. free is the C library's own. operator new allocates through malloc, so a program
// that sets this counts and fails the C++ allocations here too.
using MallocFailsFn = bool (*)() noexcept;
void setMallocFails(MallocFailsFn fn) noexcept;

} // namespace vnotest
