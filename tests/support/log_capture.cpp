/*
 * Defines the err() function the driver logs through and keeps each formatted line in a
 * process-wide vector that tests query. An optional hook, read under its own mutex, sees each line
 * first. It runs before logMutex is taken, so a hook that blocks does not hold that lock. ClearLog
 * and err take logMutex around changes to the vector.
 */
#include "tests/support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace testing_support {
namespace {
std::mutex logMutex;
std::mutex hookMutex;
std::function<void(const LogLine &)> logHook;

// Returns a copy, so the hook runs without hookMutex held and SetLogHook may replace it meanwhile.
std::function<void(const LogLine &)> CurrentHook() {
    std::lock_guard<std::mutex> lock(hookMutex);
    return logHook;
}
} // namespace

void SetLogHook(std::function<void(const LogLine &)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    logHook = std::move(hook);
}

std::vector<LogLine> &Log() {
    // A function-local static, constructed on first use.
    static std::vector<LogLine> lines;
    return lines;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    Log().clear();
}

std::string LogText() {
    std::string all;
    for (const LogLine &line : Log()) {
        all += std::to_string(line.level) + ": " + line.text + "\n";
    }
    return all;
}

int CountLog(const std::string &text) {
    int n = 0;
    for (const LogLine &line : Log()) {
        n += line.text == text ? 1 : 0;
    }
    return n;
}

bool HasLog(int level, const std::string &text) {
    for (const LogLine &line : Log()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

} // namespace testing_support

extern "C" void err(int level, const char *format, ...) {
    // vsnprintf truncates text longer than 2047 characters and always terminates it.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    testing_support::LogLine line{level, text};
    if (auto hook = testing_support::CurrentHook()) {
        hook(line);
    }
    std::lock_guard<std::mutex> lock(testing_support::logMutex);
    testing_support::Log().push_back(std::move(line));
}
