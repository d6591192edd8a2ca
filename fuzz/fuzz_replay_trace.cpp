// htsim's replay of a driver trace: the trace reader, the plan drawn from
// it, the sessions and ports, the host plan, and the player fed the plan's
// own frames. The input is a trace file; its first byte, when it is no
// character of a trace line, picks the reading options. Whatever comes in,
// the reader either refuses it with "line N: reason" or gives events in
// file order, the sessions hold every event once, and a player that gets
// exactly the recorded frames at their recorded times never diverges, nor
// when a session that began in an earlier file (a rotated one) gets a
// host's occupation of its first station before them.
#include "output.h"
#include "replay/plan.h"
#include "replay/player.h"
#include "replay/sessions.h"
#include "replay/trace_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace htsim;

// Names the harness line of a failed check, since the abort's stack does
// not when the check is inlined.
void Check(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_replay_trace: the check at line %d failed\n", line);
        std::abort();
    }
}

class NoLine : public Output {
public:
    void Enqueue(Chunk) override {}
    void CancelHeld() override {}
};

void CheckSessions(const TraceFile &trace) {
    size_t events = 0;
    for (const TraceFile &session : SplitSessions(trace)) {
        events += session.events.size();
        (void)BuildReplayPlan(session);
    }
    Check(events == trace.events.size());
    for (const std::string &port : trace.ports) {
        TraceFile one = trace;
        std::string error;
        Check(KeepPort(one, port, error));
        for (const TraceEvent &event : one.events) {
            Check(event.port == port);
        }
        const HostPlan plan = PlanHostSessions(SplitSessions(one), "/tmp/fuzz.trace", port);
        Check(!plan.intFile.empty() && !plan.script.empty());
    }
}

// The forced release of the station that `telegram` addresses, as a host
// sends it before the station's first transaction; "" when the plan's first
// frame is no telegram, or an occupation telegram itself.
std::string ForcedReleaseBefore(const std::string &telegram) {
    StationAddress station;
    std::string body;
    if (!TelegramParts(telegram, station, body) || body == kForcedReleaseBody ||
        body == kReadOccupationBody) {
        return "";
    }
    const std::string text =
        telegram.substr(1, telegram.size() - body.size() - 4) + kForcedReleaseBody;
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", Checksum(text));
    return "\x02" + text + checksum + "\r";
}

// The recorded frames, each when the recording had it: no divergence, and
// no timing difference beyond the two character times of rounding.
void PlayTheRecording(const ReplayPlan &plan) {
    NoLine line;
    std::FILE *report = std::fopen("/dev/null", "w");
    size_t answered = 0;
    ReplayPlayer player(
        plan, ReplaySettings{}, line, report,
        [&answered](const std::string &, Micros, bool live) { answered += live ? 1 : 0; });
    Micros now = 1'000'000;
    player.Start(now);
    const std::string occupation =
        plan.continued && !plan.steps.empty() ? ForcedReleaseBefore(plan.steps[0].bytes) : "";
    if (!occupation.empty()) {
        player.OnDriverFrame(occupation, now);
        player.OnDriverFrame("\x05"
                             "01\r",
                             now);
        Check(answered == 2 && player.Unrecorded() == 2);
    }
    for (const ReplayStep &step : plan.steps) {
        if (step.sinceLast > 0 && step.sinceLast < INT64_MAX / 4 && now < INT64_MAX / 4) {
            now += step.sinceLast;
        }
        player.SendDue(now);
        player.OnDriverFrame(step.bytes, now);
        player.SendDue(now);
    }
    Check(!player.Diverged());
    Check(player.FramesLeft() == 0);
    std::fclose(report);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TraceReadOptions options;
    if (size > 0 && data[0] == 0xFF) {
        options.allowTruncated = true;
        ++data;
        --size;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    std::FILE *in = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "rb");
    if (in == nullptr) {
        return 0;
    }
    TraceFile trace;
    std::string error;
    const bool read = ReadTrace(in, trace, error, options);
    std::fclose(in);
    if (!read) {
        Check(error.compare(0, 5, "line ") == 0 || error.compare(0, 8, "reading ") == 0);
        return 0;
    }
    Check(!trace.events.empty());
    for (size_t i = 1; i < trace.events.size(); ++i) {
        Check(trace.events[i - 1].line <= trace.events[i].line);
    }
    const ReplayPlan plan = BuildReplayPlan(trace);
    (void)HostPlanText(trace, plan);
    CheckSessions(trace);
    PlayTheRecording(plan);
    return 0;
}
