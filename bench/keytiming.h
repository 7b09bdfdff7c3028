#pragma once

// What the benches that type into the program under X share: the X server's clock, to measure
// each key's delay from its time stamp, the percentiles of those delays, and their "--name=N"
// options.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <QtGlobal>

namespace keytiming {

// The X server's clock: CLOCK_MONOTONIC in milliseconds, modulo 2^32.
inline quint32 serverNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint32(quint64(ts.tv_sec) * 1000 + quint64(ts.tv_nsec) / 1000000);
}

// The p-percentile (0..1) of v: the nearest of its sorted values.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// The number after name when arg begins with it (name ends in "="), else current.
inline int intArg(const char *arg, const char *name, int current)
{
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? std::atoi(arg + n) : current;
}

} // namespace keytiming
