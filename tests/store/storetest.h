#pragma once

#include "store/dbs.h"
#include "store/vndbs.h"

#include <QByteArray>
#include <QtGlobal>

#include <initializer_list>
#include <zlib.h>

namespace storetest {

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for their shadow
// memory: a process under either cannot live within an address-space limit. ThreadSanitizer also
// maps shadow memory for the pages a program touches: page faults of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHoldsTheAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerHoldsTheAddressSpace = true;
#else
constexpr bool kSanitizerHoldsTheAddressSpace = kThreadSanitizer;
#endif
#else
constexpr bool kSanitizerHoldsTheAddressSpace = kThreadSanitizer;
#endif

// The rounds of a test that repeats so that threads meet in many orders, or grows many
// databases: VNO_STORE_STRESS_ROUNDS when set (a soak sets many), else fallback.
inline int StressRounds(int fallback)
{
    return qEnvironmentVariableIsSet("VNO_STORE_STRESS_ROUNDS")
        ? qEnvironmentVariableIntValue("VNO_STORE_STRESS_ROUNDS")
        : fallback;
}

// Components joined by the separator byte.
inline AnsiString P(std::initializer_list<const char *> parts)
{
    AnsiString p;
    for (const char *s : parts) {
        if (!p.isEmpty())
            p += DB_SEPARATOR;
        p += s;
    }
    return p;
}

inline QByteArray imageOf(const TDB &db)
{
    auto *m = static_cast<TMemoryStream *>(db.GetStream());
    return QByteArray(m->Memory(), qsizetype(m->Size()));
}

// What zlib makes of the content with the format's parameters (default level, zlib wrapper).
inline QByteArray zlibOf(const QByteArray &content)
{
    uLongf n = compressBound(uLong(content.size()));
    QByteArray out(qsizetype(n), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &n,
        reinterpret_cast<const Bytef *>(content.constData()), uLong(content.size()),
        Z_DEFAULT_COMPRESSION);
    out.resize(qsizetype(n));
    return out;
}

// Memory is there again: every shortage a test made ends.
inline void plentyOfMemory()
{
    TDBmanager::SetShortOfMemoryForTest(TDBmanager::ShortOf::Nothing);
    TMemoryStream::SetReservationForTest(0);
}

// Ends every shortage when the test ends, however it ends.
struct PlentyOfMemoryOnExit {
    ~PlentyOfMemoryOnExit() { plentyOfMemory(); }
};

// Stands in for the gpg layer where a test opens only plain databases: the store's own stand-in.
using PlainFiles = TNoSecureModeCrypto;

} // namespace storetest
