#pragma once

// Whether a file is still the one seen before: used wherever something read from a file is kept
// while the file stays as it was. Plain C++, so that the libraries without Qt use it too.

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// True when two stat results are of the same file, unchanged between them (device, inode, size
// and modification time).
inline bool SameFileState(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The parse of one file, kept while the file stays as it was, so that readers asked again and
// again (every check, every packet) do not read and split the same large file each time. The
// file's status is looked at before it is read: one that changes while it is read differs at the
// next look. A file rewritten within its time stamp's granularity keeps size, inode and times; so
// while the file's last change is that close to the read, its bytes are kept and read again to
// compare at each look, and a change is always seen. The last change is the later of the
// modification time and the status change time, which no one can set: a file whose modification
// time was put back into the past is still compared while it is new.
template <class T> class FileParseCache {
public:
    // read(path, bytes) reads the whole file, false on a failure (nothing is kept then, and the
    // result is null); parse(bytes) makes the value. A missing file is parsed as empty. tag is
    // anything else the parse depends on (a different tag parses afresh).
    std::shared_ptr<const T> Get(const std::string &path, long tag,
        const std::function<bool(const std::string &, std::string &)> &read,
        const std::function<T(const std::string &)> &parse)
    {
        struct stat st {};
        const bool present = ::stat(path.c_str(), &st) == 0;
        std::lock_guard<std::mutex> hold(m_lock);
        // The status change time as well: a file rewritten in place with its size and
        // modification time put back (a copy that keeps times) is still seen to change.
        const bool same = m_value && m_path == path && m_tag == tag && m_present == present
            && (!present
                || (SameFileState(m_st, st) && m_st.st_ctim.tv_sec == st.st_ctim.tv_sec
                    && m_st.st_ctim.tv_nsec == st.st_ctim.tv_nsec));
        if (same && !m_recent)
            return m_value;
        // The memory of the last read serves again (its bytes stay in it until the next read or
        // Clear): a large file read anew into fresh memory costs more in page faults than the
        // copy itself.
        std::string &bytes = m_scratch;
        bytes.clear();
        if (present && !read(path, bytes))
            return nullptr;
        if (same && bytes == m_bytes) {
            settle(bytes);
            return m_value;
        }
        m_value = std::make_shared<const T>(parse(bytes));
        m_path = path;
        m_tag = tag;
        m_present = present;
        m_st = st;
        settle(bytes);
        return m_value;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_value.reset();
        m_bytes.clear();
        m_scratch = std::string();
    }

private:
    // Keeps the bytes while the file's last change lies within a few seconds of now (whole
    // seconds or two on some file systems, a clock tick on others; or in the future).
    void settle(std::string &bytes)
    {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const time_t changed = m_st.st_mtim.tv_sec > m_st.st_ctim.tv_sec ? m_st.st_mtim.tv_sec
                                                                          : m_st.st_ctim.tv_sec;
        m_recent = m_present && changed + kGranularitySeconds >= now.tv_sec;
        if (m_recent)
            m_bytes.swap(bytes);
        else
            m_bytes.clear();
    }

    static constexpr long kGranularitySeconds = 3;
    std::mutex m_lock;
    std::shared_ptr<const T> m_value;
    std::string m_path;
    long m_tag = 0;
    bool m_present = false;
    struct stat m_st {};
    bool m_recent = false;
    std::string m_bytes;
    std::string m_scratch;
};
