#pragma once

// A shared library opened when a feature first needs it rather than when the program starts.
// A library linked to the program is loaded and bound, with every library it pulls in, at each
// start, however rarely the feature is used. Opened with RTLD_NOW | RTLD_LOCAL: every symbol is
// bound at once, and none joins the program's symbol scope. An opened library stays loaded until
// the program ends: the functions bound from it may be called at any time. The library's headers
// still give the functions' types (decltype(&::function)), so calls stay checked.

#include "ansistring.h"

class SharedLibrary {
public:
    // Opens the library by its soname ("libcurl.so.4").
    explicit SharedLibrary(const char *soname);
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // Binds the function name into slot, a pointer of the function's type. A name that neither
    // the library nor a library it depends on has leaves slot null and the library unusable;
    // after a failure further binds give null, so that a chain of them reports the first one.
    template <typename F> SharedLibrary &Bind(const char *name, F &slot)
    {
        slot = reinterpret_cast<F>(symbol(name));
        return *this;
    }

    // Opened, and every bound function found.
    bool Ok() const { return m_error.isEmpty(); }
    // Why not, naming the library: the loader's text ("libx.so.1: cannot open shared object
    // file: No such file or directory") or "libx.so.1 lacks the function f".
    const AnsiString &ErrorText() const { return m_error; }

private:
    void *symbol(const char *name);

    AnsiString m_soname;
    void *m_handle = nullptr;
    AnsiString m_error;
};

// A struct of a library's functions as bound once, for a function-local static (its first use
// binds it, thread-safely): the functions, usable while no error was set.
template <typename Api> struct BoundLibrary {
    Api api {};
    AnsiString error; // why the functions cannot be used

    // The functions, or nullptr with the reason in *why.
    const Api *Get(AnsiString *why = nullptr) const
    {
        if (error.isEmpty())
            return &api;
        if (why)
            *why = error;
        return nullptr;
    }
};
