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

std::vector<AnswerPiece> AnswerPieces(size_t bytes, Micros spread) {
    if (bytes < 2 || spread <= 0) {
        return {AnswerPiece{0, bytes, 0}};
    }
    const Micros step =
        std::clamp(spread / static_cast<Micros>(bytes - 1), kShortestPieceStep, kLongestPieceStep);
    std::vector<AnswerPiece> pieces;
    for (size_t i = 0; i < bytes; ++i) {
        const Micros came = ByteArrival(spread, bytes, i);
        const Micros at = std::min(spread, (came + step - 1) / step * step);
        if (pieces.empty() || pieces.back().at != at) {
            pieces.push_back(AnswerPiece{i, 0, at});
        }
        ++pieces.back().count;
    }
    return pieces;
}

ReplayPlayer::ReplayPlayer(const ReplayPlan &plan, const ReplaySettings &settings, Output &output,
                           std::FILE *report, Fallback fallback)
    : plan_(plan), settings_(settings), output_(output), report_(report),
      fallback_(std::move(fallback)) {
    settings_.tolerance = std::max(settings_.tolerance, 2 * OneCharacter(plan));
}

void ReplayPlayer::Start(Micros now) {
    for (const ReplayAnswer &answer : plan_.leading) {
        Schedule(answer, now);
    }
    SendDue(now);
}

void ReplayPlayer::Schedule(const ReplayAnswer &answer, Micros due) {
    const auto spread = static_cast<Micros>(static_cast<double>(answer.spread) / settings_.speed);
    for (const AnswerPiece &piece : AnswerPieces(answer.bytes.size(), spread)) {
        Pending pending{answer, due + piece.at, piece.from > 0 ? piece.at : -1};
        pending.answer.bytes = answer.bytes.substr(piece.from, piece.count);
        pending_.push_back(std::move(pending));
    }
}

void ReplayPlayer::SendDue(Micros now) {
    size_t sent = 0;
    while (sent < pending_.size() && pending_[sent].due <= now) {
        const Pending &piece = pending_[sent];
        Chunk chunk;
        // The pieces of one answer are one frame on the line.
        chunk.frame = piece.afterFirst >= 0 ? nextChunk_ - 1 : nextChunk_++;
        chunk.bytes = piece.answer.bytes;
        output_.Enqueue(std::move(chunk));
        lastOnLine_ = std::max(now, lastOnLine_);
        lastOnLineBytes_ = piece.answer.spread > 0 ? 0 : piece.answer.bytes.size();
        const bool first = piece.afterFirst < 0;
        ++sent;
        // The answer's later pieces count from when its first was written,
        // not from when it was due; a late wake-up for one of them is made
        // up by the next, as a line keeps its pace.
        for (size_t later = sent;
             first && later < pending_.size() && pending_[later].afterFirst >= 0; ++later) {
            pending_[later].due = now + pending_[later].afterFirst;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(sent));
}

std::optional<Micros> ReplayPlayer::NextDue() const {
    if (pending_.empty()) {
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
    size_t toldLine = 0; // of the pieces of one answer, the first tells
    for (const Pending &late : pending_) {
        if (late.answer.purged && late.answer.line != toldLine) {
            toldLine = late.answer.line;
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
        late.afterFirst = -1;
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
        Schedule(answer, now + delay);
    }
    SendDue(now);
}

bool ReplayPlayer::CheckTiming(const ReplayStep &step, const std::string &bytes, Micros now) {
    if (!step.timed || settings_.speed != 1.0 || lastOnLine_ < 0) {
        return true;
    }
    const Micros took = now - lastOnLine_;
    Micros off = took - step.sinceLast;
    // An answer recorded without its spread goes out in one write. It came
    // at once, or it is of an older trace, which did not say: on a paced
    // line its characters came one by one, and the recorded time after it
    // includes their line time, so both are on time. A spread answer went
    // out as it came, and the time after it counts from its last byte.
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
