// htsim's command line: what it accepts and that nothing wrong slips by.
#include "options.h"

#include <gtest/gtest.h>

namespace htsim {
namespace {

// Lets each test pass its arguments as a braced list.
ParseOutcome Parse(std::vector<std::string> arguments, Options &options, std::string &message) {
    return ParseOptions(arguments, options, message);
}

// Every option in one run, in both the separate and the = form; --station=0a:FF:05 also mixes the
// case of hex digits. The fault probabilities 0.1 to 1 are given in a fixed order, so the loop
// below checks the i-th listed fault against (i + 1) / 10.
TEST(OptionsTest, EveryOptionIsTaken) {
    Options options;
    std::string message;
    ASSERT_EQ(Parse({"--station",
                     "01:02",
                     "--station=0a:FF:05",
                     "--baud",
                     "9600",
                     "--data-bits",
                     "8",
                     "--parity",
                     "odd",
                     "--stop-bits",
                     "2",
                     "--scan-ms",
                     "40",
                     "--image",
                     "plc.img",
                     "--save-dir",
                     "saved",
                     "--control-idle-ms",
                     "250",
                     "--trace",
                     "--stdin-eof-exits",
                     "--seed",
                     "42",
                     "--drop",
                     "0.1",
                     "--corrupt",
                     "0.2",
                     "--garbage",
                     "0.3",
                     "--split",
                     "0.4",
                     "--split-ms",
                     "7",
                     "--silence",
                     "0.5",
                     "--late",
                     "0.6",
                     "--late-ms",
                     "300",
                     "--nak",
                     "0.7",
                     "--busy",
                     "0.8",
                     "--extra-eot",
                     "0.9",
                     "--overlong",
                     "1"},
                    options, message),
              ParseOutcome::Run)
        << message;
    // Stations keep the order they were given in, and a two-field station gets office -1.
    ASSERT_EQ(options.stations.size(), 2u);
    EXPECT_EQ(options.stations[0], (StationAddress{0x01, 0x02, -1}));
    EXPECT_EQ(options.stations[1], (StationAddress{0x0A, 0xFF, 0x05}));
    EXPECT_EQ(options.format.baud, 9600);
    EXPECT_EQ(options.format.dataBits, 8);
    // --parity odd is stored as the letter O.
    EXPECT_EQ(options.format.parity, 'O');
    EXPECT_EQ(options.format.stopBits, 2);
    // Millisecond options are stored as durations counted in kMillisecond.
    EXPECT_EQ(options.scanTime, 40 * kMillisecond);
    EXPECT_EQ(options.image, "plc.img");
    EXPECT_EQ(options.saveDir, "saved");
    EXPECT_EQ(options.controlIdle, 250 * kMillisecond);
    EXPECT_TRUE(options.trace);
    EXPECT_TRUE(options.stdinEofExits);
    EXPECT_EQ(options.faults.seed, 42u);
    EXPECT_EQ(options.faults.split, 7 * kMillisecond);
    EXPECT_EQ(options.faults.late, 300 * kMillisecond);
    // The same order as the fault options above.
    const Fault order[] = {Fault::Drop,     Fault::Corrupt, Fault::Garbage, Fault::Split,
                           Fault::Silence,  Fault::Late,    Fault::Nak,     Fault::Busy,
                           Fault::ExtraEot, Fault::Overlong};
    for (int i = 0; i < 10; ++i) {
        EXPECT_DOUBLE_EQ(options.faults[order[i]], (i + 1) / 10.0) << FaultName(order[i]);
    }
}

// Without --device the baud stays 0. Seven data bits, even parity and one stop bit, plus the start
// bit, make 10 bits per character. --late-ms defaults to 1500 ms, and the scan time to 0.
TEST(OptionsTest, DefaultsAreSevenEvenOneWithoutPacing) {
    Options options;
    std::string message;
    ASSERT_EQ(Parse({"--station", "01:02"}, options, message), ParseOutcome::Run);
    EXPECT_EQ(options.format.baud, 0);
    EXPECT_EQ(BitsPerCharacter(options.format), 10);
    EXPECT_EQ(options.faults.late, 1500 * kMillisecond);
    EXPECT_EQ(options.scanTime, 0);
    // Naming a device fills in 19200 baud.
    Options device;
    ASSERT_EQ(Parse({"--station", "01:02", "--device", "/dev/ttyS0"}, device, message),
              ParseOutcome::Run);
    EXPECT_EQ(device.format.baud, 19200);
}

// Each list must be refused with a non-empty message that has no newline. The cases include no
// arguments at all, malformed station fields, a flag given a value and probabilities outside 0 to
// 1 or not a number. They also include a baud of 0 and a control idle time of 86400001 ms, one
// millisecond over a day.
TEST(OptionsTest, BadUsageIsNeverIgnored) {
    const std::vector<std::vector<std::string>> cases = {
        {"--station", "01:02", "--bogus"},
        {"--station", "01:02", "extra"},
        {"--station"},
        {"--station", "1:2"},
        {"--station", "01:02:3"},
        {"--station", "01-02"},
        {"--station", "0G:02"},
        {},
        {"--station", "01:02", "--baud"},
        {"--station", "01:02", "--baud", "fast"},
        {"--station", "01:02", "--baud", "0"},
        {"--station", "01:02", "--baud", "19200x"},
        {"--station", "01:02", "--data-bits", "9"},
        {"--station", "01:02", "--parity", "EVEN"},
        {"--station", "01:02", "--stop-bits", "3"},
        {"--station", "01:02", "--scan-ms", "-1"},
        {"--station", "01:02", "--late-ms", ""},
        {"--station", "01:02", "--seed", "-3"},
        {"--station", "01:02", "--drop", "1.5"},
        {"--station", "01:02", "--corrupt", "-0.1"},
        {"--station", "01:02", "--silence", "nan"},
        {"--station", "01:02", "--nak", "0.1x"},
        {"--station", "01:02", "--overlong"},
        {"--station", "01:02", "--trace=yes"},
        {"--station", "01:02", "--image", ""},
        {"--station", "01:02", "--save-dir", ""},
        {"--station", "01:02", "--control-idle-ms", "0"},
        {"--station", "01:02", "--control-idle-ms", "86400001"},
    };
    // joined only labels a failing case.
    for (const auto &arguments : cases) {
        Options options;
        std::string message;
        std::string joined;
        for (const std::string &argument : arguments) {
            joined += argument + " ";
        }
        EXPECT_EQ(Parse(arguments, options, message), ParseOutcome::BadUsage) << joined;
        EXPECT_FALSE(message.empty()) << joined;
        EXPECT_EQ(message.find('\n'), std::string::npos) << joined;
    }
}

// A mover is an optional station prefix with a slash, then a gate, then a step and a period for
// --ramp, or just a period for --toggle; the period is in milliseconds. The third mover's prefix
// names 01:03:05, which is declared by a --station given after the mover, and the parse still
// succeeds; a negative step is accepted.
TEST(OptionsTest, ControlAndMovingValues) {
    Options options;
    std::string message;
    ASSERT_EQ(Parse({"--station", "01:02", "--control", "/tmp/plc.sock", "--ramp", "WR0010:5:100",
                     "--toggle=01:03:05/BR00010:250", "--station", "01:03:05", "--ramp",
                     "01:03:05/WR0010:-1:20"},
                    options, message),
              ParseOutcome::Run)
        << message;
    EXPECT_EQ(options.control, "/tmp/plc.sock");
    ASSERT_EQ(options.movers.size(), 3u);
    EXPECT_EQ(options.movers[0].verb, Verb::Ramp);
    EXPECT_EQ(options.movers[0].step, 5);
    EXPECT_EQ(options.movers[0].period, 100 * kMillisecond);
    EXPECT_EQ(options.movers[1].verb, Verb::Toggle);
    EXPECT_EQ(options.movers[1].period, 250 * kMillisecond);
    // The prefix is kept as the gate's station.
    EXPECT_EQ(*options.movers[2].gate.station, (StationAddress{0x01, 0x03, 0x05}));
    EXPECT_EQ(options.movers[2].step, -1);
}

// Each case names the part of the message that tells the user what to fix.
TEST(OptionsTest, MistakesAreNamedInTheMessage) {
    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    };
    // 108 characters is one more than the 107 the message allows.
    const std::string longPath(108, 'x');
    // The groups are: repeated stations or options, including a repeat across the separate and =
    // forms; unknown options, with a suggestion for near misses such as a dropped, changed or
    // swapped letter but none for --verbose; and malformed movers. The rest are replay options
    // without --replay, options that mean nothing with --replay, and --compare mixed with another
    // mode.
    const Case cases[] = {
        {{"--station", "01:02", "--station", "01:02"}, "station 01:02 given twice"},
        {{"--station", "01:03:05", "--station=01:03:05"}, "station 01:03:05 given twice"},
        {{"--station", "01:02", "--image", "a", "--image", "b"}, "option --image given twice"},
        {{"--station", "01:02", "--drop", "0.1", "--drop=0.2"}, "option --drop given twice"},
        {{"--station", "01:02", "--control", "a", "--control", "b"}, "--control given twice"},
        {{"--staton", "01:02"}, "unknown option '--staton' (did you mean --station?)"},
        {{"--station", "01:02", "--extra-eof", "1"}, "(did you mean --extra-eot?)"},
        {{"--station", "01:02", "--tarce"}, "(did you mean --trace?)"},
        {{"--station", "01:02", "--verbose"}, "unknown option '--verbose'"},
        {{"--station", "01:02", "-b", "9600"}, "unknown option '-b'"},
        {{"--station", "01:02", "9600"}, "unexpected argument '9600'"},
        {{"--station", "01:02", "--control", ""}, "bad value '' for --control"},
        {{"--station", "01:02", "--control", longPath}, "1 to 107 characters"},
        {{"--station", "01:02", "--ramp", "WR0010:5"}, "option --ramp: bad ramp 'WR0010:5'"},
        {{"--station", "01:02", "--ramp", "WR0010:0:5"}, "option --ramp: bad step '0'"},
        {{"--station", "01:02", "--ramp", "BR0010:1:5"}, "ramp needs a word gate"},
        {{"--station", "01:02", "--ramp", "WQ0010:1:5"}, "bad gate 'WQ0010'"},
        {{"--station", "01:02", "--toggle", "WR0010:5"}, "toggle needs a bit gate"},
        {{"--station", "01:02", "--toggle", "BR0010:x"}, "bad period 'x'"},
        {{"--station", "01:02", "--ramp", "01:03/WR0010:1:5"}, "option --ramp: no station 01:03"},
        {{"--station", "01:02", "--ramp", "WR10000:1:5"}, "outside the memory"},
        {{"--station", "01:02", "--ramp", "WR0010:1:5", "--ramp", "01:02/WR0010:2:5"},
         "a gate that moves already"},
        {{"--replay", "t.trace", "--station", "01:02"}, "stations from the trace"},
        {{"--station", "01:02", "--replay-continue"}, "the replay options need --replay"},
        {{"--station", "01:02", "--host-plan"}, "the replay options need --replay"},
        {{"--replay", "t.trace", "--replay-speed", "0"}, "a factor from 0.01 to 100"},
        {{"--replay", "t.trace", "--replay-speed", "2x"}, "a factor from 0.01 to 100"},
        {{"--replay", "t.trace", "--replay-tolerance-ms", "0"}, "milliseconds from 1"},
        {{"--replay", ""}, "bad value '' for --replay"},
        {{"--compare", "a.trace"}, "--compare needs two trace files"},
        {{"--replay", "t.trace", "--baud", "9600"},
         "--baud has no meaning with --replay: the replay plays the recorded timing"},
        {{"--replay", "t.trace", "--garbage", "0.2"},
         "--garbage has no meaning with --replay: the replay sends the recorded answers"},
        {{"--replay", "t.trace", "--drop", "0.2"}, "--drop has no meaning with --replay"},
        {{"--replay", "t.trace", "--scan-ms", "5"}, "--scan-ms has no meaning with --replay"},
        {{"--replay", "t.trace", "--image", "x.img"}, "--image has no meaning with --replay"},
        {{"--replay", "t.trace", "--host-line", "9600:7O1"},
         "--host-line has no meaning with --replay"},
        {{"--replay", "t.trace", "--replay-session", "0"}, "a session number from 1"},
        {{"--replay", "t.trace", "--host-plan-dir", "d"}, "--host-plan-dir needs --host-plan"},
        {{"--replay", "t.trace", "--host-plan", "--replay-session", "2"},
         "--host-plan plans every session"},
        {{"--station", "01:02", "--replay-strict-timing"}, "the replay options need --replay"},
        {{"--compare", "a", "b", "--replay", "c"}, "--compare stands alone"},
    };
    // Only a fragment of each message is required, so the wording around it may change.
    for (const Case &c : cases) {
        Options options;
        std::string message;
        std::string joined;
        for (const std::string &argument : c.arguments) {
            joined += argument + " ";
        }
        EXPECT_EQ(Parse(c.arguments, options, message), ParseOutcome::BadUsage) << joined;
        EXPECT_NE(message.find(c.message), std::string::npos) << joined << ": " << message;
    }
}

// With --replay no --station is needed, and stations stays empty.
TEST(OptionsTest, ReplayTakesItsStationsFromTheTrace) {
    Options options;
    std::string message;
    ASSERT_EQ(Parse({"--replay", "t.trace", "--replay-continue", "--replay-speed", "2.5",
                     "--replay-tolerance-ms", "50"},
                    options, message),
              ParseOutcome::Run)
        << message;
    EXPECT_EQ(options.replay, "t.trace");
    EXPECT_TRUE(options.replayContinue);
    EXPECT_FALSE(options.hostPlan);
    EXPECT_EQ(options.replaySpeed, 2.5);
    EXPECT_EQ(options.replayTolerance, 50 * kMillisecond);
    EXPECT_TRUE(options.stations.empty());
    // The line's format means something to a replay on a device.
    Options device;
    // With --device, --baud is accepted alongside --replay, although without a device it is
    // refused as having no meaning.
    ASSERT_EQ(Parse({"--replay", "t.trace", "--device", "/dev/ttyS0", "--baud", "9600",
                     "--replay-strict-timing", "--replay-truncated", "--replay-session", "3",
                     "--replay-port", "pts/4"},
                    device, message),
              ParseOutcome::Run)
        << message;
    EXPECT_EQ(device.format.baud, 9600);
    EXPECT_TRUE(device.replayStrictTiming);
    EXPECT_TRUE(device.replayTruncated);
    EXPECT_EQ(device.replaySession, 3);
    EXPECT_EQ(device.replayPort, "pts/4");
    // --compare takes the two following arguments as trace files, in order.
    Options compare;
    ASSERT_EQ(Parse({"--compare", "a.trace", "b.trace"}, compare, message), ParseOutcome::Run);
    EXPECT_EQ(compare.compare, (std::vector<std::string>{"a.trace", "b.trace"}));
}

// --help yields Help rather than Run. The help text must name every option, the word Example and
// htsim ctl.
TEST(OptionsTest, HelpListsEveryOptionWithAnExample) {
    Options options;
    std::string message;
    EXPECT_EQ(Parse({"--help"}, options, message), ParseOutcome::Help);
    const std::string help = HelpText();
    for (const char *name : {"--station",
                             "--device",
                             "--baud",
                             "--data-bits",
                             "--parity",
                             "--stop-bits",
                             "--scan-ms",
                             "--image",
                             "--trace",
                             "--stdin-eof-exits",
                             "--drop",
                             "--corrupt",
                             "--garbage",
                             "--split",
                             "--split-ms",
                             "--silence",
                             "--late",
                             "--late-ms",
                             "--nak",
                             "--busy",
                             "--extra-eot",
                             "--overlong",
                             "--seed",
                             "--help",
                             "Example",
                             "--control",
                             "--ramp",
                             "--toggle",
                             "htsim ctl",
                             "--save-dir",
                             "--control-idle-ms",
                             "--replay",
                             "--replay-continue",
                             "--replay-speed",
                             "--replay-tolerance-ms",
                             "--host-plan",
                             "--host-plan-dir",
                             "--replay-strict-timing",
                             "--replay-truncated",
                             "--replay-session",
                             "--replay-port",
                             "--compare"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

} // namespace
} // namespace htsim
