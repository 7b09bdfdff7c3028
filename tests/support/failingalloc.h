#pragma once

namespace vnotest {

// A test program that links failingalloc.cpp replaces the global operator new and delete in
// every form; each allocation first asks this function, which that program defines, whether it
// is the one that fails (the throwing forms then throw std::bad_alloc, the nothrow forms give
// null). Everything else is plain malloc and free.
bool allocationFails() noexcept;

} // namespace vnotest
