/*
 * Runs a Modbus RTU slave in a forked child on the master side of a new pseudo-terminal. Start
 * opens the pair, makes the slave side raw and forks; the child's Serve loop gathers bytes, lets
 * RequestLength say when a request is whole, checks its CRC with ModbusCrc, and has Answer read or
 * write the child's own register table and build the reply. The parent keeps only the child's pid
 * and the slave path, and Stop or the destructor ends the child.
 */
#include "bench/modbus_responder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr uint8_t kSlave = 1;
constexpr size_t kMaxFrame = 256;

int64_t NowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SleepUntil(int64_t nanoseconds) {
    timespec at{static_cast<time_t>(nanoseconds / 1'000'000'000),
                static_cast<long>(nanoseconds % 1'000'000'000)};
    // The wake time is absolute, so a sleep cut short by a signal resumes toward the same instant.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

bool WriteAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        // An interrupted write is retried; a zero or failed write gives up instead of looping.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Length of the request that starts `frame` once enough of it is in, 0
// while not yet known, -1 when it is no request this station serves.
long RequestLength(const uint8_t *frame, size_t have) {
    // Function 16 needs its byte count at offset 6: a 2-register write with byte count 4 is 9 + 4
    // = 13 bytes (slave, function, address, count, byte count, data, CRC).
    if (have < 2) {
        return 0;
    }
    if (frame[0] != kSlave) {
        return -1;
    }
    if (frame[1] == 3) {
        return 8;
    }
    if (frame[1] == 16) {
        return have < 7 ? 0 : 9 + long(frame[6]);
    }
    return -1;
}

void PutWord(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint16_t Word(const uint8_t *at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// The answer to a whole, checked request; its length.
size_t Answer(const uint8_t *request, uint8_t *answer, std::vector<uint16_t> &registers) {
    const uint16_t address = Word(request + 2);
    const uint16_t count = Word(request + 4);
    answer[0] = kSlave;
    answer[1] = request[1];
    size_t n = 0;
    // The limits keep frames within kMaxFrame: a read of 125 answers 5 + 250 = 255 bytes, a write
    // of 123 takes 9 + 246 = 255. A write's byte count must match its register count, and the
    // range may not pass register 65535.
    const bool fits = count >= 1 && count <= (request[1] == 3 ? 125 : 123) &&
                      size_t(address) + count <= registers.size() &&
                      (request[1] == 3 || request[6] == 2 * count);
    if (!fits) {
        // Exception reply: the function code with its high bit set, then exception code 3.
        answer[1] = static_cast<uint8_t>(request[1] | 0x80);
        answer[2] = 3; // illegal data value
        n = 3;
    } else if (request[1] == 3) {
        answer[2] = static_cast<uint8_t>(2 * count);
        for (uint16_t i = 0; i < count; ++i) {
            PutWord(answer + 3 + 2 * i, registers[address + i]);
        }
        n = 3 + 2 * size_t(count);
    } else {
        for (uint16_t i = 0; i < count; ++i) {
            registers[address + i] = Word(request + 7 + 2 * i);
        }
        // A write is confirmed by echoing its start address and register count.
        std::memcpy(answer + 2, request + 2, 4);
        n = 6;
    }
    const uint16_t crc = ModbusCrc(answer, n);
    answer[n++] = static_cast<uint8_t>(crc);
    answer[n++] = static_cast<uint8_t>(crc >> 8);
    return n;
}

[[noreturn]] void Serve(int master, int64_t characterNanoseconds) {
    std::vector<uint16_t> registers(65536);
    for (size_t i = 0; i < registers.size(); ++i) {
        // Register i holds i*7+1 truncated to 16 bits, so register 2 reads 15.
        registers[i] = static_cast<uint16_t>(i * 7 + 1);
    }
    uint8_t frame[kMaxFrame];
    uint8_t answer[kMaxFrame];
    size_t have = 0;
    int64_t lineFreeAt = 0; // when the last received character is through
    for (;;) {
        pollfd entry{master, POLLIN, 0};
        const int ready = poll(&entry, 1, 1000);
        // A parent id of 1 means the parent is gone; the one-second poll timeout bounds how long
        // the child outlives it.
        if (getppid() == 1) {
            _exit(0);
        }
        if (ready <= 0) {
            continue;
        }
        ssize_t n = read(master, frame + have, sizeof frame - have);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) {
                // EIO: no slave open for the moment.
                if (errno == EIO) {
                    usleep(1000);
                }
                continue;
            }
            _exit(0);
        }
        if (characterNanoseconds > 0) {
            // Each read counts its bytes as arriving back to back after what is still on the line:
            // at 1 ms a character, 8 bytes read at T on an idle line give T + 8 ms; a further read
            // before then extends from that instant, not from now.
            lineFreeAt = std::max(lineFreeAt, NowNanoseconds()) + n * characterNanoseconds;
        }
        have += static_cast<size_t>(n);
        for (;;) {
            const long length = RequestLength(frame, have);
            // Emptying a full buffer also keeps the next read from asking for zero bytes, which
            // would return 0 and end the child.
            if (length < 0 || have >= sizeof frame) {
                have = 0; // not ours: a line in the wrong state, start over
                break;
            }
            if (length == 0 || have < size_t(length)) {
                break;
            }
            const uint16_t crc = ModbusCrc(frame, size_t(length) - 2);
            const bool whole =
                frame[length - 2] == uint8_t(crc) && frame[length - 1] == uint8_t(crc >> 8);
            // A request with a wrong CRC is consumed without an answer.
            size_t answerLength = whole ? Answer(frame, answer, registers) : 0;
            have -= size_t(length);
            // Bytes after this request move to the front and are examined at once.
            std::memmove(frame, frame + length, have);
            if (answerLength == 0) {
                continue;
            }
            if (characterNanoseconds == 0) {
                WriteAll(master, answer, answerLength);
                continue;
            }
            // The request is through once its last character is; the answer
            // then takes its own line time, a character at a time.
            int64_t at = lineFreeAt;
            for (size_t i = 0; i < answerLength; ++i) {
                at += characterNanoseconds;
                SleepUntil(at);
                WriteAll(master, answer + i, 1);
            }
        }
    }
}

} // namespace

uint16_t ModbusCrc(const uint8_t *data, size_t length) {
    // Modbus CRC-16: start 0xFFFF, reflected polynomial 0xA001, eight shifts a byte.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

ModbusResponder::~ModbusResponder() {
    Stop();
}

bool ModbusResponder::Start(int64_t characterNanoseconds) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Each failing step closes what it opened and returns false, leaving pid_ at -1 so Stop does
    // nothing.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        if (master >= 0) {
            close(master);
        }
        return false;
    }
    slavePath_ = ptsname(master);
    // Raw from the start, so that nothing is echoed before the master
    // configures its side; held open by the child so that the line does not
    // hang up while the master closes and reopens it.
    const int slave = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (slave < 0 || tcgetattr(slave, &line) != 0) {
        close(master);
        if (slave >= 0) {
            close(slave);
        }
        return false;
    }
    cfmakeraw(&line);
    tcsetattr(slave, TCSANOW, &line);
    pid_ = fork();
    // Serve never returns, so the code below runs only in the parent.
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        Serve(master, characterNanoseconds);
    }
    // The parent keeps neither end; the child's inherited copies keep the terminal alive as long
    // as the child runs.
    close(master);
    close(slave);
    return pid_ > 0;
}

void ModbusResponder::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // With pid_ back at -1, a second Stop, or the destructor after Stop, does nothing.
        pid_ = -1;
    }
}

} // namespace bench
