// The simulator's memory model: the bit views of the word areas, the data
// sections on the line, the limits and the image files.
#include "hex.h"
#include "image.h"
#include "memory.h"

#include <gtest/gtest.h>

namespace htsim {
namespace {

// One bit view, paired with the word area it overlays.
struct BitView {
    uint8_t bits;
    uint8_t words;
};

class BitViewTest : public ::testing::TestWithParam<BitView> {};

// A bit address is the word address times 16 plus the bit number, so 0x105 is bit 5 of word 0x10.
// Writing one element of 80 sets that bit, which gives the word 0x0020.
TEST_P(BitViewTest, BitsOfTheViewAreTheBitsOfTheWords) {
    const BitView view = GetParam();
    Memory memory;
    // Bit 5 of word 0x10 written through the bit view is bit 5 of the word.
    ASSERT_EQ(memory.Write(view.bits, 0x105, 1, "80"), Access::Ok);
    uint16_t word = 0;
    ASSERT_TRUE(memory.GetWord(view.words, 0x10, word));
    EXPECT_EQ(word, 0x0020);
    // And a word written as a word shows through the view, bit 0 being the
    // least significant bit.
    ASSERT_EQ(memory.Write(view.words, 0x11, 1, "8001"), Access::Ok);
    std::string text;
    ASSERT_EQ(memory.Read(view.bits, 0x110, 16, text), Access::Ok);
    EXPECT_EQ(text, "8001"); // elements 0 and 15, first element in the top bit
    bool bit = false;
    // 0x11F is bit 15 of word 0x11, and 0x11E is bit 14.
    ASSERT_TRUE(memory.GetBit(view.bits, 0x11F, bit));
    EXPECT_TRUE(bit);
    ASSERT_TRUE(memory.GetBit(view.bits, 0x11E, bit));
    EXPECT_FALSE(bit);
}

// Runs the test once for each of the views X, Y, L and M over its own word area.
INSTANTIATE_TEST_SUITE_P(XYLM, BitViewTest,
                         ::testing::Values(BitView{kBitsOfX, kWordsX}, BitView{kBitsOfY, kWordsY},
                                           BitView{kBitsOfL, kWordsL}, BitView{kBitsOfM, kWordsM}));

// R, T, DF and DN bits are kept apart from the word areas. Setting element 0x20 in each leaves
// every word at zero, including word 2, where element 0x20 would fall if these areas overlaid
// words at 16 bits to a word.
TEST(MemoryTest, OwnBitAreasAreSeparateFromEveryWordArea) {
    Memory memory;
    for (uint8_t code : {kBitsR, kBitsT, kBitsDF, kBitsDN}) {
        ASSERT_EQ(memory.Write(code, 0x20, 1, "80"), Access::Ok) << int(code);
    }
    // The loop covers every code from kWordsX through kWordsTC inclusive.
    for (uint8_t words = kWordsX; words <= kWordsTC; ++words) {
        for (uint32_t address : {0x0u, 0x1u, 0x2u, 0x20u}) {
            // Starting at 1 makes the check fail if GetWord reports success but leaves value
            // unwritten.
            uint16_t value = 1;
            ASSERT_TRUE(memory.GetWord(words, address, value));
            EXPECT_EQ(value, 0) << int(words) << " " << address;
        }
    }
    bool bit = false;
    ASSERT_TRUE(memory.GetBit(kBitsDN, 0x20, bit));
    EXPECT_TRUE(bit);
    // The neighbouring element stays clear, so the write touched only one bit.
    ASSERT_TRUE(memory.GetBit(kBitsDN, 0x21, bit));
    EXPECT_FALSE(bit);
}

// Element 110 is set first, to show that a 10-element write from 100 ends at 109.
TEST(MemoryTest, BitBlockIsPackedFirstElementInTheTopBitAndKeepsBitsBeyondCount) {
    Memory memory;
    ASSERT_TRUE(memory.SetBit(kBitsR, 110, true)); // just past the 10 elements
    // 10 elements from 100: 1010 0101 11 -> A5 C0 on the line; the six
    // padding bits of the second byte are not stored even when set.
    ASSERT_EQ(memory.Write(kBitsR, 100, 10, "A5FF"), Access::Ok);
    const bool expected[] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1};
    for (uint32_t i = 0; i < 10; ++i) {
        bool bit = false;
        ASSERT_TRUE(memory.GetBit(kBitsR, 100 + i, bit));
        EXPECT_EQ(bit, expected[i]) << i;
    }
    bool untouched = false;
    ASSERT_TRUE(memory.GetBit(kBitsR, 110, untouched));
    EXPECT_TRUE(untouched);
    std::string text;
    // Reading back pads the second byte with zero bits, so its two stored ones read as C0 rather
    // than the FF written. A count of zero returns Ok with empty text.
    ASSERT_EQ(memory.Read(kBitsR, 100, 10, text), Access::Ok);
    EXPECT_EQ(text, "A5C0");
    ASSERT_EQ(memory.Read(kBitsR, 100, 0, text), Access::Ok);
    EXPECT_EQ(text, "");
}

TEST(MemoryTest, WordsTravelAsFourUpperCaseDigitsEach) {
    Memory memory;
    // Lower-case hex is accepted on write and read back in upper case, four digits per word.
    ASSERT_EQ(memory.Write(kWordsTC, 0x30, 3, "00ffABCD1234"), Access::Ok);
    std::string text;
    ASSERT_EQ(memory.Read(kWordsTC, 0x30, 3, text), Access::Ok);
    EXPECT_EQ(text, "00FFABCD1234");
}

TEST(MemoryTest, AccessesOutsideTheModelAreRefusedAndStoreNothing) {
    struct Case {
        uint8_t code;
        uint32_t address;
        uint32_t count;
        const char *data;
        Access expected;
    };
    // Each case crosses one limit: a block whose last element lies one past the area, a start just
    // past the end, or a bit-view block running past the last bit of the last word. The rest use
    // an unknown memory code, data of the wrong length, or data with a non-hex digit.
    const Case cases[] = {
        {kWordsR, kWordsPerArea - 1, 2, "11112222", Access::OutOfRange},
        {kWordsR, kWordsPerArea, 1, "1111", Access::OutOfRange},
        {kBitsOfX, kWordsPerArea * 16 - 1, 2, "C0", Access::OutOfRange},
        {kBitsDF, kBitsPerArea, 1, "80", Access::OutOfRange},
        {0x06, 0, 1, "80", Access::UnknownMemory},
        {0x07, 0, 1, "1111", Access::UnknownMemory},
        {0x10, 0, 1, "1111", Access::UnknownMemory},
        {kWordsR, 0, 2, "111122", Access::BadData},
        {kWordsR, 0, 2, "1111222G", Access::BadData},
    };
    for (const Case &c : cases) {
        // Each case gets a new Memory, so an empty ImageLines shows the refused write stored
        // nothing.
        Memory memory;
        EXPECT_EQ(memory.Write(c.code, c.address, c.count, c.data), c.expected)
            << Hex(c.code, 2) << " " << Hex(c.address, 6) << " count " << c.count;
        EXPECT_EQ(memory.ImageLines(), "");
        // Read takes no data, so only the range and memory faults can be repeated on the read
        // side.
        if (c.expected != Access::BadData) {
            std::string text;
            EXPECT_EQ(memory.Read(c.code, c.address, c.count, text), c.expected);
        }
    }
    // The last element of an area is still inside.
    Memory memory;
    // The counterpart of the first cases: one element at the last address of an area is accepted.
    EXPECT_EQ(memory.Write(kWordsR, kWordsPerArea - 1, 1, "BEEF"), Access::Ok);
    EXPECT_EQ(memory.Write(kBitsDN, kBitsPerArea - 1, 1, "80"), Access::Ok);
}

// Two stations, the second with office 05, in the same order as the memory vectors below.
const std::vector<StationAddress> kStations = {{0x01, 0x02, -1}, {0x01, 0x03, 0x05}};

// Lines before any station line load into the first station's memory, and a station line switches
// to the one it names. Comment and blank lines are skipped, and CRLF endings are accepted. BX
// 00105 1 under station 01:03:05 sets bit 5 of X word 0x10, so memories[1] holds 0x20 there.
TEST(ImageTest, RoundTripPerStationAndBitViewsLoadIntoWords) {
    std::vector<Memory> memories(2);
    std::string error;
    ASSERT_TRUE(LoadImageText("# comment\n\nWR 0010 1234\r\nTC 00FF abcd\nBR 00010 1\n"
                              "station 01:03:05\nBX 00105 1\nDN FFFFF 1\nstation 01:02\n"
                              "WM 0001 0002\n",
                              kStations, memories, error))
        << error;
    uint16_t word = 0;
    ASSERT_TRUE(memories[1].GetWord(kWordsX, 0x10, word));
    EXPECT_EQ(word, 0x20);
    ASSERT_TRUE(memories[0].GetWord(kWordsX, 0x10, word));
    EXPECT_EQ(word, 0);
    ASSERT_TRUE(memories[0].GetWord(kWordsM, 0x01, word));
    EXPECT_EQ(word, 2);
    // The written image groups lines by station in kStations order, and within a station follows
    // the area order shown, not the input order. A bit-view value comes back as the word it set,
    // WX 0010 0020, and hex letters come back in upper case.
    const std::string text = ImageText(kStations, memories);
    EXPECT_EQ(text, "# htsim memory image: area, hex address, hex value\n"
                    "station 01:02\nWR 0010 1234\nWM 0001 0002\nTC 00FF ABCD\nBR 00010 1\n"
                    "station 01:03:05\nWX 0010 0020\nDN FFFFF 1\n");
    // Loading the written text into fresh memories and writing it again yields the same text.
    std::vector<Memory> copy(2);
    ASSERT_TRUE(LoadImageText(text, kStations, copy, error)) << error;
    EXPECT_EQ(ImageText(kStations, copy), text);
}

// Each bad line is named with its number and what would be right.
TEST(ImageTest, MalformedLinesAreNamedWithTheFix) {
    struct Case {
        std::string line;
        std::string message; // after "line 2: "
    };
    const Case cases[] = {
        {"WQ 0010 1234", "\"WQ 0010 1234\": unknown memory (expected WX WY WR WL WM TC"},
        {"WR 0010", "\"WR 0010\": expected a memory, a hex address and a hex value, e.g."},
        {"WR 0010 1234 extra", "expected a memory, a hex address and a hex value"},
        {"WR 0010 12345", "\"WR 0010 12345\": bad value for WR (expected hex 0 to FFFF)"},
        {"BR 00010 2", "bad value for BR (expected 0 or 1)"},
        {"WR 10000 1", "\"WR 10000 1\": address 10000 is outside the memory WR (0 to FFFF)"},
        {"BR 100000 1", "address 100000 is outside the memory BR (0 to FFFFF)"},
        {"WR 00G0 1234", "the address is not a hex number"},
        {"station 01:04", "\"station 01:04\" names no station given with --station (add "
                          "--station 01:04)"},
        {"station 01:03", "names no station given with --station"},
        {"station", "expected \"station LL:UU\" or \"station LL:UU:OO\""},
        {"station 1:2", "expected \"station LL:UU\""},
        // Bytes a terminal would act on are shown, not sent.
        {"WR\x1b[2J 0010 1234", "\"WR<1B>[2J 0010 1234\": unknown memory"},
    };
    for (const Case &c : cases) {
        std::vector<Memory> memories(2);
        std::string error;
        EXPECT_FALSE(LoadImageText("WR 0001 0001\n" + c.line + "\n", kStations, memories, error))
            << c.line;
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Lower, upper and mixed-case memory names load alike. The test reads WR back through code 0x0A
// and BR through code 0x02.
TEST(ImageTest, MemoryNamesInEitherCaseAndHugeLinesShownShort) {
    std::vector<Memory> memories(2);
    std::string error;
    ASSERT_TRUE(
        LoadImageText("wr 0010 1234\nbr 00001 1\nTc 0002 00ff\n", kStations, memories, error))
        << error;
    uint16_t word = 0;
    bool bit = false;
    EXPECT_TRUE(memories[0].GetWord(0x0A, 0x10, word));
    EXPECT_EQ(word, 0x1234);
    EXPECT_TRUE(memories[0].GetBit(0x02, 0x1, bit));
    EXPECT_TRUE(bit);
    // A bad line of a megabyte is named by its first 80 bytes.
    const std::string huge = "WR 0010 " + std::string(1 << 20, '7');
    EXPECT_FALSE(LoadImageText(huge + "\n", kStations, memories, error));
    EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
    EXPECT_NE(error.find("...\""), std::string::npos) << error.substr(0, 300);
}

} // namespace
} // namespace htsim
