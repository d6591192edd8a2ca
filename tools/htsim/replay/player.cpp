#include "replay/player.h"

#include "htpoll/trace_decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

namespace htsim {
namespace {

std::string Decoded(bool toController, const std::string &bytes) {
    htpoll::TraceDecoder decoder;
    return decoder.Describe(toController, bytes);
}

double Ms(Micros us) {
    return static_cast<double>(us) / 1000.0;
}

// One character time of the recorded line, from "7E1" and the baud rate.
Micros OneCharacter(const ReplayPlan &plan) {
    if (plan.baud <= 0 || plan.format.size() < 3) {
        return 0;
    }
    const long data = plan.format[0] - '0';
    const long parity = plan.format[1] == 'N' ? 0 : 1;
    const long stop = plan.format.substr(2) == "1" ? 1 : 2;
    return (1 + data + parity + stop) * 1'000'000 / plan.baud;
}

// Only this many timing differences are told one by one; the summary
// counts them all.
constexpr size_t kTimingDifferencesTold = 20;

} // namespace

ReplayPlayer::ReplayPlayer(const ReplayPlan &plan, const ReplaySettings &settings, Output &output,
                           std::FILE *report, Fallback fallback)
    : plan_(plan), settings_(settings), output_(output), report_(report),
      fallback_(std::move(fallback)) {
    settings_.tolerance = std::max(settings_.tolerance, 2 * OneCharacter(plan));
}

void ReplayPlayer::Start(Micros now) {
    for (const ReplayAnswer &answer : plan_.leading) {
        pending_.push_back(Pending{answer, now});
    }
    SendDue(now);
}

bool ReplayPlayer::Done() const {
    return next_ >= plan_.steps.size() &&
           std::all_of(pending_.begin(), pending_.end(),
                       [](const Pending &pending) { return pending.due == kHeld; });
}

void ReplayPlayer::Queue(const ReplayAnswer &answer, Micros due) {
    if (!answer.afterAttempt) {
        pending_.push_back(Pending{answer, due});
        return;
    }
    // The recorded driver had begun its next attempt and purged or read it
    // only after its next frame. Sent now, it would race with the purge
    // that follows the driver's frame within microseconds: bytes purged
    // unread are not sent at all, the others wait for the next frame.
    if (answer.purged) {
        std::fprintf(report_,
                     "htsim: replay: trace line %zu not sent: it came after the recorded driver "
                     "had begun its next attempt, and that attempt's purge discarded it\n",
                     answer.line);
        return;
    }
    pending_.push_back(Pending{answer, kHeld});
}

void ReplayPlayer::SendDue(Micros now) {
    // Everything due goes out in one write: lines recorded at one moment
    // came in one read, and the recorded driver purged what followed the
    // frame it acted on together with that frame. Written apart, the
    // driver may act on the frame and purge before the rest is there.
    size_t due = 0;
    std::string bytes;
    while (due < pending_.size() && pending_[due].due <= now) {
        bytes += pending_[due].answer.bytes;
        ++due;
    }
    if (due == 0) {
        return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(due));
    Chunk chunk;
    chunk.frame = nextChunk_++;
    chunk.bytes = std::move(bytes);
    lastOnLine_ = std::max(now, lastOnLine_);
    lastOnLineBytes_ = chunk.bytes.size();
    output_.Enqueue(std::move(chunk));
}

std::optional<Micros> ReplayPlayer::NextDue() const {
    if (pending_.empty() || pending_.front().due == kHeld) {
        return std::nullopt;
    }
    return pending_.front().due;
}

void ReplayPlayer::ReportMismatch(const ReplayStep *step, const std::string &bytes) {
    if (step == nullptr) {
        std::fprintf(report_,
                     "htsim: replay: divergence after the end of the trace: the driver sent a "
                     "frame the trace does not have\n"
                     "htsim: replay:   received -> %s\n",
                     Decoded(true, bytes).c_str());
        return;
    }
    const bool pollFrames = !step->bytes.empty() && !bytes.empty() &&
                            ((step->bytes[0] == kNak && bytes[0] == kEnq) ||
                             (step->bytes[0] == kEnq && bytes[0] == kNak));
    std::fprintf(report_, "htsim: replay: divergence at trace line %zu%s\n", step->line,
                 pollFrames && step->afterEot
                     ? ": a poll give-up moved by the whole-second polling deadline (the "
                       "deadline is counted in calendar seconds, so where it falls depends on "
                       "when in its second the ACK came)"
                     : "");
    std::fprintf(report_, "htsim: replay:   expected -> %s\n", Decoded(true, step->bytes).c_str());
    std::fprintf(report_, "htsim: replay:   received -> %s\n", Decoded(true, bytes).c_str());
}

void ReplayPlayer::Diverge(Micros now, const std::string &bytes) {
    ++divergences_;
    pending_.clear();
    if (settings_.keepGoing) {
        following_ = true;
        std::fprintf(report_, "htsim: replay: answering from memory from here on\n");
        fallback_(bytes, now, true);
    }
}

void ReplayPlayer::OnDriverFrame(const std::string &bytes, Micros now) {
    if (following_) {
        fallback_(bytes, now, true);
        return;
    }
    if (divergences_ > 0) {
        return; // stopped: the caller ends the replay
    }
    const ReplayStep *step = next_ < plan_.steps.size() ? &plan_.steps[next_] : nullptr;
    if (step == nullptr || step->bytes != bytes) {
        ReportMismatch(step, bytes);
        Diverge(now, bytes);
        return;
    }
    // What the driver read earlier is still pending: the host was quicker
    // than in the recording. Lines the recorded driver purged unread are
    // dropped, the others go out before this frame's answers.
    for (const Pending &late : pending_) {
        if (late.answer.purged) {
            std::fprintf(report_,
                         "htsim: replay: trace line %zu not sent: the driver's next frame came "
                         "before it, and the recorded driver discarded it\n",
                         late.answer.line);
        }
    }
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [](const Pending &late) { return late.answer.purged; }),
                   pending_.end());
    for (Pending &late : pending_) {
        late.due = now;
    }
    if (!CheckTiming(*step, bytes, now)) {
        ++next_;
        Diverge(now, bytes);
        return;
    }
    ++matched_;
    ++next_;
    lastOnLine_ = now;
    lastOnLineBytes_ = 0;
    if (settings_.keepGoing) {
        fallback_(bytes, now, false);
    }
    for (const ReplayAnswer &answer : step->answers) {
        const auto delay = static_cast<Micros>(static_cast<double>(answer.delay) / settings_.speed);
        Queue(answer, now + delay);
    }
    SendDue(now);
}

bool ReplayPlayer::CheckTiming(const ReplayStep &step, const std::string &bytes, Micros now) {
    if (!step.timed || settings_.speed != 1.0 || lastOnLine_ < 0) {
        return true;
    }
    const Micros took = now - lastOnLine_;
    Micros off = took - step.sinceLast;
    // An answer goes out in one write; on a paced recording its characters
    // came one by one, and the recorded time after it includes their line
    // time. The trace cannot say which it was, so both are on time.
    const Micros spread = static_cast<Micros>(lastOnLineBytes_) * OneCharacter(plan_);
    if (off < 0) {
        off = std::min<Micros>(0, off + spread);
    }
    ++timedFrames_;
    worstOff_ = std::max(worstOff_, off < 0 ? -off : off);
    if (off <= settings_.tolerance && -off <= settings_.tolerance) {
        return true;
    }
    ++timingDifferences_;
    if (settings_.strictTiming || timingDifferences_ <= kTimingDifferencesTold) {
        std::fprintf(report_,
                     "htsim: replay: timing %s at trace line %zu: -> %s came %.1f ms after the "
                     "line before it, recorded %.1f ms (%s by %.1f ms, tolerance %.1f ms)\n",
                     settings_.strictTiming ? "divergence" : "difference", step.line,
                     Decoded(true, bytes).c_str(), Ms(took), Ms(step.sinceLast),
                     off > 0 ? "late" : "early", Ms(off < 0 ? -off : off), Ms(settings_.tolerance));
    }
    return !settings_.strictTiming;
}

std::string ReplayPlayer::Summary() const {
    char text[500];
    std::snprintf(text, sizeof text,
                  "replay: %zu of %zu recorded frames of the driver matched, %zu divergence%s; "
                  "%zu frames timed, %zu timing difference%s, worst %.1f ms off (tolerance "
                  "%.1f ms)%s",
                  matched_, plan_.steps.size(), divergences_, divergences_ == 1 ? "" : "s",
                  timedFrames_, timingDifferences_, timingDifferences_ == 1 ? "" : "s",
                  Ms(worstOff_), Ms(settings_.tolerance),
                  settings_.speed != 1.0 ? "; answer delays scaled by the replay speed, timing "
                                           "not compared"
                                         : "");
    return text;
}

} // namespace htsim
