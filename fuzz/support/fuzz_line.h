// The scripted line between inputs. libFuzzer runs a full leak check after
// every input that ends with more memory allocated than it began with, and
// that check costs far more than an input; so every input gives back what the
// line took for it.
#pragma once

#include "tests/support/fake_platform.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fuzz_support {

// Empties and frees what an input filled; the open ports stay.
inline void ReleaseInput(testing_support::FakeLine &line) {
    std::deque<int>().swap(line.input);
    std::vector<std::string>().swap(line.frames);
    std::vector<uint32_t>().swap(line.sleeps);
    line.onWrite = nullptr;
    line.failWrite = nullptr;
}

} // namespace fuzz_support
