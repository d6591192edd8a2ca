#include "output.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace htpoll {

std::string TimeStamp() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms.count() % 1000));
    return full;
}

namespace {

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string CsvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

} // namespace

void Output::Write(const Outcome &outcome) {
    switch (format_) {
    case Format::Text:
        Text(outcome);
        break;
    case Format::Csv:
        Csv(outcome);
        break;
    case Format::Json:
        Json(outcome);
        break;
    }
    std::fflush(stdout);
}

void Output::Summary(uint64_t transactions, uint64_t failures, double meanMs, double worstMs) {
    if (format_ == Format::Json) {
        std::printf("{\"summary\":{\"transactions\":%llu,\"failures\":%llu,\"mean_ms\":%.3f,"
                    "\"worst_ms\":%.3f}}\n",
                    static_cast<unsigned long long>(transactions),
                    static_cast<unsigned long long>(failures), meanMs, worstMs);
        std::fflush(stdout);
        return;
    }
    std::fprintf(stderr, "htpoll: %llu transactions, %llu failed, mean %.3f ms, worst %.3f ms\n",
                 static_cast<unsigned long long>(transactions),
                 static_cast<unsigned long long>(failures), meanMs, worstMs);
}

void Output::Text(const Outcome &outcome) {
    if (loop_ && std::strcmp(outcome.op, "warm-start") != 0) {
        std::printf("-- poll %llu at %s\n", static_cast<unsigned long long>(outcome.poll),
                    TimeStamp().c_str());
    }
    if (std::strcmp(outcome.op, "warm-start") == 0) {
        if (outcome.result == 0) {
            std::printf("station %s occupied anew (WarmStart)\n", outcome.subject.c_str());
        }
        return;
    }
    if (outcome.result != 0) {
        return; // the failure line went to stderr
    }
    bool written = std::strcmp(outcome.op, "write") == 0;
    for (const Element &element : outcome.elements) {
        if (written) {
            std::printf("%-10s %10lu  %-10s  written\n", element.gate.c_str(),
                        static_cast<unsigned long>(element.value), element.hex.c_str());
        } else {
            std::printf("%-10s %10lu  %s\n", element.gate.c_str(),
                        static_cast<unsigned long>(element.value), element.hex.c_str());
        }
    }
}

void Output::Csv(const Outcome &outcome) {
    if (!headerDone_) {
        std::printf("time,poll,op,gate,value,hex,result\n");
        headerDone_ = true;
    }
    std::string stamp = TimeStamp();
    if (outcome.result != 0 || outcome.elements.empty()) {
        std::printf("%s,%llu,%s,%s,,,%d\n", stamp.c_str(),
                    static_cast<unsigned long long>(outcome.poll), outcome.op,
                    CsvField(outcome.subject).c_str(), outcome.result);
        return;
    }
    for (const Element &element : outcome.elements) {
        std::printf("%s,%llu,%s,%s,%lu,%s,0\n", stamp.c_str(),
                    static_cast<unsigned long long>(outcome.poll), outcome.op,
                    CsvField(element.gate).c_str(), static_cast<unsigned long>(element.value),
                    element.hex.c_str());
    }
}

void Output::Json(const Outcome &outcome) {
    bool warm = std::strcmp(outcome.op, "warm-start") == 0;
    std::printf("{\"time\":\"%s\",\"poll\":%llu,\"op\":\"%s\",\"%s\":%s,\"result\":%d,"
                "\"ms\":%.3f",
                TimeStamp().c_str(), static_cast<unsigned long long>(outcome.poll), outcome.op,
                warm ? "station" : "gate", JsonString(outcome.subject).c_str(), outcome.result,
                outcome.ms);
    if (!warm) {
        std::printf(",\"values\":[");
        if (outcome.result == 0) {
            const char *separator = "";
            for (const Element &element : outcome.elements) {
                std::printf("%s{\"gate\":%s,\"value\":%lu,\"hex\":\"%s\"}", separator,
                            JsonString(element.gate).c_str(),
                            static_cast<unsigned long>(element.value), element.hex.c_str());
                separator = ",";
            }
        }
        std::printf("]");
    }
    std::printf("}\n");
}

} // namespace htpoll
