// The library loaded and unloaded at run time, as a host that reloads its
// drivers does: ports it still holds are given back at the unload, so that a
// fresh load can open the same devices. This program does not link the
// driver; it loads it with dlopen.
#include "host/records.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace {

using QorMainFunction = int32_t (*)(DriverRequest *);

// Descriptors of this process open on `path`.
int DescriptorsOn(const std::string &path) {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

class LoadedDriver {
public:
    LoadedDriver() : library_(dlopen(QORHT_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (library_ != nullptr) {
            main_ = reinterpret_cast<QorMainFunction>(dlsym(library_, "QorMain"));
        }
    }
    ~LoadedDriver() { Unload(); }
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;

    bool ok() const { return main_ != nullptr; }
    int Unload() {
        const int result = library_ != nullptr ? dlclose(library_) : 0;
        library_ = nullptr;
        main_ = nullptr;
        return result;
    }
    int32_t Call(DriverContext *context, int32_t command, void *params) {
        DriverRequest request{};
        request.context = context;
        request.command = command;
        request.params = params;
        return main_(&request);
    }
    int32_t ColdStart(DriverContext *context, const std::string &port) {
        ColdStartParams params{};
        std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
        params.openPort = 1;
        params.timeout = 20;
        params.baudRate = 19200;
        params.dataBits = 7;
        params.parity = 2;
        return Call(context, QOR_COLD_START, &params);
    }

private:
    void *library_;
    QorMainFunction main_ = nullptr;
};

TEST(Unload, GivesBackThePortsThatAnEndLeftOpen) {
    testing_support::Pty first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    // 64-bit contexts; allocated by the host, as GetQorInfo asks.
    std::vector<DriverContext> contexts(3);
    {
        LoadedDriver driver;
        ASSERT_TRUE(driver.ok()) << dlerror();
        ASSERT_EQ(driver.ColdStart(&contexts[0], first.name()), 0) << testing_support::LogText();
        ASSERT_EQ(driver.ColdStart(&contexts[1], second.name()), 0) << testing_support::LogText();
        ASSERT_EQ(driver.Call(&contexts[0], QOR_END, nullptr), 0);
        // Ended: the other instance's port stays open, and no command closes
        // it any more.
        EXPECT_EQ(driver.Call(&contexts[1], QOR_CLOSE_COM, nullptr), 0);
        EXPECT_EQ(DescriptorsOn(second.path()), 1);
        ASSERT_EQ(driver.Unload(), 0);
    }
    EXPECT_EQ(DescriptorsOn(first.path()), 0);
    EXPECT_EQ(DescriptorsOn(second.path()), 0);

    LoadedDriver fresh;
    ASSERT_TRUE(fresh.ok()) << dlerror();
    testing_support::ClearLog();
    EXPECT_EQ(fresh.ColdStart(&contexts[2], second.name()), 0) << testing_support::LogText();
    EXPECT_EQ(fresh.Call(&contexts[2], QOR_CLOSE_COM, nullptr), 0);
}

} // namespace
