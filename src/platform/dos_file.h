// DOS file conventions on POSIX.
//
// The tool's text files (component list, component listing, text waveform
// file) follow DOS text mode: every line feed written is stored as CR LF;
// on reading, a CR LF pair reads as one LF and a byte 26 (Ctrl-Z) ends the
// input. Binary files are written byte for byte. The POSIX C library has no
// text mode, so both translations are done here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace multitone {

inline constexpr int end_of_text_byte = 26;  // Ctrl-Z

// Which file an open descriptor is: its device and inode.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Buffered reader of a text-mode file. get() hands out one character at a
// time from a buffer of its own on the heap. It also reads bytes already in
// memory, by the same rules, for a parser of a whole file.
//
// An input that cannot be rewound (a pipe, a FIFO, a terminal) is kept in
// memory as it is read, so that rewind() replays it and a second pass sees
// what the first did; set_replayable(false) turns that off for a reader
// that reads once. A read error ends the run with fatal error 4, after a
// line naming the input and the system's reason: it never passes for the
// end of the input.
class TextReader {
public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 16;
    // `capacity` bytes are read from the file at a time (at least 1).
    explicit TextReader(std::size_t capacity = default_capacity);
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Opens `path` for reading; false when it cannot be opened (errno then
    // tells why; a folder is refused with EISDIR).
    bool open(const std::string& path);
    // Reads from an already open stream (fuzzers, tests); not closed here.
    void attach(std::FILE* stream, const std::string& name = "");
    // Reads `bytes`, which must outlive the reading; never fails.
    void attach_bytes(std::string_view bytes);
    void close();
    bool is_open() const { return stream_ != nullptr || from_memory_; }
    // The open file's identity; false when it has none (a memory stream or
    // bytes).
    bool identity(FileIdentity* id) const;
    void set_replayable(bool replayable) { replayable_ = replayable; }

    // Next character as 0..255, or EOF at the end of the input (end of file,
    // read error or Ctrl-Z; the end is sticky until rewind()).
    int get() {
        if (pushed_back_ != EOF) {
            int c = pushed_back_;
            pushed_back_ = EOF;
            return c;
        }
        if (at_end_) return EOF;
        int c = raw_get();
        if (c == '\r') {
            int next = raw_get();
            if (next == '\n') return '\n';
            if (next != EOF) --pos_;  // keep it for the next get()
            return '\r';
        }
        if (c == end_of_text_byte || c == EOF) {
            at_end_ = true;
            return EOF;
        }
        return c;
    }

    // Copies bytes straight from the buffer into dst while accept(byte)
    // holds, at most max of them, and returns how many. It stops before a
    // CR or Ctrl-Z (which get() translates), at the end of the input, and
    // when a character was pushed back, so what it copies is exactly what
    // as many get() calls would return.
    template <class Accept>
    std::size_t take_while(char* dst, std::size_t max, Accept accept) {
        if (pushed_back_ != EOF || at_end_) return 0;
        std::size_t n = 0;
        while (n < max) {
            if (pos_ == len_ && !refill()) break;
            const unsigned char c = static_cast<unsigned char>(buffer_[pos_]);
            if (c == '\r' || c == end_of_text_byte || !accept(c)) break;
            dst[n++] = static_cast<char>(c);
            ++pos_;
        }
        return n;
    }

    // Pushes one character back; the next get() returns it.
    void unget(int c) { pushed_back_ = c; }

    // Back to the first byte, end-of-file and error state cleared.
    void rewind();

private:
    int raw_get() {
        if (pos_ == len_ && !refill()) return EOF;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }
    bool refill();
    // Closes what was attached and clears every state of the reading.
    void start_afresh();

    std::FILE* stream_ = nullptr;
    std::string name_;
    bool owned_ = false;
    bool at_end_ = false;
    int pushed_back_ = EOF;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    // A stream that cannot seek keeps what it read in `kept_` while
    // replayable_; after a rewind the reads come from there up to its end.
    bool seekable_ = true;
    bool replayable_ = true;
    bool replaying_ = false;
    std::vector<char> kept_;
    std::size_t replay_pos_ = 0;
    // attach_bytes: the bytes, and how far they have been handed to the
    // buffer.
    bool from_memory_ = false;
    std::string_view memory_;
    std::size_t memory_pos_ = 0;
};

enum class FileMode { text, binary };

// Writer of an output file. Every failure to write, flush or close ends
// the run with fatal error 2 ("error writing output file"), after a line
// naming the file and the system's reason.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // closes quietly: a run that already failed keeps its bytes
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or replaces `path`; false when it cannot (errno tells why).
    bool create(const std::string& path, FileMode mode);

    // Opens `path` for writing, creating it when it does not exist, without
    // emptying it yet, so that the caller can check what was opened first;
    // false when it cannot (errno tells why).
    bool open_unemptied(const std::string& path, FileMode mode);
    // The open file's identity.
    bool identity(FileIdentity* id) const;
    // Empties the file opened by open_unemptied (a file that cannot be
    // emptied, such as a device, is written as it is); false on failure.
    bool empty();
    // Closes the file without writing; removes it when open_unemptied
    // created it, through `created_path` (the name it was created under,
    // symbolic links followed).
    void discard(const std::string& created_path);
    bool was_created() const { return created_; }

    bool is_open() const { return stream_ != nullptr; }

    void write(const char* data, std::size_t size) {
        if (mode_ == FileMode::binary) {
            write_raw(data, size);
        } else {
            write_text(data, size);
        }
    }
    void write(const std::string& text) { write(text.data(), text.size()); }
    void put(unsigned char byte) { write(reinterpret_cast<const char*>(&byte), 1); }
    // The three bytes in this order, as write() of them would. Stored one
    // by one rather than copied from a little array, whose bytewise stores
    // and wider reload stall the pipeline.
    void put3(unsigned char first, unsigned char second, unsigned char third) {
        if (mode_ == FileMode::binary && sizeof buffer_ - used_ >= 3) {
            buffer_[used_] = static_cast<char>(first);
            buffer_[used_ + 1] = static_cast<char>(second);
            buffer_[used_ + 2] = static_cast<char>(third);
            used_ += 3;
            return;
        }
        const char bytes[3] = {static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)};
        write(bytes, 3);
    }
    // printf-style formatting into the file (text translation applies).
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Flushes and closes; fatal error 2 when either fails.
    void close();

private:
    // Bytes go through a buffer of the file's own, so that small writes (a
    // 3-byte sample) cost a copy, not a library call.
    void write_raw(const char* data, std::size_t size) {
        if (size <= sizeof buffer_ - used_) {
            std::memcpy(buffer_ + used_, data, size);
            used_ += size;
        } else {
            write_through(data, size);
        }
    }
    void write_through(const char* data, std::size_t size);
    void write_text(const char* data, std::size_t size);
    // Hands the buffered bytes to the stream; false when that fails.
    bool drain();

    [[noreturn]] void fail() const;

    std::FILE* stream_ = nullptr;
    std::string name_;
    bool created_ = false;
    FileMode mode_ = FileMode::binary;
    std::size_t used_ = 0;
    char buffer_[1 << 14];
};

}  // namespace multitone
