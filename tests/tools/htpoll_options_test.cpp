// htpoll's command line, checked in-process: what each accepted usage puts
// into the driver's records, and the one-line message of each refused one.
#include "options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using htpoll::Format;
using htpoll::Kind;
using htpoll::Options;

namespace {

// Builds an argv the way main would receive it: "htpoll" goes first as the program name, then the
// words. The name is inserted before any pointer is taken, because inserting afterwards could move
// the strings and leave the collected c_str pointers dangling. The pointers borrow from the
// by-value copy of words, so they stay valid for the whole ParseCommandLine call, and argc is
// taken from the vector's size.
htpoll::ParseResult Parse(std::vector<std::string> words, Options &options) {
    words.insert(words.begin(), "htpoll");
    std::vector<const char *> argv;
    for (const std::string &word : words) {
        // Each pointer is borrowed from a string in words, so words must not be resized or edited
        // between here and the parse call.
        argv.push_back(word.c_str());
    }
    return htpoll::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
}

// Pairs one command line with a check on the Options that parsing it produced. The check takes a
// const reference, so it can only read the result, and it runs only after the parse has succeeded.
struct GoodCase {
    std::vector<std::string> args;
    std::function<void(const Options &)> check;
};

// Every case parses into a fresh Options and then runs its own checks, so each case sees only the
// defaults plus what its own arguments set.
TEST(HtpollOptions, AcceptedUsagesFillTheDriverRecords) {
    const std::vector<GoodCase> cases = {
        {{"AWR00010"},
         [](const Options &o) {
             // A bare gate, with no options and no values, shows the defaults: the gate is
             // recorded, no port is named, and nothing asks for a block, a write or polling.
             EXPECT_EQ(o.gate, "AWR00010");
             EXPECT_TRUE(o.port.empty());
             // 1000 ms counted in 10 ms units gives 1000 / 10 = 100.
             EXPECT_EQ(o.timeoutUnits, 100); // -t 1000 by default
             // The serial settings are optionals that stay empty unless -b, -d, -s or -P is given,
             // so the parser leaves these fields unset by default.
             EXPECT_FALSE(o.baudRate || o.dataBits || o.stopBits || o.parity);
             EXPECT_FALSE(o.IsBlock());
             EXPECT_FALSE(o.IsWrite());
             EXPECT_FALSE(o.loop);
             // Instance 0 is the default when -i is absent.
             EXPECT_EQ(o.instance, 0u);
             EXPECT_EQ(o.format, Format::Text);
         }},
        {{"-p", "/dev/pts/12", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.driverPort, "pts/12"); }},
        {{"-p", "/dev/ttyUSB0", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.driverPort, "ttyUSB0"); }},
        {{"-p", "ttyUSB0", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.driverPort, "ttyUSB0"); }},
        {{"-p", "/tmp/tty1", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.driverPort, "/tmp/tty1"); }},
        {{"-p", "/dev/abcdefghijk", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.driverPort, "abcdefghijk"); }},
        {{"-b", "9600", "-d", "8", "-s", "2", "-P", "none", "AWR00010"},
         [](const Options &o) {
             // Parity "none" is stored as code 0. Stop bits "2" is stored as 2, unlike "1", which
             // becomes 0.
             EXPECT_EQ(*o.baudRate, 9600);
             EXPECT_EQ(*o.dataBits, 8);
             EXPECT_EQ(*o.stopBits, 2);
             EXPECT_EQ(*o.parity, 0);
         }},
        {{"-b65535", "-s1.5", "-Pspace", "AWR00010"},
         [](const Options &o) {
             // Values may be glued to short options, as in "-b65535". 65535 is the largest speed
             // accepted, since 115200 is refused as not fitting 16 bits. Stop bits "1.5" is stored
             // as code 1.
             EXPECT_EQ(*o.baudRate, 65535);
             EXPECT_EQ(*o.stopBits, 1);
             EXPECT_EQ(*o.parity, 4);
         }},
        {{"-s", "1", "-P", "odd", "AWR00010"},
         [](const Options &o) {
             // Together with the cases above, stop bits map 1 to 0, 1.5 to 1 and 2 to 2. Parity
             // maps none, odd, even, mark and space to 0 through 4.
             EXPECT_EQ(*o.stopBits, 0);
             EXPECT_EQ(*o.parity, 1);
         }},
        {{"-P", "even", "AWR00010"}, [](const Options &o) { EXPECT_EQ(*o.parity, 2); }},
        {{"-P", "mark", "AWR00010"}, [](const Options &o) { EXPECT_EQ(*o.parity, 3); }},
        // The reply time-out counts in 10 ms steps, rounded up.
        {{"-t", "1", "AWR00010"}, [](const Options &o) { EXPECT_EQ(o.timeoutUnits, 1); }},
        {{"-t", "10", "AWR00010"}, [](const Options &o) { EXPECT_EQ(o.timeoutUnits, 1); }},
        {{"-t", "15", "AWR00010"}, [](const Options &o) { EXPECT_EQ(o.timeoutUnits, 2); }},
        {{"-t", "2500", "AWR00010"}, [](const Options &o) { EXPECT_EQ(o.timeoutUnits, 250); }},
        {{"-i", "12", "AWR00010"}, [](const Options &o) { EXPECT_EQ(o.instance, 12u); }},
        {{"-c", "10", "AWR00100"},
         [](const Options &o) {
             // -c alone turns a single gate into a block read, and ElementCount reports the count
             // given to -c.
             EXPECT_TRUE(o.IsBlock());
             EXPECT_EQ(o.ElementCount(), 10);
         }},
        {{"-n", "3", "AWR00010"},
         [](const Options &o) {
             EXPECT_TRUE(o.loop); // -n implies polling
             // polls is an optional that is filled only when -n is given.
             EXPECT_EQ(*o.polls, 3u);
         }},
        {{"-lvv", "-r", "250", "AWR00010"},
         [](const Options &o) {
             EXPECT_TRUE(o.loop);
             // "-lvv" is a bundle of short flags: l turns on looping and each v adds one level of
             // verbosity, giving 2. The period given to -r is kept in milliseconds.
             EXPECT_EQ(o.verbosity, 2);
             EXPECT_EQ(o.periodMs, 250u);
         }},
        {{"-v", "AWR00010"}, [](const Options &o) { EXPECT_EQ(o.verbosity, 1); }},
        {{"--format=csv", "--int", "plant.INT", "--lib=/x/libqorht.so", "AWR00010"},
         [](const Options &o) {
             // Long options take their value either after "=" or as the next word, as the json
             // case below also shows.
             EXPECT_EQ(o.format, Format::Csv);
             EXPECT_EQ(o.intFile, "plant.INT");
             EXPECT_EQ(o.libPath, "/x/libqorht.so");
         }},
        {{"--format", "json", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.format, Format::Json); }},
        // The station code goes to the driver unchanged, lower case included.
        {{"--warm-start", "a"},
         [](const Options &o) {
             // --warm-start needs no gate, and the gate then stays empty. Without this option, a
             // missing gate is refused with "no GATE given".
             EXPECT_EQ(*o.warmStation, 'a');
             EXPECT_TRUE(o.gate.empty());
         }},
        {{"--warm-start", "B", "AWR00010"},
         [](const Options &o) {
             EXPECT_EQ(*o.warmStation, 'B');
             EXPECT_EQ(o.gate, "AWR00010");
         }},
        {{"AWR00010", "0x1234"},
         [](const Options &o) {
             // One trailing value makes a single write, not a block, and a 0x prefix is read as
             // hex.
             EXPECT_FALSE(o.IsBlock());
             // ASSERT ends this check before values[0] is read from a vector that might be empty.
             ASSERT_EQ(o.values.size(), 1u);
             EXPECT_EQ(o.values[0], 0x1234);
         }},
        // A dash and a digit is a negative value, before or after "--".
        {{"AWR00010", "-5"}, [](const Options &o) { EXPECT_EQ(o.values.at(0), -5); }},
        {{"AWR00010", "--", "-32768"}, [](const Options &o) { EXPECT_EQ(o.values.at(0), -32768); }},
        {{"ALR00020", "4294967295"},
         [](const Options &o) { EXPECT_EQ(o.values.at(0), 4294967295LL); }},
        {{"ALR00020", "-2147483648"},
         [](const Options &o) { EXPECT_EQ(o.values.at(0), -2147483648LL); }},
        // Several values write a block of that many.
        {{"AWR00100", "1", "2", "3"},
         [](const Options &o) {
             // Without -c, the number of values sets the block length: 3 values give ElementCount
             // 3.
             EXPECT_TRUE(o.IsBlock());
             EXPECT_EQ(o.ElementCount(), 3);
             EXPECT_EQ(o.values, (std::vector<int64_t>{1, 2, 3}));
         }},
        {{"-c", "2", "ABR00200", "1", "0"},
         [](const Options &o) {
             // When -c is given, it must equal the number of values; here 2 matches "1 0". The
             // refused case "-c 3" with 2 values shows a mismatch.
             EXPECT_EQ(o.values, (std::vector<int64_t>{1, 0}));
         }},
        // -T picks the type of a single gate, so a word gate declared bit
        // takes bit values (the driver then refuses the mismatch).
        {{"-T", "bit", "AWR00010", "1"},
         [](const Options &o) { EXPECT_EQ(o.ValueKind(), Kind::Bit); }},
        {{"-T", "dword", "AWR00010"},
         [](const Options &o) { EXPECT_EQ(o.ValueKind(), Kind::Dword); }},
        {{"--help", "--bogus"}, [](const Options &o) { EXPECT_TRUE(o.help); }},
        {{"-h"}, [](const Options &o) { EXPECT_TRUE(o.help); }},
        // Gates until the first value: a polling list reads them in turn.
        {{"-l", "AWR00010", "bWR00020", "*LR00002"},
         [](const Options &o) {
             // Every gate is kept in gates, and gate mirrors the first one. Gate names in lower
             // case or starting with "*" are accepted as they are.
             EXPECT_EQ(o.gates, (std::vector<std::string>{"AWR00010", "bWR00020", "*LR00002"}));
             EXPECT_EQ(o.gate, "AWR00010");
             EXPECT_TRUE(o.values.empty());
         }},
        {{"--force", "--signed", "AWR0001G", "-5"},
         [](const Options &o) {
             // The "-5" after the gate is read as a value, not as an option, even though it begins
             // with a dash.
             EXPECT_TRUE(o.force);
             EXPECT_TRUE(o.signedValues);
             EXPECT_EQ(o.gates, std::vector<std::string>{"AWR0001G"});
             EXPECT_EQ(o.values, std::vector<int64_t>{-5});
         }},
        {{"AWR00010"},
         [](const Options &o) {
             // --force, --signed and --decode stay off or empty unless they are given.
             EXPECT_FALSE(o.force);
             EXPECT_FALSE(o.signedValues);
             EXPECT_FALSE(o.decodePath.has_value());
         }},
        {{"--decode", "-"}, [](const Options &o) { EXPECT_EQ(o.decodePath, "-"); }},
        {{"--plan", "--bits-from-words", "-n", "3", "AWR00010", "ABX00105"},
         [](const Options &o) {
             // --plan combines with -n and several gates. --bits-from-words is set on its own, and
             // noPlan stays false.
             EXPECT_TRUE(o.showPlan);
             EXPECT_TRUE(o.bitsFromWords);
             EXPECT_FALSE(o.noPlan);
             EXPECT_EQ(o.gates.size(), 2u);
         }},
        {{"--no-plan", "AWR00010", "AWR00011"},
         [](const Options &o) {
             // --no-plan leaves the other two planning switches off. The refused cases show it
             // cannot be combined with --plan or --bits-from-words.
             EXPECT_TRUE(o.noPlan);
             EXPECT_FALSE(o.showPlan);
             EXPECT_FALSE(o.bitsFromWords);
         }},
        {{"--decode=trace.txt"}, [](const Options &o) { EXPECT_EQ(o.decodePath, "trace.txt"); }},
        {{"--watch", "host.trace", "-r", "250"},
         [](const Options &o) {
             // With --watch, -r is accepted even though neither -l nor -n is given, which the
             // refused cases otherwise demand. --from-start and --serve stay unset unless they are
             // passed.
             EXPECT_EQ(o.watchPath, "host.trace");
             EXPECT_FALSE(o.fromStart);
             EXPECT_EQ(o.periodMs, 250u);
             EXPECT_FALSE(o.serve.has_value());
         }},
        {{"--watch=host.trace", "--from-start", "--serve", "0.0.0.0:9464", "--allow-host",
          "scada-1.plant.example", "--allow-host", "scada-1", "--token-file", "t"},
         [](const Options &o) {
             // --allow-host may be repeated, and the hosts are kept in the order given. The dotted
             // and the single-label names are both accepted.
             EXPECT_TRUE(o.fromStart);
             EXPECT_EQ(o.serve, "0.0.0.0:9464");
             EXPECT_EQ(o.allowHosts,
                       (std::vector<std::string>{"scada-1.plant.example", "scada-1"}));
             EXPECT_EQ(o.tokenFile, "t");
         }},
    };
    // A new Options is made for each case, so nothing set by one case can leak into the next.
    for (const GoodCase &c : cases) {
        Options options;
        std::string joined;
        for (const std::string &word : c.args) {
            joined += word + " ";
        }
        // SCOPED_TRACE tags each failure with the space-joined arguments, so a failure report
        // shows which command line caused it.
        SCOPED_TRACE(joined);
        htpoll::ParseResult result = Parse(c.args, options);
        // ASSERT stops the whole test at the first command line that is refused and prints the
        // parser's error. The cases after it are then not run.
        ASSERT_TRUE(result.ok) << result.error;
        c.check(options);
    }
}

// Each refused command line must fail with an error that contains the expected text and fits on
// one line. The expected text is only a substring, so the real message may say more around it.
TEST(HtpollOptions, RefusedUsagesSayWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no GATE given"},
        {{"--bogus", "AWR00010"}, "unknown option --bogus"},
        {{"-x", "AWR00010"}, "unknown option -x"},
        {{"-lx", "AWR00010"}, "unknown option -x"},
        {{"--help=yes"}, "option --help takes no value"},
        {{"AWR00010", "-b"}, "option -b needs a value"},
        {{"AWR00010", "--format"}, "option --format needs a value"},
        {{"-b", "115200", "AWR00010"}, "speed 115200 does not fit the driver's 16-bit"},
        {{"-b", "0", "AWR00010"}, "option -b takes a speed"},
        {{"-b", "fast", "AWR00010"}, "option -b takes a speed"},
        {{"-d", "9", "AWR00010"}, "option -d takes a number from 5 to 8, not '9'"},
        {{"-s", "3", "AWR00010"}, "option -s takes 1, 1.5 or 2 stop bits, not '3'"},
        {{"-P", "EVEN", "AWR00010"}, "option -P takes none, odd, even, mark or space"},
        {{"-t", "0", "AWR00010"}, "option -t takes a number from 1 to 600000"},
        {{"-t", "600001", "AWR00010"}, "option -t takes a number from 1 to 600000"},
        {{"-t", "-5", "AWR00010"}, "option -t takes a number"},
        {{"-i", "4294967296", "AWR00010"}, "option -i takes a number"},
        {{"-c", "0", "AWR00010"}, "option -c takes a number from 1 to 65535"},
        {{"-n", "0", "AWR00010"}, "option -n takes a number from 1"},
        {{"-r", "100", "AWR00010"}, "option -r needs -l or -n"},
        {{"-T", "float", "AWR00010"}, "option -T takes bit, word or dword"},
        {{"--format", "xml", "AWR00010"}, "option --format takes text, csv or json"},
        {{"--warm-start", "AB"}, "option --warm-start takes one station character"},
        {{"--warm-start", "A", "-c", "3"}, "need a GATE"},
        {{"-p", "/dev/ttyUSB0123456", "AWR00010"}, "does not fit the driver's 11 characters"},
        {{"-p", "ttyUSB0123456", "AWR00010"}, "does not fit the driver's 11 characters"},
        {{"-p", "/dev/", "AWR00010"}, "does not fit"},
        {{"-p", "", "AWR00010"}, "option -p needs a port name, e.g. -p ttyUSB0"},
        {{"-c", "3", "AWR00010", "1", "2"}, "-c 3 but 2 values given"},
        {{"--watch", "t.trace", "AWR00010"}, "--watch reads a trace and takes no GATE"},
        {{"--watch", "t.trace", "-p", "ttyUSB0"}, "--watch reads a trace and takes no GATE, -p"},
        {{"--watch", "t.trace", "-l"}, "--watch reads a trace and takes no GATE, -p, -l"},
        {{"--watch", "t.trace", "--allow-writes", "--serve", "0"}, "--allow-writes"},
        {{"--watch", ""}, "option --watch needs a trace file"},
        {{"--from-start", "AWR00010"}, "option --from-start needs --watch"},
        {{"--from-start=yes", "--watch", "t"}, "option --from-start takes no value"},
        {{"--watch", "t", "--allow-host", "plant.example"}, "option --allow-host needs --serve"},
        {{"--watch", "t", "--serve", "0", "--allow-host", "bad host"}, "takes a host name"},
        {{"--watch", "t", "--serve", "0", "--allow-host", "a..b"}, "takes a host name"},
        {{"AWR00010", "65536"}, "a word takes -32768 to 65535"},
        {{"AWR00010", "-32769"}, "a word takes -32768 to 65535"},
        {{"ABR00010", "2"}, "a bit takes 0 or 1"},
        {{"ADF00105", "-1"}, "a bit takes 0 or 1"},
        {{"ALR00020", "4294967296"}, "a double word takes"},
        {{"-T", "word", "ALR00020", "70000"}, "a word takes"},
        {{"AWR00010", "12z"}, "value '12z' is not a decimal or 0x hex number"},
        {{"AWR00010", "0x"}, "is not a decimal or 0x hex number"},
        {{"AWR00010", "1.5"}, "is not a decimal or 0x hex number"},
        {{"AWR00010", "AWR00011", "5"}, "values are written to one GATE at a time, not to 2"},
        {{"--decode", "-", "AWR00010"}, "--decode reads a trace and takes no GATE"},
        {{"--decode"}, "option --decode needs a value"},
        {{"--force=yes", "AWR00010"}, "option --force takes no value"},
        {{"--plan", "--no-plan", "AWR00010"}, "options --plan and --no-plan exclude each other"},
        {{"--no-plan", "--bits-from-words", "AWR00010"}, "takes no --no-plan"},
        {{"--plan"}, "--plan plans the reads of the GATEs given"},
        {{"--plan", "--serve", "8080", "AWR00010"}, "--plan plans the reads of the GATEs given"},
        {{"--plan", "AWR00010", "5"}, "--plan plans reads of single gates: no -c and no VALUEs"},
        {{"--plan", "-c", "4", "AWR00010"}, "no -c and no VALUEs"},
        {{"--plan=yes", "AWR00010"}, "option --plan takes no value"},
    };
    for (const auto &c : cases) {
        // Fresh options for each case, as in the accepted test, so an earlier case cannot mask a
        // refusal.
        Options options;
        std::string joined;
        for (const std::string &word : c.first) {
            joined += word + " ";
        }
        SCOPED_TRACE(joined);
        htpoll::ParseResult result = Parse(c.first, options);
        // EXPECT, not ASSERT, lets every case run and report, even after one has failed.
        EXPECT_FALSE(result.ok);
        // The error is matched with find, so "does not fit" is enough to match the longer port
        // message about the driver's 11 characters.
        EXPECT_NE(result.error.find(c.second), std::string::npos) << result.error;
        // The message must not contain a newline, because the test demands a one-line error.
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << "one line only";
    }
}

// KindFromGate picks the data type from the second letter of the gate. B and D give a bit, W, T
// and X give a word, and L gives a double word. Lower-case names map the same way. An unrecognised
// letter ("AXX00000") and a one-character name ("A") both fall back to word.
TEST(HtpollOptions, GateLettersPickTheHostDataType) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"ABX00115", Kind::Bit},   {"ABY00115", Kind::Bit},   {"ABR00010", Kind::Bit},
        {"ABL0001F", Kind::Bit},   {"ABM00103", Kind::Bit},   {"ABT00010", Kind::Bit},
        {"ADF00105", Kind::Bit},   {"ADN00105", Kind::Bit},   {"AWX00010", Kind::Word},
        {"AWR00010", Kind::Word},  {"awm00010", Kind::Word},  {"ATC00100", Kind::Word},
        {"ALX00010", Kind::Dword}, {"alr00020", Kind::Dword}, {"ALM00000", Kind::Dword},
        {"AXX00000", Kind::Word},  {"A", Kind::Word},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(htpoll::KindFromGate(c.first), c.second) << c.first;
    }
    // GateTypeFor turns each kind into the numeric gate type passed to the driver: bit is 6, word
    // is 0 and dword is 4.
    EXPECT_EQ(htpoll::GateTypeFor(Kind::Bit), 6);
    EXPECT_EQ(htpoll::GateTypeFor(Kind::Word), 0);
    EXPECT_EQ(htpoll::GateTypeFor(Kind::Dword), 4);
}

// The usage text must mention every option with its argument name, the examples heading, and the
// rule for bit addresses.
TEST(HtpollOptions, UsageShowsEveryOptionAndExamples) {
    std::string usage = htpoll::UsageText();
    // "-l " and "-v " carry a trailing space so they cannot be satisfied by "--lib", "--version"
    // or "-vv", which also contain "-l" or "-v".
    for (const char *option : {"-p PORT",
                               "-b BAUD",
                               "-d BITS",
                               "-s STOP",
                               "-P PARITY",
                               "-t MS",
                               "-i INSTANCE",
                               "--int FILE",
                               "--lib PATH",
                               "--warm-start",
                               "-c COUNT",
                               "-T TYPE",
                               "-l ",
                               "-r MS",
                               "-n N",
                               "--format",
                               "-v ",
                               "--help",
                               "--version",
                               "Examples:",
                               "--plan",
                               "--no-plan",
                               "--bits-from-words",
                               "bit address = word x 16 + bit"}) {
        // The failure message names the text that is missing from the usage.
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

} // namespace
