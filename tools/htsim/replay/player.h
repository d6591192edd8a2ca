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
#include <vector>

namespace htsim {

// A piece of an answer: `count` of its bytes from `from`, written `at` after
// its first byte.
struct AnswerPiece {
    size_t from = 0;
    size_t count = 0;
    Micros at = 0;
    bool operator==(const AnswerPiece &other) const {
        return from == other.from && count == other.count && at == other.at;
    }
};

// How an answer of `bytes` bytes whose last byte came `spread` after its
// first goes to the line: each byte at the first step at or after the time
// it came (ByteArrival), the last one at the end of the spread, the bytes of
// one step in one piece; all at once when it came at once. A step is the
// recorded time from byte to byte (the line's pace as it was, which keeps
// the pauses within an answer as short as they were), kept between
// kShortestPieceStep and kLongestPieceStep.
std::vector<AnswerPiece> AnswerPieces(size_t bytes, Micros spread);

// No more wake-ups than this for an answer of a fast line...
constexpr Micros kShortestPieceStep = 100;
// ...and on a slow one a byte is never later than this.
constexpr Micros kLongestPieceStep = 2 * kMillisecond;

struct ReplaySettings {
    double speed = 1.0; // answer delays divided by this
    Micros tolerance = 20 * kMillisecond;
    bool keepGoing = false;    // --replay-continue
    bool strictTiming = false; // --replay-strict-timing: a frame off its time diverges
};

class ReplayPlayer {
public:
    // `report` takes the divergence reports. `fallback` gets every frame of
    // the driver: those that matched with `live` false (the simulation
    // follows the recorded exchange without answering), with `live` true
    // those the simulation answers: from a divergence on when the replay
    // keeps going, and the host's frames that lie outside the recording.
    //
    // Outside the recording lie, in a session that a rotated file took up
    // in the middle, the host's occupation of a station (forced release,
    // read occupation) before the file's first frame of that station, and,
    // where the file began inside a round of the host's telegrams, the rest
    // of the host's last round before the recorded releases. After the end
    // of the recording lie the further attempts of its last telegram, the
    // release of each station that it did not release, and, when it stops
    // inside its session (its last telegram is no release), the rest of the
    // host's round of telegrams (those the recording sent since it last
    // sent one of them twice, each with its attempts). All are answered
    // from memory, with the polls that follow them; anything else stays a
    // divergence.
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
    // Frames of the host outside the recording, answered from memory.
    size_t Unrecorded() const { return unrecorded_; }
    // The summary line at the end.
    std::string Summary() const;

private:
    // A piece of an answer (its bytes in `answer.bytes`) and when it goes.
    struct Pending {
        ReplayAnswer answer;
        // kHeld: when the driver's next frame comes.
        Micros due;
        // A later piece of a spread answer: its time after the answer's
        // first piece, counted from when that one was written; -1 for the
        // first.
        Micros afterFirst = -1;
    };
    static constexpr Micros kHeld = INT64_MAX;
    // The answer, due at `due`, unless it came after the recorded driver
    // had begun its next attempt.
    void Queue(const ReplayAnswer &answer, Micros due);
    // The pieces of `answer`, its first due at `due`.
    void Schedule(const ReplayAnswer &answer, Micros due);
    void LearnTheEnd();
    // True when the frame lies outside the recording and went to the
    // simulation to answer.
    bool AnswerUnrecorded(const ReplayStep *step, const std::string &bytes, Micros now);
    // Whether a telegram outside the recording is one the replay answers.
    bool Answerable(const ReplayStep *step, const std::string &bytes);
    // One more telegram of the recording's last round, while any may come.
    bool TakeFromLastRound(const std::string &bytes);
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
    // Of the answer handed over last, when it was recorded without its
    // spread; 0 after a driver frame or a spread answer.
    size_t lastOnLineBytes_ = 0;

    // The stations the matched telegrams addressed.
    std::vector<StationAddress> shown_;
    // The host's exchange under way lies outside the recording.
    bool unrecordedExchange_ = false;
    size_t unrecordedPolls_ = 0;
    size_t unrecorded_ = 0;
    // The stations the recording released at its end, from which step, and
    // the round of telegrams before that: how many more of them may come.
    std::vector<StationAddress> released_;
    size_t releasesFrom_ = 0;
    std::vector<std::string> lastRound_;
    size_t roundLeft_ = 0;
    // The recording's last telegram, and the attempts of it after the end.
    std::string lastTelegram_;
    size_t furtherAttempts_ = 0;
};

} // namespace htsim
