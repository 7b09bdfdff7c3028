#pragma once

// Waiting without freezing the windows.

#include <functional>

class QWidget;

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

// Waits until done() is true (it may block briefly itself, as a wait on a worker does). The
// windows paint and timers run meanwhile, but user input is held back, so that nothing the user
// does begins during the wait; the pointer shows the program busy. What the user pressed is
// delivered as soon as the caller returns to the event loop, never left for a later event.
void WaitHoldingInput(const std::function<bool()> &done);

// Runs the loop, user input held back as WaitHoldingInput holds it, until window has been
// painted, ms milliseconds have passed, the window is gone or hidden, or the program is ending;
// true when it was painted. A window not shown (or minimised) is not waited for.
bool WaitForPaint(QWidget *window, unsigned ms);

// Waits until done() is true or the program is ending, as WaitForPaint waits: the windows paint
// and timers run, user input is held back, and the loop sleeps between looks at done() (every
// 10 ms), so that a wait on a worker leaves the processor to it.
void WaitHoldingInputIdly(const std::function<bool()> &done);
