// The DOS text layer and the line and token reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/fatal.h"
#include "input/line_reader.h"
#include "platform/dos_file.h"
#include "test_support.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

std::string buffer_text(StageContext& s) { return s.ctx().line_buffer.data(); }

// Every line read_line returns, up to the end of the input.
std::vector<std::string> all_lines(StageContext& s) {
    std::vector<std::string> lines;
    while (read_line(s.ctx()) != 0) lines.push_back(buffer_text(s));
    return lines;
}

std::vector<std::string> all_tokens(StageContext& s) {
    std::vector<std::string> tokens;
    while (read_token(s.ctx()) == 1) tokens.push_back(buffer_text(s));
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
        {"a\nb\x1a" "c\n", {"a\n", "b"}},
        {"a\r\x1a\n", {"a\r"}},
        {"\x1a" "after", {}},
        // An empty line has length 1; a NUL at a line's start reads as the end.
        {"\n\nx\n", {"\n", "\n", "x\n"}},
        {std::string("a\n\0b\nc\n", 7), {"a\n"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        StageContext s(c.bytes);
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
        {509, true, true}, {510, false, true}, {510, true, false}, {511, false, false}, {511, true, false},
        {2000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chars) + (c.line_feed ? " with LF" : " without LF"));
        const std::string line = std::string(c.chars, 'x') + (c.line_feed ? "\n" : "");
        StageContext s(line + (c.line_feed ? "next\n" : ""));
        int length = 0;
        int code = fatal_code_of([&] { length = read_line(s.ctx()); });
        if (c.accepted) {
            EXPECT_EQ(code, no_fatal_error);
            EXPECT_EQ(length, static_cast<int>(line.size()));
            EXPECT_EQ(buffer_text(s), line);
            if (c.line_feed) {
                EXPECT_EQ(all_lines(s), std::vector<std::string>{"next\n"});
            }
        } else {
            EXPECT_EQ(code, 3);
            // Echoed as far as it was read: 511 bytes.
            EXPECT_EQ(s.err(), "\n" + line.substr(0, 511));
        }
    }
}

TEST(ReadLine, EndOfInputLeavesTheBufferAsItWas) {
    StageContext s("last line");
    EXPECT_EQ(read_line(s.ctx()), 9);
    EXPECT_EQ(read_line(s.ctx()), 0);
    EXPECT_EQ(buffer_text(s), "last line");
    EXPECT_EQ(read_token(s.ctx()), -1);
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
        {"12 34\x1a" "56", {"12", "34"}},
        {std::string(600, 'a'), {std::string(511, 'a'), std::string(89, 'a')}},
        {std::string(511, 'b') + ",c", {std::string(511, 'b'), "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
        StageContext s(c.bytes);
        EXPECT_EQ(all_tokens(s), c.tokens);
        // None left: -1, and the buffer keeps the last token.
        EXPECT_EQ(read_token(s.ctx()), -1);
        if (!c.tokens.empty()) {
            EXPECT_EQ(buffer_text(s), c.tokens.back());
        }
    }
}

TEST(ReadToken, FollowsAPartlyReadLine) {
    StageContext s("title, 1\n 5, 6\n");
    ASSERT_EQ(read_token(s.ctx()), 1);
    EXPECT_EQ(buffer_text(s), "title");
    // The comma that ended the token is read again by the next line read.
    ASSERT_EQ(read_line(s.ctx()), 4);
    EXPECT_EQ(buffer_text(s), ", 1\n");
    EXPECT_EQ(all_tokens(s), (std::vector<std::string>{"5", "6"}));
}

TEST(ReadLongToken, DecimalPrefixOfTheNextToken) {
    StageContext s("2048abc -7 +12 99999999999 -99999999999 xyz");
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
        EXPECT_EQ(read_long_token(s.ctx(), &v, &had_token), e.read);
        EXPECT_TRUE(had_token);
        if (e.read) {
            EXPECT_EQ(v, e.value);
        }
    }
    std::int32_t v = 5;
    bool had_token = true;
    EXPECT_FALSE(read_long_token(s.ctx(), &v, &had_token));
    EXPECT_FALSE(had_token);
    EXPECT_EQ(v, 5);
}

TEST(Rewind, StartsAgainAfterTheEndAndAfterAPushedBackCharacter) {
    StageContext s("ab,cd\nef\n\x1a" "gh");
    ASSERT_EQ(read_token(s.ctx()), 1);
    rewind_input(s.ctx());
    EXPECT_EQ(all_lines(s), (std::vector<std::string>{"ab,cd\n", "ef\n"}));
    rewind_input(s.ctx());
    EXPECT_EQ(all_lines(s), (std::vector<std::string>{"ab,cd\n", "ef\n"}));
}

// The reader takes the file in blocks; a CR LF pair, a lone CR or a token
// split between two blocks must read as if the file were whole.
TEST(TextLayer, ReadingAcrossTheInternalBufferBoundaryMatchesTheWholeText) {
    const std::size_t block = 1 << 16;
    // Lines of varying length with CR LF ends, filling the block but for its
    // last byte; what follows puts a CR on that byte.
    std::string prefix;
    for (int i = 0; prefix.size() < block - 600; ++i) {
        prefix += std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) + " " +
                  std::to_string(i) + ",x\r\n";
    }
    prefix += std::string(block - 1 - prefix.size() - 300, 'p');
    prefix += "\r\n";
    prefix += std::string(298, 'q');
    ASSERT_EQ(prefix.size(), block - 1);
    std::string tail;
    for (int i = 0; i < 500; ++i) tail += "tail " + std::to_string(i) + "\r\n";
    for (const std::string& rest : {"\r\n" + tail, "\ry\n" + tail, "\r\r\n" + tail, std::string("\r")}) {
        SCOPED_TRACE(::testing::PrintToString(rest.substr(0, 3)));
        const std::string bytes = prefix + rest;
        ASSERT_EQ(bytes[block - 1], '\r');
        const std::string text = as_read(bytes);
        {
            StageContext s(bytes);
            EXPECT_EQ(all_lines(s), split_lines(text));
        }
        {
            StageContext s(bytes);
            std::vector<std::string> expected;
            std::string token;
            for (char ch : text) {
                bool sep = ch == ' ' || (ch >= 9 && ch <= 13) || ch == ',';
                if (!sep) {
                    token += ch;
                } else if (!token.empty()) {
                    expected.push_back(token);
                    token.clear();
                }
            }
            if (!token.empty()) expected.push_back(token);
            EXPECT_EQ(all_tokens(s), expected);
        }
    }
}
