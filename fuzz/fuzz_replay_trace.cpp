// htsim's replay of a driver trace: the trace reader, the plan drawn from
// it, the sessions and ports, the host plan, and the player fed the plan's
// own frames. The input is a trace file; its first byte, when it is no
// character of a trace line, picks the reading options. Whatever comes in,
// the reader either refuses it with "line N: reason" or gives events in
// file order, the sessions hold every event once, and a player that gets
// exactly the recorded frames at their recorded times never diverges.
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

void Check(bool condition) {
    if (!condition) {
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

// The recorded frames, each when the recording had it: no divergence, and
// no timing difference beyond the two character times of rounding.
void PlayTheRecording(const ReplayPlan &plan) {
    NoLine line;
    std::FILE *report = std::fopen("/dev/null", "w");
    ReplayPlayer player(plan, ReplaySettings{}, line, report,
                        [](const std::string &, Micros, bool) {});
    Micros now = 1'000'000;
    player.Start(now);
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
