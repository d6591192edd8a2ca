// The controller's side of a replay: takes the driver's frames as they come,
// checks each against the trace and hands the recorded answers to the line
// at their recorded delays. Time is passed in, so that it can be driven
// without a line.
#pragma once

#include "output.h"
#include "replay/plan.h"
#include "sim_time.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace htsim {

struct ReplaySettings {
    double speed = 1.0; // answer delays divided by this
    Micros tolerance = 20 * kMillisecond;
    bool keepGoing = false;    // --replay-continue
    bool strictTiming = false; // --replay-strict-timing: a frame off its time diverges
};

class ReplayPlayer {
public:
    // `report` takes the divergence reports. When the replay keeps going
    // after a divergence, `fallback` gets every frame of the driver: those
    // that matched with `live` false (the simulation follows the recorded
    // exchange without answering), those from the divergence on with `live`
    // true (the simulation answers).
    using Fallback = std::function<void(const std::string &bytes, Micros now, bool live)>;
    ReplayPlayer(const ReplayPlan &plan, const ReplaySettings &settings, Output &output,
                 std::FILE *report, Fallback fallback);

    // Sends the controller lines that came before the driver's first frame.
    void Start(Micros now);
    // A frame of the driver, complete with its CR, seen at `now`.
    void OnDriverFrame(const std::string &bytes, Micros now);
    // Hands every answer whose time has come to the line.
    void SendDue(Micros now);
    // When the next answer falls due.
    std::optional<Micros> NextDue() const;

    // Every recorded frame came and every answer went out (but those held
    // for a next frame that the trace does not have).
    bool Done() const;
    bool Diverged() const { return divergences_ > 0; }
    // Frames off their recorded time, reported but not fatal.
    size_t TimingDifferences() const { return timingDifferences_; }
    // The host may close the port: the trace has it reopen next.
    bool ReopenExpected() const {
        return next_ < plan_.steps.size() && plan_.steps[next_].afterOpen;
    }
    size_t FramesLeft() const { return plan_.steps.size() - next_; }
    size_t Matched() const { return matched_; }
    // The summary line at the end.
    std::string Summary() const;

private:
    struct Pending {
        ReplayAnswer answer;
        Micros due; // kHeld: when the driver's next frame comes
    };
    static constexpr Micros kHeld = INT64_MAX;
    void Queue(const ReplayAnswer &answer, Micros due);
    void ReportMismatch(const ReplayStep *step, const std::string &bytes);
    void Diverge(Micros now, const std::string &bytes);
    // False when the frame's timing ends the replay.
    bool CheckTiming(const ReplayStep &step, const std::string &bytes, Micros now);

    const ReplayPlan &plan_;
    ReplaySettings settings_;
    Output &output_;
    std::FILE *report_;
    Fallback fallback_;
    std::vector<Pending> pending_;
    size_t next_ = 0; // the step expected next
    size_t matched_ = 0;
    size_t divergences_ = 0;
    bool following_ = false; // after a divergence with keepGoing
    // When the last frame either way was on the line: a driver frame when
    // it came, an answer when it was handed to the line, not when it was
    // meant to go.
    Micros lastOnLine_ = -1;
    uint64_t nextChunk_ = 1;
    Micros worstOff_ = 0; // of the timed frames
    size_t timedFrames_ = 0;
    size_t timingDifferences_ = 0;
    size_t lastOnLineBytes_ = 0; // of the answer handed over last; 0 after a driver frame
};

} // namespace htsim
