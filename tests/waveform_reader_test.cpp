// Reading the waveform files and the listing back: what the writers make
// reads back as written, and every damage is refused where it is.
#include "wavefile/waveform_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "input/listing_reader.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Encodes each value as three bytes, as the samples stand in a binary file: {1, -2, 3} becomes
// nine bytes.
std::string samples_bytes(const std::vector<std::int32_t>& values) {
    std::string bytes;
    for (std::int32_t v : values) bytes += be24_bytes(v);
    return bytes;
}

// The message of the refusal of `bytes`, or "" when they read.
std::string refusal_of(const std::string& bytes) {
    // Only WaveformFileError counts as a refusal. Any other exception leaves this function and
    // fails the calling test.
    try {
        parse_waveform_file(bytes);
    } catch (const WaveformFileError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(WaveformReader, BinaryAndTextFilesOfOneListReadTheSame) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "Two tones\r\n1000, 0.5, 90\r\n3000, 0.25, 10\r\n");
    // Both files come from the same list and the same /S 1000, differing only in the form written,
    // so their samples can be compared one by one. Without these files nothing below makes sense,
    // hence the fatal checks.
    ASSERT_EQ(run_binary({"/S", "1000", "tone", "b.wav"}, dir.path()).status, 0);
    ASSERT_EQ(run_binary({"/C", "2", "/S", "1000", "tone", "t.waa"}, dir.path()).status, 0);
    const WaveformData b = parse_waveform_file(read_file(dir.file("b.wav")));
    const WaveformData t = parse_waveform_file(read_file(dir.file("t.waa")));
    EXPECT_EQ(b.format, WaveformFormat::binary);
    EXPECT_EQ(t.format, WaveformFormat::text);
    // The binary file keeps the title's line end as a single "\n". In the text file the line end
    // only closes the title line and is not part of it.
    EXPECT_EQ(b.title, "Two tones\n");
    EXPECT_EQ(t.title, "Two tones");
    EXPECT_EQ(b.rate_code, 24);
    // The binary header holds only a rate code, so no rate in hertz is reported. The text file
    // states 48000, from which code 24 follows.
    EXPECT_FALSE(b.rate_hz.has_value());
    EXPECT_EQ(t.rate_hz, 48000);
    EXPECT_EQ(t.rate_code, 24);
    EXPECT_EQ(b.sample_count, 1000);
    // The title's 10 bytes would need only 34 bytes of header, so the minimum of 256 applies.
    EXPECT_EQ(b.header_bytes, 256u);
    ASSERT_EQ(b.samples.size(), 1000u);
    // The binary file's samples are the bytes behind its header.
    EXPECT_EQ(samples_bytes(b.samples), read_file(dir.file("b.wav")).substr(256));
    EXPECT_TRUE(b.notes.empty());
    EXPECT_TRUE(t.notes.empty());
    EXPECT_EQ(t.samples, b.samples);
}

TEST(WaveformReader, DamagedBinaryFilesAreRefusedWhereTheyAre) {
    // The file has 256 header bytes and 9 sample bytes, 265 in all, a length that the expected
    // messages quote.
    const std::string good = expected_binary_header(24, "T\n", 3, 0) + samples_bytes({1, -2, 3});
    // The undamaged file must read, so that each refusal below is due to its damage alone.
    ASSERT_EQ(refusal_of(good), "");
    // Overwrites in place without changing the length, so the fields behind the damage keep their
    // offsets.
    auto with = [&](std::size_t at, const std::string& bytes) {
        std::string damaged = good;
        damaged.replace(at, bytes.size(), bytes);
        return damaged;
    };
    // Strings holding a NUL are built with an explicit length, since a plain literal would end at
    // it. Header numbers are stored low byte first: FF 01 at byte 15 is 511, and 511 + 24 = 535
    // bytes of header.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {std::string("\x05\0TOMBX", 7) + good.substr(7), "byte 0: expected the counted magic \"TOMBL\""},
        {with(7, std::string("\xc9\0", 2)), "byte 7: expected the fixed value 200, found 201"},
        {with(11, std::string("\x06\0", 2)), "byte 11: expected the fixed value 5, found 6"},
        {with(13, std::string("\x19\0", 2)), "byte 13: expected a rate code (14, 15, 23, 24, 27, 28 or 34), found 25"},
        {with(15, std::string("\xff\x01", 2)),
         "byte 15: a title of 511 bytes needs a header of 535 bytes, but the file has 265"},
        {good.substr(0, good.size() - 1),
         "byte 249: the header says 3 samples (9 bytes), but 8 bytes follow the header (not whole samples)"},
        {good + samples_bytes({4}), "byte 249: the header says 3 samples (9 bytes), but 12 bytes follow the header"},
        {with(249, std::string("\xff\xff\xff\xff", 4)), "byte 249: the sample count -1 is negative"},
        // Too few bytes, but one of them is not the magic's: not this kind of file.
        {std::string("\x05\0TOX", 5), "byte 0: expected the counted magic \"TOMBL\""},
    };
    for (const auto& c : cases) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A file that was accepted gives "" and fails it.
        EXPECT_EQ(refusal_of(c.bytes).rfind(c.message, 0), 0u) << refusal_of(c.bytes);
    }
}

// A binary file cut at every length: the field the file ends in, from the
// format's layout. Below 2 bytes it no longer starts like a binary file.
TEST(WaveformReader, EveryTruncationOfABinaryFileSaysWhereItEnds) {
    const std::string short_title = expected_binary_header(24, "T\n", 3, 0) + samples_bytes({1, -2, 3});
    // A title of 300 bytes pushes the header past its minimum to 324 bytes. The sample count
    // always starts 7 bytes before the header's end, at 317 here and at 249 with the short title.
    const std::string long_title = expected_binary_header(24, std::string(300, 't'), 1, 0) + samples_bytes({7});
    // `at` is where the unfinished field starts and `length` is where the file was cut.
    auto too_short = [](std::size_t at, const std::string& field, std::size_t length) {
        return "byte " + std::to_string(at) + ": the file is too short: it ends after " + std::to_string(length) +
               " bytes, inside the " + field + " (a binary waveform file's header has at least 256 bytes)";
    };
    // A two-byte field covers two cut lengths: the one that ends right before it and the one that
    // ends between its bytes. For the field at byte 7 these are 7 and 8. From length 17 on the
    // title length is known, so the message names the header size needed instead of a field.
    const struct {
        const std::string* file;
        std::size_t first, last;  // cut lengths, inclusive
        std::function<std::string(std::size_t)> message;
    } rows[] = {
        {&short_title, 0, 1, [](std::size_t) { return "line 1: the data ends before the sample rate"; }},
        {&short_title, 2, 6, [&](std::size_t l) { return too_short(0, "counted magic \"TOMBL\"", l); }},
        {&short_title, 7, 8, [&](std::size_t l) { return too_short(7, "fixed value 200", l); }},
        {&short_title, 9, 10, [&](std::size_t l) { return too_short(9, "fixed value 2", l); }},
        {&short_title, 11, 12, [&](std::size_t l) { return too_short(11, "fixed value 5", l); }},
        {&short_title, 13, 14, [&](std::size_t l) { return too_short(13, "rate code", l); }},
        {&short_title, 15, 16, [&](std::size_t l) { return too_short(15, "title length", l); }},
        {&short_title, 17, 255,
         [](std::size_t l) {
             // Bytes of the title, the fill and the last fields all count as header here: 2 + 24
             // is below the minimum, so 256 are needed.
             return "byte 15: a title of 2 bytes needs a header of 256 bytes, but the file has " + std::to_string(l);
         }},
        {&short_title, 256, 264,
         [](std::size_t l) {
             // The header is complete from 256 on, so what is missing is sample data. Lengths 256,
             // 259 and 262 hold whole samples and get no remark about it.
             const std::size_t present = l - 256;
             return "byte 249: the header says 3 samples (9 bytes), but " + std::to_string(present) +
                    " bytes follow the header" + (present % 3 != 0 ? " (not whole samples)" : "");
         }},
        {&long_title, 17, 323,
         [](std::size_t l) {
             return "byte 15: a title of 300 bytes needs a header of 324 bytes, but the file has " + std::to_string(l);
         }},
        {&long_title, 324, 326,
         [](std::size_t l) {
             // The range ends at 326, so any bytes present are one or two, never a whole sample.
             return "byte 317: the header says 1 samples (3 bytes), but " + std::to_string(l - 324) +
                    " bytes follow the header" + (l > 324 ? " (not whole samples)" : "");
         }},
    };
    for (const auto& row : rows) {
        // Makes sure each length is a real cut, because `substr` would quietly return the whole
        // file for a longer one.
        ASSERT_LT(row.last, row.file->size());
        for (std::size_t length = row.first; length <= row.last; ++length) {
            // Compares the whole message, not just its beginning, since the length occurs in the
            // middle of it.
            EXPECT_EQ(refusal_of(row.file->substr(0, length)), row.message(length)) << length << " bytes";
        }
    }
    EXPECT_EQ(refusal_of(short_title), "");
    EXPECT_EQ(refusal_of(long_title), "");
}

TEST(WaveformReader, WhatTheGeneratorNeverWritesIsNotedNotRefused) {
    std::string fill = expected_binary_header(24, "T\n", 2, 5) + samples_bytes({1, 2});
    // The title starts at byte 17 and ends before 19, and the sample count starts at 249, so byte
    // 100 lies in the fill between them.
    fill[100] = 'x';
    const WaveformData w = parse_waveform_file(fill);
    EXPECT_EQ(w.trigger, 5);
    // Fatal because the notes are indexed next. Their order follows the file: the fill comes
    // before the trigger.
    ASSERT_EQ(w.notes.size(), 2u);
    EXPECT_EQ(w.notes[0], "the fill behind the title is not zero at byte 100");
    EXPECT_EQ(w.notes[1], "the trigger 5 is not a sample position (2 samples)");

    const WaveformData t = parse_waveform_file("T\r\n48000\r\n2\r\n0\r\n1ffffff\r\nff800001\r\nextra\r\n");
    // 1ffffff keeps ffffff, which is -1 in 24 bits. ff800001 is already -8388607 as a 32-bit
    // number and fits, so only the first of the two is noted.
    EXPECT_EQ(t.samples, (std::vector<std::int32_t>{-1, -8388607}));
    ASSERT_EQ(t.notes.size(), 2u);
    EXPECT_EQ(t.notes[0], "1 sample lies outside 24 bits (line 5: \"1ffffff\"); its low 24 bits are kept");
    EXPECT_EQ(t.notes[1], "tokens follow the last sample (from line 7)");

    // A header number beyond 32 bits saturates, and a token longer than the
    // reader's 511 bytes is read as several, as conversion type 3 does.
    const WaveformData rate = parse_waveform_file("T\r\n99999999999999\r\n1\r\n0\r\n5\r\n");
    // The largest signed 32-bit number, 2^31 - 1.
    EXPECT_EQ(rate.rate_hz, 2147483647);
    ASSERT_EQ(rate.notes.size(), 1u);
    EXPECT_EQ(rate.notes[0],
              "line 2: the sample rate \"99999999999999\" does not fit in 32 bits; it is taken as "
              "2147483647");
    const WaveformData negative = parse_waveform_file("T\r\n-2147483649\r\n1\r\n0\r\n5\r\n");
    EXPECT_EQ(negative.notes.size(), 1u);
    // The smallest 32-bit number still fits and gets no note, while the one below it, in the line
    // before, does. A negative rate by itself is not remarked on.
    EXPECT_TRUE(parse_waveform_file("T\r\n-2147483648\r\n1\r\n0\r\n5\r\n").notes.empty());
    const WaveformData split = parse_waveform_file("T\r\n48000\r\n5\r\n0\r\n" + std::string(2000, '1') + "\r\n2\r\n");
    // 2000 digits split into 511, 511, 511 and 467, four samples, and the "2" is the fifth. The
    // sample count in the text has to allow for the split.
    EXPECT_EQ(split.samples.size(), 5u);
    EXPECT_EQ(split.samples.back(), 2);
    // The note counts a token each time more than 511 bytes are still to be read: at 2000, 1489
    // and 978, but not at 467. That makes three.
    ASSERT_EQ(split.notes.size(), 1u);
    EXPECT_EQ(split.notes[0],
              "3 tokens of more than 511 bytes (the first at line 5) are read as several samples, as "
              "conversion type 3 reads them");
    // 600 digits give pieces of 511 and 89, so exactly one token is too long and the note takes
    // its singular form.
    const WaveformData one_split =
        parse_waveform_file("T\r\n48000\r\n3\r\n0\r\n" + std::string(600, '1') + "\r\n2\r\n");
    ASSERT_EQ(one_split.notes.size(), 1u);
    EXPECT_EQ(one_split.notes[0],
              "1 token of more than 511 bytes (line 5) is read as several samples, as conversion type 3 reads it");
    const WaveformData two_wide = parse_waveform_file("T\r\n48000\r\n3\r\n0\r\n0\r\n1000000\r\n7fffffff\r\n");
    ASSERT_EQ(two_wide.notes.size(), 1u);
    EXPECT_EQ(two_wide.notes[0],
              "2 samples lie outside 24 bits (the first at line 6: \"1000000\"); their low 24 bits are kept");
}

// Anything conversion type 3 would refuse, with its line.
TEST(WaveformReader, DamagedTextFilesAreRefusedWithTheirLine) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "line 1: the data ends before the sample rate"},
        {"Title\r\n", "line 2: the data ends before the sample rate"},
        {"T\r\nfast\r\n3\r\n0\r\n", "line 2: expected the sample rate as a decimal number, found \"fast\""},
        {"T\r\n48000\r\n\r\nx3\r\n0\r\n", "line 4: expected the sample count as a decimal number, found \"x3\""},
        {"T\r\n48000\r\n-2\r\n-3\r\n", "line 3: the sample count -2 is negative"},
        {"T\r\n48000\r\n3\r\n3\r\n1 2 3\r\n", "line 4: the trigger 3 is not a position among the 3 samples"},
        {"T\r\n48000\r\n3\r\n-1\r\n1 2 3\r\n", "line 4: the trigger -1 is not a position among the 3 samples"},
        {"T\r\n48000\r\n3\r\n0\r\n1\r\n2\r\n", "line 7: the data ends after 2 of 3 samples"},
        {"T\r\n48000\r\n3\r\n0\r\n1\r\nzz\r\n3\r\n", "line 6: expected a hexadecimal sample, found \"zz\""},
        {"T\r\n48000\r\n3\r\n0\r\n1\r\n2\x1a"
         "3\r\n",
         "line 6: the data ends after 2 of 3 samples"},
        {std::string(510, 't') + "\r\n48000 1 0 1\r\n", "line 1: the title line is too long"},
        // A position among the samples, but not one the binary file's trigger holds.
        {"T\r\n48000\r\n9000000\r\n8388608\r\n",
         "line 4: the trigger 8388608 is beyond 8388607, the last position the binary file's 24-bit trigger holds"},
        // A lone CR separates tokens but ends no line; a NUL drops the rest
        // of its line, not its line end.
        {"T\r\n48000\r3\r0\r\nzz\r\n", "line 3: expected a hexadecimal sample, found \"zz\""},
        {std::string("T\0\r\n48000 2\0 0 1 2\r\n0 1\r\n\0\r\nzz", 30),
         "line 5: expected a hexadecimal sample, found \"zz\""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of(c.text).rfind(c.message, 0), 0u)
            << ::testing::PrintToString(c.text.substr(0, 30)) << " gives: " << refusal_of(c.text);
        write_file(dir.file("x.waa"), c.text);
        // The program's own conversion of the same bytes must fail too, which keeps the reader and
        // conversion type 3 in step. A case added to the table has to be refused by both.
        EXPECT_NE(run_binary({"/C", "3", "x"}, dir.path()).status, 0) << ::testing::PrintToString(c.text.substr(0, 30));
    }
}

TEST(ListingReader, ReadsWhatTheGeneratorWritesAndRefusesTheRest) {
    TempDir dir;
    // The second component gives no phase, so the reader is tested on what the generator writes
    // for an incomplete line.
    write_file(dir.file("tone.dat"), "Levels in dB\r\n1000, -6, 90\r\n6000, -20\r\n");
    ASSERT_EQ(run_binary({"/W", "tone"}, dir.path()).status, 0);
    const Listing l = parse_listing(read_file(dir.file("tone.daf")));
    EXPECT_EQ(l.title, "Levels in dB");
    EXPECT_TRUE(l.amplitude_in_db);
    ASSERT_EQ(l.components.size(), 2u);
    // 1000 Hz lands in bin 171 of 8192 at 48 kHz; 6000 Hz is bin 1024 exactly.
    EXPECT_NEAR(static_cast<double>(l.components[0].frequency_hz), 171 * 48000.0 / 8192, 1e-5);
    EXPECT_EQ(l.components[0].amplitude, -6);
    EXPECT_EQ(l.components[0].phase_deg, 90);
    EXPECT_EQ(l.components[1].frequency_hz, 6000);
    EXPECT_EQ(l.components[1].line, 3);

    // A title without a line end, and an empty list.
    EXPECT_EQ(parse_listing("Only a title\x1a").title, "Only a title");
    // The closing byte alone is a complete listing with no components.
    EXPECT_TRUE(parse_listing("\x1a").components.empty());

    const struct {
        std::string bytes;
        std::string message;
    } refused[] = {
        {"T\r\n1000, 1, 0\r\n", "the listing is cut short: it has no closing byte 26"},
        {"T\r\n1000, 1, 0\r\n\x1a"
         "more",
         "bytes follow the closing byte 26"},
        {"T\r\n1000, 1\r\n\x1a", "line 2: expected \"frequency, amplitude, phase\", found \"1000, 1\""},
        {"T\r\n1000, 1, 0\r\nx\r\n\x1a", "line 3: expected"},
        {"T\r\n1000, 1, 0\x1a", "line 2: the line has no line end before the byte 26"},
    };
    for (const auto& c : refused) {
        std::string message;
        try {
            parse_listing(c.bytes);
        } catch (const ListingFileError& e) {
            message = e.what();
        }
        // The message stays empty when a listing is accepted, and an empty string cannot start
        // with the expected text, so an accepted listing fails here.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}
