#pragma once

// Test hooks of the erasure engine (not part of the job interface).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called after each pass over a file has been written and synced: the item's name, the pass
// number from 1, and the still-open descriptor of the file (tests read the overwritten bytes
// through it). Runs on the job's thread.
typedef void (*eraser_pass_observer)(const char *name, int pass, int fd, void *data);
void eraserSetPassObserver(eraser_pass_observer observer, void *data);

#ifdef __cplusplus
}
#endif
