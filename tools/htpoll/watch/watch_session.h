// `htpoll --watch FILE`: follows a live QORHT_TRACE beside the host that
// writes it, never opening the port, and keeps one line-statistics model of
// it; prints a one-line summary every -r milliseconds, or serves it with
// --serve (the console's line-health view and /metrics, read-only).
#pragma once

#include "options.h"

namespace htpoll {

int RunWatch(const Options &options);

} // namespace htpoll
