// The DOS text layer and the line and token reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "input/line_reader.h"
#include "platform/dos_file.h"
#include "support/files.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;
using namespace std::string_literals;

namespace {

std::string buffer_text(TextStage& s) { return s.reader().text(); }

// Every line read_line returns, up to the end of the input.
std::vector<std::string> all_lines(TextStage& s) {
    std::vector<std::string> lines;
    while (s.reader().read_line() != 0) lines.push_back(buffer_text(s));
    return lines;
}

std::vector<std::string> all_tokens(TextStage& s) {
    std::vector<std::string> tokens;
    while (s.reader().read_token() == 1) tokens.push_back(buffer_text(s));
    return tokens;
}

// The tokens of a text as the separator rules cut it.
std::vector<std::string> split_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char ch : text) {
        bool separator = ch == ' ' || (ch >= 9 && ch <= 13) || ch == ',';
        if (!separator) {
            token += ch;
            if (token.size() < 511) continue;
        }
        if (!token.empty()) tokens.push_back(token);
        token.clear();
    }
    if (!token.empty()) tokens.push_back(token);
    return tokens;
}

// The text as the DOS layer must hand it out: CR LF as LF, the end at the
// first byte 26.
std::string as_read(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1a') break;
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Hexadecimal tokens of 1 to 8 digits between every kind and mix of
// separator, and a Ctrl-Z with tokens behind it that are never read.
std::string mixed_separators() {
    const char* const separators[] = {"\r\n", " ", "\t", ",", " , ", "\n", "\r", "\v", "\f", ",,\r\n"};
    std::mt19937 random(12345);
    std::string text;
    while (text.size() < 5000) {
        char token[16];
        std::snprintf(token, sizeof token, "%x", static_cast<unsigned>(random() >> (4 * (random() % 8))));
        text += token;
        text += separators[random() % std::size(separators)];
    }
    return text +
           "\x1a"
           "11 22\r\n";
}

// The reader on bytes in memory rather than on a file; it keeps them.
struct BytesReader {
    std::string bytes;
    TextReader input;
    LineReader reader{input};
    explicit BytesReader(std::string text, std::size_t capacity = TextReader::default_capacity)
        : bytes(std::move(text)), input(capacity) {
        input.attach_bytes(bytes);
    }
};

}  // namespace

TEST(TextLayer, LineEndsAndCtrlZ) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one\r\ntwo\r\n", {"one\n", "two\n"}},
        {"one\ntwo\n", {"one\n", "two\n"}},
        {"no end", {"no end"}},
        // A lone CR is an ordinary character; CR CR LF keeps the first CR.
        {"a\rb\n", {"a\rb\n"}},
        {"a\r\r\nb", {"a\r\n", "b"}},
        {"end\r", {"end\r"}},
        // Byte 26 ends the input, also between CR and LF.
        {"a\nb\x1a"
         "c\n",
         {"a\n", "b"}},
        {"a\r\x1a\n", {"a\r"}},
        {"\x1a"
         "after",
         {}},
        // An empty line has length 1. A NUL cuts its line short: it and the
        // rest of the line are dropped, the line end kept.
        {"\n\nx\n", {"\n", "\n", "x\n"}},
        {std::string("a\n\0b\nc\n", 7), {"a\n", "\n", "c\n"}},
        {std::string("ab\0cd\r\nnext\n", 12), {"ab\n", "next\n"}},
        {std::string("1000, 1\0, 90\n", 13), {"1000, 1\n"}},
        {std::string("end\0\x1a"
                     "after",
                     9),
         {"end"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        TextStage s(c.bytes);
        EXPECT_EQ(all_lines(s), c.lines);
    }
}

TEST(TextLayer, WritesEveryLineFeedAsCrLfAndBinaryAsIs) {
    TempDir dir;
    {
        OutputFile text;
        ASSERT_TRUE(text.create(dir.file("t.txt"), FileMode::text));
        text.write("a\nb\r\n\n");
        text.printf("%d\n", 7);
        text.close();
        OutputFile binary;
        ASSERT_TRUE(binary.create(dir.file("b.bin"), FileMode::binary));
        binary.write(std::string("a\nb\r\n\x1a", 7));
        binary.close();
    }
    EXPECT_EQ(read_file(dir.file("t.txt")), "a\r\nb\r\r\n\r\n7\r\n");
    EXPECT_EQ(read_file(dir.file("b.bin")), std::string("a\nb\r\n\x1a", 7));
}

TEST(ReadLine, LinesUpTo510BytesWithTheLineFeedAreAccepted) {
    struct Case {
        std::size_t chars;
        bool line_feed;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {509, true, true},   {510, false, true}, {510, true, false},
        {511, false, false}, {511, true, false}, {2000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chars) + (c.line_feed ? " with LF" : " without LF"));
        const std::string line = std::string(c.chars, 'x') + (c.line_feed ? "\n" : "");
        TextStage s(line + (c.line_feed ? "next\n" : ""));
        int length = 0;
        std::optional<FatalError> error = fatal_error_of([&] { length = s.reader().read_line(); });
        if (c.accepted) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(length, static_cast<int>(line.size()));
            EXPECT_EQ(buffer_text(s), line);
            if (c.line_feed) {
                EXPECT_EQ(all_lines(s), std::vector<std::string>{"next\n"});
            }
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code, ErrorCode::line_too_long);
            // Echoed on standard error as far as it was read: 511 bytes.
            EXPECT_EQ(error->detail, "\n" + line.substr(0, 511));
            EXPECT_EQ(error->detail_stream, DetailStream::standard_error);
        }
    }
}

TEST(ReadLine, EndOfInputLeavesTheBufferAsItWas) {
    TextStage s("last line");
    EXPECT_EQ(s.reader().read_line(), 9);
    EXPECT_EQ(s.reader().read_line(), 0);
    EXPECT_EQ(buffer_text(s), "last line");
    EXPECT_EQ(s.reader().read_token(), -1);
    EXPECT_EQ(buffer_text(s), "last line");
}

TEST(ReadToken, SeparatorsCommasAndLineEnds) {
    struct Case {
        std::string bytes;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"12,34 ,,56\n78\t9", {"12", "34", "56", "78", "9"}},
        {" \t\v\f\r\n,,", {}},
        {"a\r\nb\rc", {"a", "b", "c"}},
        // Bytes outside the separators, 128 to 255 too, belong to tokens.
        {"x\x80\xff;y-z \x01", {"x\x80\xff;y-z", "\x01"}},
        {"12 34\x1a"
         "56",
         {"12", "34"}},
        {std::string(600, 'a'), {std::string(511, 'a'), std::string(89, 'a')}},
        {std::string(511, 'b') + ",c", {std::string(511, 'b'), "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
        TextStage s(c.bytes);
        EXPECT_EQ(all_tokens(s), c.tokens);
        // None left: -1, and the buffer keeps the last token.
        EXPECT_EQ(s.reader().read_token(), -1);
        if (!c.tokens.empty()) {
            EXPECT_EQ(buffer_text(s), c.tokens.back());
        }
    }
}

TEST(ReadToken, FollowsAPartlyReadLine) {
    TextStage s("title, 1\n 5, 6\n");
    ASSERT_EQ(s.reader().read_token(), 1);
    EXPECT_EQ(buffer_text(s), "title");
    // The comma that ended the token is read again by the next line read.
    ASSERT_EQ(s.reader().read_line(), 4);
    EXPECT_EQ(buffer_text(s), ", 1\n");
    EXPECT_EQ(all_tokens(s), (std::vector<std::string>{"5", "6"}));
}

TEST(ReadLongToken, DecimalPrefixOfTheNextToken) {
    TextStage s("2048abc -7 +12 99999999999 -99999999999 xyz");
    struct Expect {
        bool read;
        std::int32_t value;
    };
    const std::vector<Expect> expected = {
        {true, 2048}, {true, -7}, {true, 12}, {true, INT32_MAX}, {true, INT32_MIN}, {false, 0},
    };
    for (const Expect& e : expected) {
        std::int32_t v = 0;
        bool had_token = false;
        EXPECT_EQ(s.reader().read_int32_token(&v, &had_token), e.read);
        EXPECT_TRUE(had_token);
        if (e.read) {
            EXPECT_EQ(v, e.value);
        }
    }
    std::int32_t v = 5;
    bool had_token = true;
    EXPECT_FALSE(s.reader().read_int32_token(&v, &had_token));
    EXPECT_FALSE(had_token);
    EXPECT_EQ(v, 5);
}

TEST(Rewind, StartsAgainAfterTheEndAndAfterAPushedBackCharacter) {
    TextStage s(
        "ab,cd\nef\n\x1a"
        "gh");
    ASSERT_EQ(s.reader().read_token(), 1);
    s.reader().rewind_input();
    EXPECT_EQ(all_lines(s), (std::vector<std::string>{"ab,cd\n", "ef\n"}));
    s.reader().rewind_input();
    EXPECT_EQ(all_lines(s), (std::vector<std::string>{"ab,cd\n", "ef\n"}));
}

// The reader takes the file in blocks of its capacity; a CR LF pair, a lone
// CR, a Ctrl-Z or a token that meets the end of a block must read as if the
// file were whole. Small capacities put a boundary at every offset.
TEST(TextLayer, EveryBufferCapacityReadsTheSameLinesAndTokens) {
    const std::vector<std::string> inputs = {
        "one\r\ntwo\r\n",
        "a\rb\nc\r",
        "a\r\r\nb\r\r\n",
        "a\r\x1a\nafter",
        "12,34 ,,56\r\n78\t9\r\n",
        std::string(600, 't') + "\r\n" + std::string(300, 'u') + " v\r\n",
        "",
        mixed_separators(),
    };
    for (const std::string& bytes : inputs) {
        SCOPED_TRACE(::testing::PrintToString(bytes.substr(0, 20)));
        const std::string text = as_read(bytes);
        for (std::size_t capacity :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 16}) {
            SCOPED_TRACE(capacity);
            if (text.find(std::string(511, 't')) == std::string::npos) {
                TextStage lines(bytes, capacity);
                EXPECT_EQ(all_lines(lines), split_lines(text));
            }
            TextStage tokens(bytes, capacity);
            EXPECT_EQ(all_tokens(tokens), split_tokens(text));
            // Bytes in memory read as the file does, through the same buffer.
            BytesReader from_memory(bytes, capacity);
            std::vector<std::string> memory_tokens;
            while (from_memory.reader.read_token() == 1) memory_tokens.push_back(from_memory.reader.text());
            EXPECT_EQ(memory_tokens, split_tokens(text));
        }
    }
}

// The line each token begins on, and the line reached at the end: line
// feeds count, CR LF as one, a lone CR not at all; a NUL drops the rest of
// its line but not its line feed.
TEST(ReadToken, CountsTheLinesItReads) {
    struct Case {
        std::string bytes;
        std::vector<std::pair<std::string, std::int64_t>> tokens;
        std::int64_t last_line;
    };
    const std::vector<Case> cases = {
        {"a b\r\nc\r\n\r\nd", {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 4}}, 4},
        {"a\rb\n\nc\n", {{"a", 1}, {"b", 1}, {"c", 3}}, 4},
        {"a\0b\nc\0\n\0\nd"s, {{"a", 1}, {"c", 2}, {"d", 4}}, 4},
        {"\0x\ny"s, {{"y", 2}}, 2},
        {std::string(600, 'l') + "\n" + "m", {{std::string(511, 'l'), 1}, {std::string(89, 'l'), 1}, {"m", 2}}, 2},
        {"a\nb\x1a\nc\n", {{"a", 1}, {"b", 2}}, 2},
        {"", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 20)));
        BytesReader r(c.bytes, 3);
        std::vector<std::pair<std::string, std::int64_t>> tokens;
        while (r.reader.read_token() == 1) tokens.emplace_back(r.reader.text(), r.reader.token_line());
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(r.reader.line(), c.last_line);
    }

    // A line read counts its line feed; a rewind starts the count again.
    BytesReader r("title\r\n\r\n 5\r\n");
    ASSERT_EQ(r.reader.read_line(), 6);
    EXPECT_EQ(r.reader.line(), 2);
    ASSERT_EQ(r.reader.read_token(), 1);
    EXPECT_EQ(r.reader.token_line(), 3);
    r.reader.rewind_input();
    EXPECT_EQ(r.reader.line(), 1);
    ASSERT_EQ(r.reader.read_token(), 1);
    EXPECT_EQ(std::string(r.reader.text()), "title");
    EXPECT_EQ(r.reader.token_line(), 1);
}
