#pragma once
// GCC 12 reports -Wmismatched-new-delete at the end of some Asio coroutines: its coroutine
// lowering pairs the sized operator delete of Asio's awaitable_frame_base with an operator new it
// does not match. Both come from that one class, which allocates and frees every frame, so the
// report is false. These two marks switch the warning off for the coroutines it is reported on,
// and only for them, so it still catches real mismatches everywhere else.

#define ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
