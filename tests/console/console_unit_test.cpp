// The console's pieces in-process: the --serve address, the request
// handler's checks and parsers, and the state's change highlighting and JSON.
#include "console/address.h"
#include "console/request.h"
#include "console/state.h"
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace htpoll {
namespace console {
namespace {

TEST(ServeAddress, ParsesWhatUsersType) {
    // One row of the table: the text typed, whether it parses, and for a good one the host as
    // stored, the port and the loopback flag.
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"8080", true, "127.0.0.1", 8080, true},
        {"0", true, "127.0.0.1", 0, true},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"localhost:80", true, "127.0.0.1", 80, true},
        {"127.1.2.3:1", true, "127.1.2.3", 1, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
        {"[::1]:8080", true, "::1", 8080, true},
        {"[::]:8080", true, "::", 8080, false},
        // IPv6 in the form browsers send in Host and Origin.
        {"[0::1]:8080", true, "::1", 8080, true},
        {"[0:0:0:0:0:0:0:1]:1", true, "::1", 1, true},
        {"[0000:0000::0001]:1", true, "::1", 1, true},
        {"[FE80::0001]:1", true, "fe80::1", 1, false},
        {"[1:0:0:2:0:0:0:3]:1", true, "1:0:0:2::3", 1, false},
        {"[1:0:0:2:3:0:0:4]:1", true, "1::2:3:0:0:4", 1, false},
        {"[1:0:2:3:4:5:6:7]:1", true, "1:0:2:3:4:5:6:7", 1, false},
        {"[0:0:0:0:0:0:0:0]:1", true, "::", 1, false},
        {"[1:2:3:4:5:6:7]:1", false, "", 0, false},
        {"[1:2:3:4:5:6:7:8:9]:1", false, "", 0, false},
        {"[12345::1]:1", false, "", 0, false},
        {"65536", false, "", 0, false},
        {"", false, "", 0, false},
        {"-1", false, "", 0, false},
        {"host.example:8080", false, "", 0, false},
        {"10.127.0.0.1:8080", false, "", 0, false}, // five parts
        {"1.2.3:8080", false, "", 0, false},
        {"1.2.3.256:8080", false, "", 0, false},
        {"01.2.3.4:8080", false, "", 0, false},
        {"1..3.4:8080", false, "", 0, false},
        {"[::1]8080", false, "", 0, false},
        {"[:::1]:8080", false, "", 0, false},
        {"[1::2::3]:8080", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
    };
    // Each case gets a fresh address and error, so nothing left by an earlier case can pass a
    // later one.
    for (const Case &c : cases) {
        ServeAddress address;
        std::string error;
        EXPECT_EQ(ParseServeAddress(c.text, address, error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
            EXPECT_EQ(address.loopback, c.loopback) << c.text;
        } else {
            // A refused address must always say why: the error text is what the user sees.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// Counts gate arguments next to --serve, given either as "--serve X" or "--serve=X".
// --allow-writes and --token-file are refused without --serve, and so is --decode with it.
// --allow-writes takes no value, so "=1" fails. A bare number after the gates is refused too.
TEST(ServeOptions, CommandLine) {
    struct Case {
        std::vector<const char *> args;
        bool ok;
        size_t gates;
    };
    const std::vector<Case> cases = {
        {{"--serve", "8080", "AWR00010", "ABR00200"}, true, 2},
        {{"--serve=127.0.0.1:0", "-r", "100", "AWR00010"}, true, 1},
        {{"--serve", "0"}, true, 0},
        {{"--serve", "0", "--allow-writes", "--token-file", "t", "AWR00010"}, true, 1},
        {{"--serve", "x", "AWR00010"}, false, 0},
        {{"--serve", "host.example:80", "AWR00010"}, false, 0},
        {{"--serve", "0", "AWR00010", "5"}, false, 0},
        {{"--allow-writes", "AWR00010"}, false, 0},
        {{"--token-file", "t", "AWR00010"}, false, 0},
        {{"--serve", "0", "--decode", "x"}, false, 0},
        {{"--allow-writes=1", "--serve", "0"}, false, 0},
    };
    for (const Case &c : cases) {
        // ParseCommandLine gets argv as main would, with the program name first, so each case
        // lists only the arguments.
        std::vector<const char *> argv = {"htpoll"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options options;
        ParseResult result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
        // The message prints args[0] and args[1], so every case needs at least two arguments.
        EXPECT_EQ(result.ok, c.ok) << c.args[0] << " " << c.args[1] << ": " << result.error;
        if (c.ok) {
            // Every accepted --serve line also turns on the polling loop.
            EXPECT_TRUE(options.loop);
            EXPECT_TRUE(options.serve.has_value());
            EXPECT_EQ(options.gates.size(), c.gates);
        }
    }
}

// Fields are percent-decoded and '+' becomes a space. An empty pair between "&&" is skipped, and a
// key without '=' gets an empty value. An escape that is cut short or not hex, a repeated key, a
// 300-character value and seventeen fields are all refused.
TEST(ConsoleRequest, FormFieldsAreDecodedAndBounded) {
    struct Case {
        std::string text;
        bool ok;
        Fields fields;
    };
    const std::vector<Case> cases = {
        {"gate=AWR00010&value=12", true, {{"gate", "AWR00010"}, {"value", "12"}}},
        {"gate=A%57R00010", true, {{"gate", "AWR00010"}}},
        {"a=b+c&&d", true, {{"a", "b c"}, {"d", ""}}},
        {"", true, {}},
        {"gate=%", false, {}},
        {"gate=%4", false, {}},
        {"gate=%ZZ", false, {}},
        {"a=1&a=2", false, {}},
        {"x=" + std::string(300, 'y'), false, {}},
        {"a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10&k=11&l=12&m=13&n=14&o=15&p=16&q=17", false, {}},
    };
    for (const Case &c : cases) {
        Fields fields;
        std::string error;
        EXPECT_EQ(ParseForm(c.text, fields, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(fields, c.fields) << c.text;
        }
    }
}

// A Word takes -32768 to 65535, so both signed and unsigned 16-bit texts are accepted; hex needs
// digits after "0x". A Bit takes 0 or 1 only: 2 is refused. A Dword reaches 4294967295, and a hex
// value wider than that is refused. Trailing letters, an empty text and a lone '+' fail for any
// kind.
TEST(ConsoleRequest, WriteValuesFollowTheGatesKind) {
    struct Case {
        const char *text;
        Kind kind;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"1234", Kind::Word, true, 1234},
        {"0x04D2", Kind::Word, true, 1234},
        {"-32768", Kind::Word, true, -32768},
        {"65535", Kind::Word, true, 65535},
        {"65536", Kind::Word, false, 0},
        {"-32769", Kind::Word, false, 0},
        {"1", Kind::Bit, true, 1},
        {"2", Kind::Bit, false, 0},
        {"4294967295", Kind::Dword, true, 4294967295LL},
        {"0x", Kind::Word, false, 0},
        {"12a", Kind::Word, false, 0},
        {"", Kind::Word, false, 0},
        {"+", Kind::Word, false, 0},
        {"0x1FFFFFFFFFFF", Kind::Dword, false, 0},
    };
    for (const Case &c : cases) {
        int64_t value = 0;
        std::string error;
        EXPECT_EQ(ParseWriteValue(c.text, c.kind, value, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// A gate text must be non-empty, have no space or control byte, and not be too long: 8 characters
// pass, 19 do not.
TEST(ConsoleRequest, GateTextsArePrintableAndShort) {
    std::string error;
    EXPECT_TRUE(CheckGateText("AWR00010", error));
    EXPECT_FALSE(CheckGateText("", error));
    EXPECT_FALSE(CheckGateText("AWR 0010", error));
    // The literal is split so that the escape \x01 ends there; written as one string, the
    // following digits would be read into the hex escape.
    EXPECT_FALSE(CheckGateText(std::string("AWR\x01"
                                           "0010"),
                               error));
    EXPECT_FALSE(CheckGateText("AWR0001000000000000", error));
}

// The handler's answers and what it queues for the polling thread.
struct Asked {
    // Status of the single reply.
    int status = 0;
    // The reply's body, printed when a status check fails.
    std::string body;
    // True when the handler left a command for the polling thread.
    bool queued = false;
};

// Runs one request through a fresh Handler. It then plays the polling thread: it takes at most one
// queued command and completes it with 200 and "ran". The reply count is checked only after that,
// so a reply sent on the command's completion is counted as well; anything other than exactly one
// reply fails the test.
Asked Ask(State &state, const Access &access, const Request &request) {
    Handler handler(state, access);
    Asked asked;
    int replies = 0;
    handler.Handle(request, [&](Response response) {
        ++replies;
        asked.status = response.status;
        asked.body = response.body;
    });
    Command command;
    // Take succeeds only if Handle submitted a command, which is how a test tells a
    // checked-and-queued change from one refused before the queue.
    if (state.Take(command)) {
        asked.queued = true;
        command.done(200, "ran");
    }
    EXPECT_EQ(replies, 1);
    return asked;
}

// The Host header must be one of access.hosts: missing gives 400, any other gives 421. A POST
// change needs an Origin of the same host, otherwise 403. A write also needs the State made with
// writes on, and sent by GET it gives 405. A read-only explain is still queued, since it runs on
// the polling thread.
TEST(ConsoleRequest, ChecksWhoAsks) {
    Access access;
    // Only these exact Host values are served, port included.
    access.hosts = {"127.0.0.1:8080", "localhost:8080"};
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char *what;
        Request request;
        bool writes;
        int status;
        bool queued;
    };
    // Request is positional: method, target, Host, Origin, token header, content type, body, an
    // eighth field left empty here, then the cookie header.
    const std::vector<Case> cases = {
        {"the page", {"GET", "/", "127.0.0.1:8080", "", "", "", "", "", ""}, false, 200, false},
        {"no Host", {"GET", "/", "", "", "", "", "", "", ""}, false, 400, false},
        {"another Host", {"GET", "/", "evil.example", "", "", "", "", "", ""}, false, 421, false},
        {"an add",
         {"POST", "/api/gates", "localhost:8080", "http://localhost:8080", "", form,
          "gate=AWR00010", "", ""},
         false,
         200,
         true},
        {"an add without Origin",
         {"POST", "/api/gates", "127.0.0.1:8080", "", "", form, "gate=AWR00010", "", ""},
         false,
         403,
         false},
        {"a write when off",
         {"POST", "/api/write", "127.0.0.1:8080", "http://127.0.0.1:8080", "", form,
          "gate=AWR00010&value=1", "", ""},
         false,
         403,
         false},
        {"a write",
         {"POST", "/api/write", "127.0.0.1:8080", "http://127.0.0.1:8080", "", form,
          "gate=AWR00010&value=1", "", ""},
         true,
         200,
         true},
        {"a write from elsewhere",
         {"POST", "/api/write", "127.0.0.1:8080", "http://evil.example", "", form,
          "gate=AWR00010&value=1", "", ""},
         true,
         403,
         false},
        {"a GET write",
         {"GET", "/api/write?gate=AWR00010&value=1", "127.0.0.1:8080", "", "", "", "", "", ""},
         true,
         405,
         false},
        {"an explain",
         {"GET", "/api/explain?gate=AWR00010", "127.0.0.1:8080", "", "", "", "", "", ""},
         false,
         200,
         true},
    };
    for (const Case &c : cases) {
        // The State's flag decides whether writes are allowed: the same write gives 403 with false
        // and 200 with true.
        State state(c.writes);
        Asked asked = Ask(state, access, c.request);
        EXPECT_EQ(asked.status, c.status) << c.what << ": " << asked.body;
        EXPECT_EQ(asked.queued, c.queued) << c.what;
    }
}

// With a token set, every request without it gets 401. The token must match exactly: one letter in
// another case, one character more or less, all fail. On "/" a query token is answered with 303 to
// "/" and the cookie set. Elsewhere a query token, the header or the cookie is accepted directly.
TEST(ConsoleRequest, TokenWhenAskedFor) {
    Access access;
    access.hosts = {"10.0.0.5:8080"};
    access.port = 8080;
    access.token = "0123456789abcdef";
    // The cookie name carries the port, so a cookie for 8081 does not open the console on 8080.
    const std::string cookie = "htpoll_token_8080=0123456789abcdef";
    struct Case {
        const char *target;
        const char *header;
        std::string cookie;
        int status;
    };
    const Case cases[] = {
        {"/", "", "", 401},
        // The page moves a good token into its cookie.
        {"/?token=0123456789abcdef", "", "", 303},
        {"/?token=0123456789abcdeF", "", "", 401},
        {"/?token=0123456789abcdef0", "", "", 401},
        {"/?token=0123456789abcdef", "", "a=b; " + cookie, 303},
        {"/api/state", "0123456789abcdef", "", 200},
        {"/api/state", "0123456789abcde", "", 401},
        {"/api/state?token=0123456789abcdef", "", "", 200},
        {"/app.js?token=0123456789abcdef", "", "", 200},
        {"/", "", cookie, 200},
        {"/app.js", "", "x=1;" + cookie + "; y=2", 200},
        {"/style.css", "", "  " + cookie + " ", 200},
        {"/events", "", cookie, 200},
        {"/app.js", "", "htpoll_token_8081=0123456789abcdef", 401},
        {"/app.js", "", "xhtpoll_token_8080=0123456789abcdef", 401},
        {"/app.js", "", "htpoll_token_8080=0123456789abcdeg", 401},
        {"/app.js", "", "htpoll_token_8080", 401},
        // A header given wins over the cookie: a wrong one is refused.
        {"/app.js", "wrong", cookie, 401},
    };
    for (const Case &c : cases) {
        State state(false);
        Request request{"GET", c.target, "10.0.0.5:8080", "", c.header, "", "", "", c.cookie};
        Response response;
        // The Handler is a temporary; the callback copies the one response out before it goes.
        Handler(state, access).Handle(request, [&response](Response r) { response = r; });
        EXPECT_EQ(response.status, c.status) << c.target << " " << c.header << " " << c.cookie;
        // Only the redirect sets the cookie, scoped to the whole site, hidden from scripts and not
        // sent on cross-site requests; any other answer, 200 included, sets none.
        if (response.status == 303) {
            EXPECT_EQ(response.location, "/");
            EXPECT_EQ(response.setCookie, cookie + "; Path=/; HttpOnly; SameSite=Strict");
        } else {
            EXPECT_TRUE(response.setCookie.empty()) << c.target;
        }
    }
}

TEST(ConsoleRequest, ChangesCarryTheOriginOfTheirOwnHost) {
    Access access;
    access.anyAddress = true;
    access.port = 18083;
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char *host;
        const char *origin;
        int status;
    };
    const Case cases[] = {
        {"192.0.2.2:18083", "http://192.0.2.2:18083", 200},
        {"[::1]:18083", "http://[::1]:18083", 200},
        {"192.0.2.2:18083", "http://203.0.113.9:18083", 403},
        {"192.0.2.2:18083", "http://[::1]:18083", 403},
        {"[::1]:18083", "http://127.0.0.1:18083", 403},
        {"192.0.2.2:18083", "http://192.0.2.2:18084", 403},
        {"192.0.2.2:18083", "http://192.0.2.2", 403},
        {"192.0.2.2:18083", "https://192.0.2.2:18083", 403},
        {"192.0.2.2:18083", "http://192.0.2.2:18083/", 403},
    };
    for (const Case &c : cases) {
        State state(true);
        Request request{
            "POST", "/api/write", c.host, c.origin, "", form, "gate=AWR00010&value=1", "", ""};
        Asked asked = Ask(state, access, request);
        EXPECT_EQ(asked.status, c.status) << c.host << " " << c.origin << ": " << asked.body;
        // A refused change must never reach the queue.
        EXPECT_EQ(asked.queued, c.status == 200) << c.host << " " << c.origin;
    }
}

// A name matches only at the start of a pair, after ';' and any spaces. So "ab" does not match
// "a", "x=a=1" holds no "a", and " a = 1" names "a " rather than "a". Spaces before ';' are
// dropped from the value. Of two pairs with the same name the first wins, and a missing name or a
// pair without '=' gives an empty value.
TEST(ConsoleRequest, CookieValues) {
    struct Case {
        const char *header;
        const char *name;
        const char *value;
    };
    const Case cases[] = {
        {"a=1", "a", "1"},   {"a=1; b=2", "b", "2"},  {"b=2;a=1", "a", "1"},
        {" a = 1", "a", ""}, {"ab=1; a=2", "a", "2"}, {"a=", "a", ""},
        {"a", "a", ""},      {"", "a", ""},           {"a=1; a=2", "a", "1"},
        {"x=a=1", "a", ""},  {"a=1 ; b=2", "a", "1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CookieValue(c.header, c.name), c.value) << c.header;
    }
    EXPECT_EQ(TokenCookieName(8080), "htpoll_token_8080");
}

// Builds a read of one element with the name, the decimal text and "0x%04X" hex. The hex text
// needs at most 11 bytes for a 32-bit value, well inside 16. Every element is named AWR00010,
// whatever gate records it.
Outcome Read(uint32_t value) {
    Outcome outcome;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", value);
    outcome.elements.push_back({"AWR00010", std::to_string(value), hex});
    return outcome;
}

// A row is [name, value, flag]. The flag is 0 for a first value and for a repeat, and not 0 once
// the value differs from the one before.
TEST(ConsoleState, MarksAValueChangedOnlyWhenItDiffers) {
    State state(false);
    state.AddGate(1, "awr00010", "AWR00010", Kind::Word, 'A');
    state.Record(1, 'A', Read(5));
    EXPECT_NE(state.Json().find("[\"AWR00010\",5,0]"), std::string::npos) << state.Json();
    state.Record(1, 'A', Read(5));
    EXPECT_NE(state.Json().find("[\"AWR00010\",5,0]"), std::string::npos);
    state.Record(1, 'A', Read(6));
    // The changed row must no longer carry flag 0, while its value (second check) is 6.
    EXPECT_EQ(state.Json().find("[\"AWR00010\",6,0]"), std::string::npos) << state.Json();
    EXPECT_NE(state.Json().find("[\"AWR00010\",6,"), std::string::npos);

    Outcome failed;
    failed.result = -1;
    failed.kind = FailureKind::NoAnswer;
    failed.failure = "no answer from station A";
    // A failed outcome shows its text and is tallied under its kind's name.
    state.Record(1, 'A', failed);
    std::string json = state.Json();
    EXPECT_NE(json.find("\"failure\":\"no answer from station A\""), std::string::npos);
    EXPECT_NE(json.find("\"failures\":{\"no answer\":1}"), std::string::npos) << json;
    // Four: three reads and the failure, so a failed transaction counts like a good one.
    EXPECT_NE(json.find("\"count\":4"), std::string::npos);
}

// Station A answered at 1000 and was reoccupied at 3000. Its condition stays "ok" since 1000, with
// one reoccupation and no probe planned. B failed with no answer at 2000, so it is "silent" since
// then with its next probe at 4000. One silent station makes the health "degraded".
TEST(ConsoleState, StationsAndHealthGoToThePage) {
    State state(false);
    StationLines lines;
    lines.Transaction('A', 1000, FailureKind::None);
    lines.Transaction('B', 2000, FailureKind::NoAnswer);
    lines.Reoccupied('A', 3000);
    state.Lines(lines.Stations(), lines.Health());
    std::string json = state.Json();
    EXPECT_NE(json.find("\"health\":\"degraded\",\"stations\":{\"A\":{\"condition\":\"ok\","
                        "\"since\":1000,\"reoccupied\":1,\"nextProbe\":0,"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"B\":{\"condition\":\"silent\",\"since\":2000,\"reoccupied\":0,"
                        "\"nextProbe\":4000,"),
              std::string::npos)
        << json;
}

// A planned read serves several gates: the read counts once as a
// transaction, its gates only update their rows.
TEST(ConsoleState, APlannedReadCountsOnceForItsGates) {
    State state(false);
    state.AddGate(1, "AWR00010", "AWR00010", Kind::Word, 'A');
    state.AddGate(2, "AWR00011", "AWR00011", Kind::Word, 'A');
    // Gate 0 records the planned read itself: this call is the one that counts as a transaction.
    state.Record(0, 'A', Read(0));
    // The false keeps the per-gate records from counting again.
    state.Record(1, 'A', Read(7), false);
    state.Record(2, 'A', Read(9), false);
    state.Plan("2 gates in 1 reads", 61.25);
    std::string json = state.Json();
    EXPECT_NE(json.find("\"count\":1,"), std::string::npos) << json;
    EXPECT_NE(json.find("[\"AWR00010\",7,0]"), std::string::npos) << json;
    // Gate 2's row also reads "AWR00010" because Read names every element so; its flag is 0 as its
    // first value.
    EXPECT_NE(json.find("[\"AWR00010\",9,0]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"plan\":\"2 gates in 1 reads\",\"cycle\":61.25"), std::string::npos)
        << json;
}

TEST(ConsoleState, JsonIsPlainAscii) {
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString(std::string("\x01\n\xE9", 3)), "\"\\u0001\\u000a\\u00e9\"");
    State state(false);
    state.AddGate(1, "<script>\"x", "A", Kind::Word, '\xff');
    for (char c : state.Json()) {
        // char may be signed: a byte of 0x80 or more is then negative and fails the first bound,
        // so the check catches it as well.
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
    }
}

// Exactly kQueueLimit commands fit; one more is refused until Take frees a slot.
TEST(ConsoleState, QueueIsBounded) {
    State state(true);
    for (size_t i = 0; i < State::kQueueLimit; ++i) {
        EXPECT_TRUE(state.Submit(Command{}));
    }
    EXPECT_FALSE(state.Submit(Command{}));
    Command command;
    EXPECT_TRUE(state.Take(command));
    EXPECT_TRUE(state.Submit(Command{}));
}

} // namespace
} // namespace console
} // namespace htpoll
