// The driver and libmodbus side by side, in one run, over the same kind of
// pseudo-terminal: unpaced, and paced at 19200 baud. For a single read, a
// 120-element block read and a 120-register block write each peer runs the
// same number of transactions, in rounds that alternate between the two so
// that both meet the same load of the machine. The bench counts, on the
// calling thread, the system calls (through its own exported wrappers, see
// syscall_count.h), the wake-ups (the blocking waits among them), the
// voluntary context switches, the thread's CPU time and the bytes that
// crossed the line, and prints them per transaction and per line byte with
// the ratio driver / libmodbus, and where the wall time of a transaction
// goes, by call. The peers' partners (htsim, the bench's Modbus responder)
// run in child processes and are not counted.
//
// The driver: the real libqorht.so through QorMain, against htsim (7E1,
// paced with --baud). libmodbus: an RTU master (8E1) against the bench's
// responder (paced at one 11-bit character time a byte).
#include "bench/driver_cases.h"
#include "bench/modbus_responder.h"
#include "bench/syscall_count.h"

#include <modbus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

using bench::kBaud;

struct Measured {
    SyscallCounts counts{};
    double cpuNanoseconds = 0;
    double wallSeconds = 0;
    long voluntarySwitches = 0;
    int transactions = 0;
    int failures = 0;
    // CPU ns per transaction of each round: the median is what is reported,
    // so that a round slowed by other load on the machine does not decide.
    std::vector<double> roundCpu;

    long Calls() const {
        long sum = 0;
        for (long n : counts.calls) {
            sum += n;
        }
        return sum;
    }
    long Waits() const {
        long sum = 0;
        for (int kind = 0; kind < kCallKinds; ++kind) {
            sum += SyscallIsWait(kind) ? counts.calls[kind] : 0;
        }
        return sum;
    }
    double PerTx(double value) const { return value / transactions; }
    double LineBytes() const { return double(counts.lineBytesIn + counts.lineBytesOut); }
    double CpuPerTx() const {
        std::vector<double> values = roundCpu;
        return bench::Median(values.data(), int(values.size()));
    }
    double CpuPerLineByte() const { return CpuPerTx() / PerTx(LineBytes()); }

    void Add(const Measured &round) {
        for (int kind = 0; kind < kCallKinds; ++kind) {
            counts.calls[kind] += round.counts.calls[kind];
            counts.nanoseconds[kind] += round.counts.nanoseconds[kind];
            counts.cpuNanoseconds[kind] += round.counts.cpuNanoseconds[kind];
        }
        counts.lineBytesIn += round.counts.lineBytesIn;
        counts.lineBytesOut += round.counts.lineBytesOut;
        cpuNanoseconds += round.cpuNanoseconds;
        wallSeconds += round.wallSeconds;
        voluntarySwitches += round.voluntarySwitches;
        transactions += round.transactions;
        failures += round.failures;
        roundCpu.push_back(round.cpuNanoseconds / round.transactions);
    }
};

double ThreadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

double WallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

long VoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Runs `transaction` `count` times (it returns true on success) and
// measures the calling thread meanwhile.
template <typename Transaction> Measured Measure(int count, Transaction transaction) {
    Measured m;
    m.transactions = count;
    const long switches = VoluntarySwitches();
    const double wall = WallSeconds();
    const double cpu = ThreadCpuNanoseconds();
    SyscallCountStart();
    for (int i = 0; i < count; ++i) {
        m.failures += transaction() ? 0 : 1;
    }
    SyscallCountStop(&m.counts);
    m.cpuNanoseconds = ThreadCpuNanoseconds() - cpu;
    m.wallSeconds = WallSeconds() - wall;
    m.voluntarySwitches = VoluntarySwitches() - switches;
    return m;
}

struct Pair {
    const char *name;
    Measured driver;
    Measured modbus;
};

// The driver through QorMain against htsim.
class DriverPeer {
public:
    explicit DriverPeer(bool paced) {
        bench::StartSimulator(simulator_, paced, paced ? "htsim-paced.err" : "htsim.err");
        if (host_.ColdStart(simulator_.PortName(), 100, kBaud) != 0) {
            std::fprintf(stderr, "ColdStart on %s failed\n", simulator_.SlavePath().c_str());
            std::exit(1);
        }
        for (int i = 0; i < 3; ++i) {
            gates_[i] = bench::ParseGate(host_, bench::kDriverCases[i]);
        }
    }
    bool Run(int i) { return host_.Io(bench::kDriverCases[i].command, gates_[i], storage_) == 0; }

private:
    integration::SimProcess simulator_;
    integration::DriverHost host_;
    integration::DriverHost::Gate gates_[3];
    uint32_t storage_[128] = {};
};

// A libmodbus RTU master against the bench's responder.
class ModbusPeer {
public:
    explicit ModbusPeer(bool paced) {
        // 8E1: start, 8 data, parity, stop.
        const int64_t characterNanoseconds = paced ? 11'000'000'000LL / kBaud : 0;
        if (!responder_.Start(characterNanoseconds)) {
            std::fprintf(stderr, "no pseudo-terminal for the Modbus responder\n");
            std::exit(1);
        }
        ctx_ = modbus_new_rtu(responder_.SlavePath().c_str(), kBaud, 'E', 8, 1);
        if (ctx_ == nullptr || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0) {
            std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
            std::exit(1);
        }
        modbus_set_response_timeout(ctx_, 1, 0);
        for (int i = 0; i < 120; ++i) {
            registers_[i] = static_cast<uint16_t>(i * 3);
        }
    }
    ~ModbusPeer() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    ModbusPeer(const ModbusPeer &) = delete;
    ModbusPeer &operator=(const ModbusPeer &) = delete;

    bool Run(int i) {
        switch (i) {
        case 0:
            return modbus_read_registers(ctx_, 0, 1, registers_) == 1;
        case 1:
            return modbus_read_registers(ctx_, 0, 120, registers_) == 120;
        default:
            return modbus_write_registers(ctx_, 200, 120, registers_) == 120;
        }
    }

private:
    bench::ModbusResponder responder_;
    modbus_t *ctx_ = nullptr;
    uint16_t registers_[125] = {};
};

// Both peers up at once; each case runs in rounds that alternate between
// them, so that both see the same load of the machine.
void RunPeers(bool paced, int count, int rounds, Pair pairs[3]) {
    rounds = std::min(rounds, count);
    DriverPeer driver(paced);
    ModbusPeer modbus(paced);
    for (int i = 0; i < 3; ++i) {
        driver.Run(i); // the first read occupies the station
        modbus.Run(i);
        for (int round = 0; round < rounds; ++round) {
            const int n = count / rounds + (round < count % rounds ? 1 : 0);
            pairs[i].driver.Add(Measure(n, [&] { return driver.Run(i); }));
            pairs[i].modbus.Add(Measure(n, [&] { return modbus.Run(i); }));
        }
    }
}

double Ratio(double driver, double modbus) {
    return modbus > 0 ? driver / modbus : 0;
}

void PrintRow(const char *transaction, const char *peer, const Measured &m) {
    const double cpuUs = m.CpuPerTx() / 1000;
    std::printf("| %-26s | %-9s | %8.2f | %8.2f | %7.2f | %9.1f | %7.1f | %8.1f | %8.1f | %d |\n",
                transaction, peer, m.PerTx(double(m.Calls())), m.PerTx(double(m.Waits())),
                m.PerTx(double(m.voluntarySwitches)), cpuUs, m.PerTx(m.LineBytes()),
                m.CpuPerLineByte(), m.transactions / m.wallSeconds, m.failures);
}

void PrintTable(const char *title, int count, int rounds, const Pair pairs[3]) {
    std::printf("\n%s, %d transactions each in %d rounds (CPU: median round)\n\n", title, count,
                rounds);
    std::printf(
        "| transaction                | peer      | syscalls | wake-ups | ctx sw  | CPU us/tx "
        "| bytes   | CPU ns/B | tx/s     | failed |\n");
    std::printf(
        "|----------------------------|-----------|---------:|---------:|--------:|----------:"
        "|--------:|---------:|---------:|---:|\n");
    for (int i = 0; i < 3; ++i) {
        const Measured &d = pairs[i].driver, &m = pairs[i].modbus;
        PrintRow(pairs[i].name, "driver", d);
        PrintRow("", "libmodbus", m);
        std::printf(
            "| %-26s | %-9s | %8.2f | %8.2f | %7.2f | %9.2f | %7s | %8.2f | %8s |   |\n", "",
            "ratio", Ratio(d.PerTx(double(d.Calls())), m.PerTx(double(m.Calls()))),
            Ratio(d.PerTx(double(d.Waits())), m.PerTx(double(m.Waits()))),
            Ratio(d.PerTx(double(d.voluntarySwitches)), m.PerTx(double(m.voluntarySwitches))),
            Ratio(d.cpuNanoseconds / d.transactions, m.cpuNanoseconds / m.transactions), "",
            Ratio(d.cpuNanoseconds / d.LineBytes(), m.cpuNanoseconds / m.LineBytes()), "");
    }
    std::printf("\nSystem calls per transaction, by call: count (wall ms inside), then the wall "
                "time per transaction and what of it was spent outside the counted calls\n\n");
    for (int i = 0; i < 3; ++i) {
        for (int peer = 0; peer < 2; ++peer) {
            const Measured &m = peer == 0 ? pairs[i].driver : pairs[i].modbus;
            std::printf("  %-26s %-9s", peer == 0 ? pairs[i].name : "",
                        peer == 0 ? "driver" : "libmodbus");
            double inside = 0;
            double cpuInside = 0;
            for (int kind = 0; kind < kCallKinds; ++kind) {
                if (m.counts.calls[kind] != 0) {
                    const double ms = m.PerTx(double(m.counts.nanoseconds[kind])) / 1e6;
                    inside += ms;
                    std::printf(" %s %.2f (%.3f", SyscallName(kind),
                                m.PerTx(double(m.counts.calls[kind])), ms);
                    if (m.counts.cpuNanoseconds[kind] != 0) {
                        cpuInside += m.PerTx(double(m.counts.cpuNanoseconds[kind])) / 1e3;
                        std::printf(", CPU %.1f us",
                                    m.PerTx(double(m.counts.cpuNanoseconds[kind])) / 1e3);
                    }
                    std::printf(")");
                }
            }
            const double wallMs = 1000 * m.wallSeconds / m.transactions;
            std::printf("; tx %.3f ms, outside %.3f ms", wallMs, wallMs - inside);
            if (cpuInside != 0) {
                std::printf(", CPU outside %.1f us", m.PerTx(m.cpuNanoseconds) / 1e3 - cpuInside);
            }
            std::printf("\n");
        }
    }
}

// Both peers must have gone through the wrappers, or the counts mean
// nothing.
bool CountsSeen(const Pair pairs[3]) {
    bool seen = true;
    for (int i = 0; i < 3; ++i) {
        if (pairs[i].driver.Calls() == 0 || pairs[i].modbus.Calls() == 0 ||
            pairs[i].driver.LineBytes() == 0 || pairs[i].modbus.LineBytes() == 0) {
            std::fprintf(stderr, "%s: no system call or line byte counted for a peer\n",
                         pairs[i].name);
            seen = false;
        }
    }
    return seen;
}

} // namespace

int main(int argc, char **argv) {
    int unpaced = 2000;
    int paced = 100;
    int interFrameGap = -1;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            bench::verbose = true;
        } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            unpaced = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            paced = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "-c") == 0) {
            SyscallCountCpu(1);
        } else if (std::strcmp(argv[i], "-g") == 0 && i + 1 < argc) {
            interFrameGap = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            // How late the kernel may end this thread's sleeps and waits to
            // group wake-ups (50 us unless set): shows how much of the
            // overshoot of the gap sleeps and the reply waits is slack.
            if (prctl(PR_SET_TIMERSLACK, std::strtoul(argv[++i], nullptr, 10)) != 0) {
                std::perror("timer slack");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: peer [-v] [-c] [-g GAP_MS] [-n UNPACED] [-p PACED] [-r ROUNDS]\n"
                         "            [-t SLACK_NS]\n"
                         "  transactions per case unpaced (default 2000) and paced at "
                         "19200 baud (default 100); 0 leaves a line out; SLACK_NS: the measuring "
                         "thread's timer slack;\n  -c: CPU time inside each kind of call too; "
                         "GAP_MS: the driver's inter-frame gap (IFG) instead of its default;\n"
                         "  ROUNDS (default 5): each case alternates between the peers\n");
            return 2;
        }
    }
    bench::EnterWorkDirectory(interFrameGap);
    bool ok = true;
    const struct {
        bool paced;
        int count;
        const char *title;
    } lines[] = {{false, unpaced, "Unpaced pty"}, {true, paced, "Paced at 19200 baud"}};
    std::printf("driver: libqorht.so vs htsim, 7E1; libmodbus %s: RTU master vs responder, 8E1\n",
                LIBMODBUS_VERSION_STRING);
    for (const auto &line : lines) {
        if (line.count <= 0) {
            continue;
        }
        Pair pairs[3];
        for (int i = 0; i < 3; ++i) {
            pairs[i].name = bench::kDriverCases[i].name;
        }
        RunPeers(line.paced, line.count, rounds, pairs);
        PrintTable(line.title, line.count, rounds, pairs);
        ok = CountsSeen(pairs) && ok;
        for (const Pair &pair : pairs) {
            ok = ok && pair.driver.failures == 0 && pair.modbus.failures == 0;
        }
        std::fflush(stdout);
    }
    std::printf("\nsyscalls and wake-ups: calls on the measuring thread; ctx sw: voluntary context "
                "switches;\nbytes: line bytes both ways per transaction; CPU: the thread's CPU "
                "time.\n");
    return ok ? 0 : 1;
}
