// Everything from loading the driver to EndQor.
#pragma once

#include "options.h"

namespace htpoll {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Runs the session the options ask for and returns the exit status.
int Run(const Options &options);

// One line on standard error, prefixed "htpoll: ".
void Complain(const std::string &message);

} // namespace htpoll
