#pragma once

// vno's erasure engine: overwrites files in place with the passes of a method, then renames
// each to a random name, truncates and unlinks it. The C entry points are the job interface the
// program binds to: create a context for a method, give it a list of files, run it (in the
// caller's thread or in a thread of its own), read the per-file errors, destroy it.
//
// Only regular files are overwritten: a name is opened without following a symbolic link and
// refused unless it is a regular file, so a link's target and a directory's contents are never
// touched. Overwriting in place cannot promise that the old data is gone on SSDs (wear
// levelling), on copy-on-write file systems or under snapshots.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ERASER_HANDLE;

// Result codes: 0 success, negative failure.
#define ERASER_OK 0
#define ERASER_ERROR (-1)
#define ERASER_ERROR_PARAM1 (-2)
#define ERASER_ERROR_PARAM2 (-3)
#define ERASER_ERROR_PARAM3 (-4)
#define ERASER_ERROR_PARAM4 (-5)
#define ERASER_ERROR_PARAM5 (-6)
#define ERASER_ERROR_PARAM6 (-7)
#define ERASER_ERROR_MEMORY (-8)
#define ERASER_ERROR_THREAD (-9)
#define ERASER_ERROR_EXCEPTION (-10)
#define ERASER_ERROR_CONTEXT (-11)
#define ERASER_ERROR_INIT (-12)
#define ERASER_ERROR_RUNNING (-13)
#define ERASER_ERROR_NOTRUNNING (-14)
#define ERASER_ERROR_DENIED (-15)
#define ERASER_ERROR_NOTIMPLEMENTED (-32)

// Methods.
#define ERASER_METHOD_GUTMANN 1 // 35 passes: 4 random, 27 fixed patterns, 4 random
#define ERASER_METHOD_DOD 2 // 7 passes: byte, complement, random, random, byte, complement, random
#define ERASER_METHOD_PSEUDORANDOM 4 // the given number of random passes

// Data types.
#define ERASER_DATA_FILES 1

// Most passes any job makes; fewer than 1 counts as 1.
#define ERASER_MAX_PASSES 35
// Most contexts alive at once.
#define ERASER_MAX_CONTEXTS 64

// The engine's version text.
const char *eraserVersion(void);

// Starts and ends the engine. End waits for running jobs and destroys every context.
int32_t eraserInit(void);
int32_t eraserEnd(void);

// A new job. method: one of the methods above; passes: used by the random method (clamped to
// 1..35; the other methods have fixed passes); flags: reserved, 1 by the program.
int32_t eraserCreateContextEx(
    ERASER_HANDLE *context, uint16_t method, uint16_t passes, uint8_t flags);
int32_t eraserIsValidContext(ERASER_HANDLE context);
int32_t eraserDestroyContext(ERASER_HANDLE context);

// Only ERASER_DATA_FILES is known.
int32_t eraserSetDataType(ERASER_HANDLE context, uint16_t type);
// Adds a file name of length bytes (no NUL inside, no closing NUL counted).
int32_t eraserAddItem(ERASER_HANDLE context, const char *item, uint16_t length);

// Runs the job in the calling thread; returns when every item has been handled. A job in which
// any item could not be erased returns ERASER_ERROR (ERASER_ERROR_DENIED when an item was
// refused because it is not a regular file); the reasons are the context's error strings.
int32_t eraserStartSync(ERASER_HANDLE context);
// Runs the job in a thread of its own and returns at once. The engine destroys the context when
// the job ends.
int32_t eraserStart(ERASER_HANDLE context);
// Asks a running job to stop after the current write.
int32_t eraserStop(ERASER_HANDLE context);

// State of a job: *value is 1 or 0.
int32_t eraserIsRunning(ERASER_HANDLE context, uint8_t *value);
int32_t eraserCompleted(ERASER_HANDLE context, uint8_t *value);
int32_t eraserFailed(ERASER_HANDLE context, uint8_t *value);
// Percentage of the job's bytes written so far.
int32_t eraserProgGetTotalPercent(ERASER_HANDLE context, uint8_t *value);
// Bytes written by the job so far (every pass counted).
int32_t eraserStatGetArea(ERASER_HANDLE context, uint64_t *value);

// A file the engine has overwritten is renamed on its way out to at least 8 random letters and
// digits (as many as its own name had) followed by this mark, then truncated and unlinked. A
// crash after the rename leaves such a name behind; the mark tells it from the user's files,
// and what it holds is already overwritten.
#define ERASER_RENAMED_MARK ".erased"
// 1 when the last component of fileName is a name the engine renames a file to, else 0.
int32_t eraserIsRenamedName(const char *fileName);

// Per-item error texts ("name: reason") of the last run. *length: in, the buffer's size; out,
// the text's length without its NUL (the text is cut to fit, always NUL-terminated).
int32_t eraserErrorStringCount(ERASER_HANDLE context, uint16_t *count);
int32_t eraserErrorString(ERASER_HANDLE context, uint16_t index, char *buffer, uint16_t *length);

#ifdef __cplusplus
}
#endif
