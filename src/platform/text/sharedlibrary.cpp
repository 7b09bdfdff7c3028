#include "sharedlibrary.h"

#include <dlfcn.h>

SharedLibrary::SharedLibrary(const char *soname)
    : m_soname(soname)
{
    m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char *why = ::dlerror();
        m_error = why ? AnsiString(why) : m_soname + " cannot be loaded";
    }
}

void *SharedLibrary::symbol(const char *name)
{
    if (!Ok())
        return nullptr;
    // A handle's lookup searches the library and then the libraries it depends on.
    void *found = ::dlsym(m_handle, name);
    if (!found)
        m_error = m_soname + " lacks the function " + name;
    return found;
}
