#pragma once

// Secure deletion: the binding to the erasure engine (platform/eraser), its start-up check and
// shutdown, and the erase operations the rest of the program calls. Each erase reads the
// database settings group `eraser` afresh: `eraser` (on: overwrite through the engine; off:
// plain deletion), `method` ("gut" 35 passes, "dod" 7 passes, "rnd" `passes` passes).
//
// Every erase is synchronous when the asynchronous flag is false (every caller passes false):
// it returns when the files are gone or the user has been told. A failure of the engine is
// reported here, with the offer of a plain deletion; callers never report it again.
//
// Overwriting in place cannot promise that the old data is gone on SSDs, on copy-on-write file
// systems or under snapshots; the help says so.

#include "platform/eraser/eraserlib.h"
#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <functional>

// The engine is linked into the program, so there is no library file to look for: a caller
// that used to check that eraser.dll is present asks EraserAvailable() instead.
bool EraserAvailable();

// Start-up: checks that the engine answers (its version entry identifies it) and starts it.
// False means the start-up must stop; the reason has been shown.
bool LoadEraser();
// Shutdown: ends the engine (waiting for any job still running) when LoadEraser started it.
void UnloadEraser();
bool EraserLoaded();

// Erases one file. True when it is gone.
bool EraseFile(const AnsiString &fileName, bool async = false);
// Erases every entry of the folder (name ending with "/"); sub-folders are left alone.
void EraseFolder(const AnsiString &folder, bool async = false);
// Erases the listed files; the list may be shortened (names that went are dropped).
bool EraseFiles(StringList &files, bool async = false);
// The worker behind the three.
bool EraseFileList(StringList &files, bool async);

// ---- settings -----------------------------------------------------------------------------------

// Method ids as the engine takes them.
constexpr int ERASER_METHOD_ID_GUTMANN = 1; // "gut"
constexpr int ERASER_METHOD_ID_DOD = 2; // "dod" and every other text
constexpr int ERASER_METHOD_ID_RANDOM = 4; // "rnd"

struct EraserSettings {
    bool enabled = true; // false: plain deletion
    int methodId = ERASER_METHOD_ID_DOD;
    int passes = 7; // 1..35
};

// The group `eraser` turned into what the engine is given: "gut" 35 passes, "rnd" the
// `passes` setting (1 when empty or not a number) clamped to 1..35, anything else "dod" with 7
// (method names compared exactly).
EraserSettings EraserSettingsFromGroup(const StringList &group);
EraserSettings ReadEraserSettings();

// The text for an engine result code ("No error   " for 0 and unknown codes).
AnsiString EraserErrorText(int code);

// ---- engine entry points ------------------------------------------------------------------------
// The binding calls the engine through this table; it holds the linked engine's functions.
// Tests put in their own (an engine that fails a step, or lacks an entry).
struct EraserEntryPoints {
    const char *(*version)(void) = nullptr;
    int32_t (*init)(void) = nullptr;
    int32_t (*end)(void) = nullptr;
    int32_t (*createContextEx)(ERASER_HANDLE *, uint16_t, uint16_t, uint8_t) = nullptr;
    int32_t (*setDataType)(ERASER_HANDLE, uint16_t) = nullptr;
    int32_t (*addItem)(ERASER_HANDLE, const char *, uint16_t) = nullptr;
    int32_t (*startSync)(ERASER_HANDLE) = nullptr;
    int32_t (*start)(ERASER_HANDLE) = nullptr;
    int32_t (*destroyContext)(ERASER_HANDLE) = nullptr;
    int32_t (*errorStringCount)(ERASER_HANDLE, uint16_t *) = nullptr;
    int32_t (*errorString)(ERASER_HANDLE, uint16_t, char *, uint16_t *) = nullptr;
};

EraserEntryPoints LinkedEraserEntryPoints();
void SetEraserEntryPoints(const EraserEntryPoints &entries);

// The pauses between plain-deletion attempts and before the fall-back question go through
// Delay; tests may replace it to skip them (nullptr restores Delay).
void SetEraserDelayFunction(std::function<void(int ms)> delay);
