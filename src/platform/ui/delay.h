#pragma once

// Waiting without freezing the windows.

// Processes pending events, over and over, until ms milliseconds have passed since the call or
// the application is terminating; always at least one round. Nested calls are allowed (a
// handler run during a wait may wait itself) up to a fixed depth (8); beyond it a call returns
// at once, so a storm of re-entrant waits cannot exhaust the stack.
void Delay(unsigned ms);

// How deep the current waits are nested (0 outside any Delay).
int DelayDepth();

// True once the program has begun to end (the hidden main form closed, a quit was requested,
// or the application object is going down). Waits return early from then on.
bool ApplicationTerminated();
void SetApplicationTerminated(bool on = true);
