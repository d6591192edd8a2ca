// A small Modbus RTU station on the master side of a pseudo-terminal, run
// in a child process: function codes 3 (read holding registers) and 16
// (write multiple registers) for slave 1, CRC-16 checked, wrong frames
// dropped. Unpaced it answers in one write as soon as the request is in;
// paced it plays the line: each received character counts as arrived one
// character time after the one before, and the answer leaves a character at
// a time, each at its own instant.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace bench {

uint16_t ModbusCrc(const uint8_t *data, size_t length);

class ModbusResponder {
public:
    ModbusResponder() = default;
    ~ModbusResponder();
    ModbusResponder(const ModbusResponder &) = delete;
    ModbusResponder &operator=(const ModbusResponder &) = delete;

    // `characterNanoseconds` 0: no pacing. False when the pseudo-terminal
    // or the child could not be made.
    bool Start(int64_t characterNanoseconds);
    void Stop();
    // "/dev/pts/N".
    const std::string &SlavePath() const { return slavePath_; }

private:
    pid_t pid_ = -1;
    std::string slavePath_;
};

} // namespace bench
