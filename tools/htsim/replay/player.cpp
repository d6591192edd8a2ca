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

// The driver's attempts of one telegram, and its polls in one attempt.
constexpr size_t kAttempts = 12;
constexpr size_t kPollsOfAnAttempt = 10;
// The most telegrams of a host's round that the end of a recording may cut.
constexpr size_t kLongestRound = 64;

bool Contains(const std::vector<StationAddress> &stations, const StationAddress &station) {
    return std::find(stations.begin(), stations.end(), station) != stations.end();
}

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
    LearnTheEnd();
}

// The recording's end: its last telegram, the releases after its last
// other telegram, and the round of telegrams the host was in before them:
// those since it last sent one of them twice, not counting the attempts of
// one (the same telegram again at once).
void ReplayPlayer::LearnTheEnd() {
    size_t roundEnd = plan_.steps.size();
    for (size_t i = plan_.steps.size(); i-- > 0;) {
        StationAddress station;
        std::string body;
        if (!TelegramParts(plan_.steps[i].bytes, station, body)) {
            continue;
        }
        if (lastTelegram_.empty()) {
            lastTelegram_ = plan_.steps[i].bytes;
        }
        if (body != kReleaseBody) {
            break;
        }
        released_.push_back(station);
        roundEnd = i;
    }
    releasesFrom_ = roundEnd;
    const std::string *later = nullptr;
    for (size_t i = roundEnd; i-- > 0;) {
        const std::string &bytes = plan_.steps[i].bytes;
        StationAddress station;
        std::string body;
        if (!TelegramParts(bytes, station, body)) {
            continue;
        }
        const bool again = later != nullptr && *later == bytes;
        later = &bytes;
        if (again) {
            continue;
        }
        if (lastRound_.size() >= kLongestRound ||
            std::find(lastRound_.begin(), lastRound_.end(), bytes) != lastRound_.end()) {
            break;
        }
        lastRound_.push_back(bytes);
    }
    roundLeft_ = kAttempts * lastRound_.size();
}

void ReplayPlayer::Start(Micros now) {
    for (const ReplayAnswer &answer : plan_.leading) {
        Schedule(answer, now);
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
        Schedule(answer, due);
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
    Schedule(answer, kHeld);
}

void ReplayPlayer::Schedule(const ReplayAnswer &answer, Micros due) {
    const auto spread = static_cast<Micros>(static_cast<double>(answer.spread) / settings_.speed);
    for (const AnswerPiece &piece : AnswerPieces(answer.bytes.size(), spread)) {
        Pending pending{answer, due == kHeld ? kHeld : due + piece.at,
                        piece.from > 0 ? piece.at : -1};
        pending.answer.bytes = answer.bytes.substr(piece.from, piece.count);
        pending_.push_back(std::move(pending));
    }
}

void ReplayPlayer::SendDue(Micros now) {
    // Everything due goes out in one write: lines recorded at one moment
    // came in one read, and the recorded driver purged what followed the
    // frame it acted on together with that frame. Written apart, the
    // driver may act on the frame and purge before the rest is there.
    size_t due = 0;
    std::string bytes;
    size_t unspread = 0; // bytes of answers recorded without their spread
    while (due < pending_.size() && pending_[due].due <= now) {
        const Pending &piece = pending_[due];
        bytes += piece.answer.bytes;
        unspread = piece.answer.spread > 0 ? 0 : unspread + piece.answer.bytes.size();
        // An answer's later pieces count from when its first was written,
        // not from when it was due; a late wake-up for one of them is made
        // up by the next, as a line keeps its pace.
        for (size_t later = due + 1;
             piece.afterFirst < 0 && later < pending_.size() && pending_[later].afterFirst >= 0;
             ++later) {
            pending_[later].due = now + pending_[later].afterFirst;
        }
        ++due;
    }
    if (due == 0) {
        return;
    }
    Chunk chunk;
    // The pieces of one answer are one frame on the line.
    chunk.frame = pending_.front().afterFirst >= 0 ? nextChunk_ - 1 : nextChunk_++;
    chunk.bytes = std::move(bytes);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(due));
    lastOnLine_ = std::max(now, lastOnLine_);
    lastOnLineBytes_ = unspread;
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

bool ReplayPlayer::Answerable(const ReplayStep *step, const std::string &bytes) {
    StationAddress station;
    std::string body;
    if ((step != nullptr && step->bytes == bytes) || !TelegramParts(bytes, station, body) ||
        !Contains(plan_.stations, station)) {
        return false;
    }
    if (step != nullptr) {
        if (!plan_.continued) {
            return false;
        }
        if (body == kForcedReleaseBody || body == kReadOccupationBody) {
            return !Contains(shown_, station);
        }
        // The file began inside a round of the host, whose rounds then
        // start where the file does: the last one may go on where the
        // recorded session released its stations.
        return !released_.empty() && next_ >= releasesFrom_ && TakeFromLastRound(bytes);
    }
    // The recording may stop inside a transaction: its further attempts.
    if (bytes == lastTelegram_ && furtherAttempts_ + 1 < kAttempts) {
        ++furtherAttempts_;
        return true;
    }
    if (body == kReleaseBody) {
        if (Contains(released_, station)) {
            return false;
        }
        released_.push_back(station);
        return true;
    }
    return releasesFrom_ == plan_.steps.size() && TakeFromLastRound(bytes);
}

bool ReplayPlayer::TakeFromLastRound(const std::string &bytes) {
    if (roundLeft_ == 0 ||
        std::find(lastRound_.begin(), lastRound_.end(), bytes) == lastRound_.end()) {
        return false;
    }
    --roundLeft_;
    return true;
}

bool ReplayPlayer::AnswerUnrecorded(const ReplayStep *step, const std::string &bytes, Micros now) {
    const bool telegram = !bytes.empty() && bytes[0] == kStx;
    if (telegram) {
        unrecordedExchange_ = Answerable(step, bytes);
        unrecordedPolls_ = 0;
    } else if (unrecordedExchange_ && ++unrecordedPolls_ > kPollsOfAnAttempt) {
        unrecordedExchange_ = false;
    }
    if (!unrecordedExchange_) {
        return false;
    }
    ++unrecorded_;
    if (telegram && step != nullptr) {
        std::fprintf(report_,
                     "htsim: replay: before trace line %zu: -> %s answered from memory: the trace "
                     "takes up a session begun in an earlier file, where the host occupied this "
                     "station\n",
                     step->line, Decoded(true, bytes).c_str());
    } else if (telegram) {
        std::fprintf(report_,
                     "htsim: replay: after the end of the trace: -> %s answered from memory: the "
                     "trace stops inside its session\n",
                     Decoded(true, bytes).c_str());
    }
    lastOnLine_ = now;
    lastOnLineBytes_ = 0;
    fallback_(bytes, now, true);
    return true;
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
    if (AnswerUnrecorded(step, bytes, now)) {
        return;
    }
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
    StationAddress station;
    std::string body;
    if (TelegramParts(bytes, station, body) && !Contains(shown_, station)) {
        shown_.push_back(station);
    }
    fallback_(bytes, now, false);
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
    char text[600];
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
    std::string summary = text;
    if (unrecorded_ > 0) {
        summary += "; " + std::to_string(unrecorded_) + " frame" + (unrecorded_ == 1 ? "" : "s") +
                   " of the host outside the recording answered from memory";
    }
    return summary;
}

} // namespace htsim
