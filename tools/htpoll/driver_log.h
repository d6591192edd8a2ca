// The host's log function that the driver calls, and what htpoll keeps of the
// driver's messages to explain a failure.
#pragma once

#include <string>
#include <vector>

namespace htpoll {

// 0: level 32 only, 1: also 8, 2: also 0 (as -v and -vv); -1 none (-q).
void SetVerbosity(int verbosity);

// The driver's last message at any level since the last ClearDriverMessages,
// shown with a failure so that the failure line names the reason even when
// its level is filtered out.
const std::string &LastDriverMessage();
// Every message since the last ClearDriverMessages, in order: what the
// failure diagnosis reads.
const std::vector<std::string> &DriverMessages();
void ClearDriverMessages();

} // namespace htpoll
