/*
 * Reads text from a stream or from memory and writes output files, each through a buffer of its
 * own over stdio. For reading, attach() or attach_bytes() sets the source and refill() loads the
 * next block, from which the header's get() and take_while() take characters. For writing, small
 * pieces gather in buffer_ until drain() hands them to the stream, and close() checks the flush
 * and the close. Failed opens are reported to the caller, while read errors and failed writes end
 * the run, except in the destructor of OutputFile.
 */
#include "platform/dos_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "base/errors.h"

namespace multitone {

TextReader::TextReader(std::size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1), buffer_(std::make_unique<char[]>(capacity_)) {}

TextReader::~TextReader() { close(); }

bool TextReader::open(const std::string& path) {
    close();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // POSIX opens a folder for reading, and every read then fails, which
    // would pass for an empty input: refuse it as the file it is not.
    struct stat info {};
    if (fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return false;
    }
    attach(f, path);
    // Set after attach(), whose close() clears owned_; set earlier, it would be lost and the
    // stream never closed.
    owned_ = true;
    return true;
}

void TextReader::attach(std::FILE* stream, const std::string& name) {
    start_afresh();
    stream_ = stream;
    name_ = name;
    // A pipe, a FIFO or a terminal cannot seek; a regular file, a memory
    // stream or a device can.
    seekable_ = std::fseek(stream, 0, SEEK_CUR) == 0;
}

void TextReader::attach_bytes(std::string_view bytes) {
    start_afresh();
    from_memory_ = true;
    memory_ = bytes;
}

void TextReader::start_afresh() {
    close();
    name_.clear();
    at_end_ = false;
    pushed_back_ = EOF;
    pos_ = len_ = 0;
    seekable_ = true;
    replaying_ = false;
    kept_.clear();
    replay_pos_ = 0;
    memory_ = {};
    memory_pos_ = 0;
}

void TextReader::close() {
    if (stream_ != nullptr && owned_) std::fclose(stream_);
    stream_ = nullptr;
    owned_ = false;
    from_memory_ = false;
}

bool TextReader::identity(FileIdentity* id) const {
    struct stat info {};
    if (stream_ == nullptr || fileno(stream_) < 0 || fstat(fileno(stream_), &info) != 0) return false;
    *id = {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
    return true;
}

void TextReader::rewind() {
    memory_pos_ = 0;
    if (stream_ != nullptr) {
        if (seekable_) {
            std::rewind(stream_);
        } else {
            // The next pass reads kept_ to its end and then goes on from the stream, so a first
            // pass that stopped early loses nothing while replayable_ holds.
            replaying_ = true;
            replay_pos_ = 0;
        }
        std::clearerr(stream_);
    }
    at_end_ = false;
    pushed_back_ = EOF;
    pos_ = len_ = 0;
}

// Called when pos_ has reached len_; true means at least one new byte. When a CR ends one block,
// get() can still step back over the byte after it, because pos_ is then 1.
bool TextReader::refill() {
    pos_ = 0;
    len_ = 0;
    if (from_memory_) {
        // With a capacity of 65536, 100000 bytes come as 65536, then 34464, then nothing.
        len_ = std::min(capacity_, memory_.size() - memory_pos_);
        if (len_ == 0) return false;
        std::memcpy(buffer_.get(), memory_.data() + memory_pos_, len_);
        memory_pos_ += len_;
        return true;
    }
    if (stream_ == nullptr) return false;
    if (replaying_) {
        if (replay_pos_ < kept_.size()) {
            len_ = std::min(capacity_, kept_.size() - replay_pos_);
            std::memcpy(buffer_.get(), kept_.data() + replay_pos_, len_);
            replay_pos_ += len_;
            return true;
        }
        replaying_ = false;
    }
    len_ = std::fread(buffer_.get(), 1, capacity_, stream_);
    // A read that yields some bytes before failing delivers them first; the error flag stays set,
    // so the next empty read ends the run.
    if (len_ == 0 && std::ferror(stream_)) {
        const int reason = errno;
        fatal_error(ErrorCode::input_data_incomplete,
                    "\nInput file \"" + printable(name_) + "\": " + std::strerror(reason));
    }
    if (!seekable_ && replayable_) kept_.insert(kept_.end(), buffer_.get(), buffer_.get() + len_);
    return len_ > 0;
}

OutputFile::~OutputFile() {
    if (stream_ != nullptr) {
        drain();
        std::fclose(stream_);
    }
}

bool OutputFile::create(const std::string& path, FileMode mode) {
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    if (f == nullptr) return false;
    stream_ = f;
    name_ = path;
    created_ = false;
    mode_ = mode;
    used_ = 0;
    return true;
}

bool OutputFile::open_unemptied(const std::string& path, FileMode mode) {
    struct stat before {};
    // stat() follows links, so a link to a missing file counts as absent and O_CREAT then makes
    // its target.
    const bool existed = stat(path.c_str(), &before) == 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // fdopen() does not truncate, even with "w", so the old contents last until empty().
    std::FILE* f = fdopen(fd, "w+b");
    if (f == nullptr) {
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return false;
    }
    stream_ = f;
    name_ = path;
    created_ = !existed;
    mode_ = mode;
    used_ = 0;
    return true;
}

bool OutputFile::identity(FileIdentity* id) const {
    struct stat info {};
    if (stream_ == nullptr || fstat(fileno(stream_), &info) != 0) return false;
    *id = {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
    return true;
}

bool OutputFile::empty() {
    struct stat info {};
    if (stream_ == nullptr || fstat(fileno(stream_), &info) != 0) return false;
    return !S_ISREG(info.st_mode) || ftruncate(fileno(stream_), 0) == 0;
}

void OutputFile::discard(const std::string& created_path) {
    if (stream_ == nullptr) return;
    std::fclose(stream_);
    stream_ = nullptr;
    used_ = 0;
    if (created_) ::unlink(created_path.c_str());
}

void OutputFile::fail() const {
    const int reason = errno;
    fatal_error(ErrorCode::error_writing_output,
                "\nOutput file \"" + printable(name_) + "\": " + std::strerror(reason));
}

bool OutputFile::drain() {
    std::size_t n = used_;
    // Emptied first: after a failure the bytes are not offered again.
    used_ = 0;
    return n == 0 || std::fwrite(buffer_, 1, n, stream_) == n;
}

void OutputFile::write_through(const char* data, std::size_t size) {
    if (!drain()) fail();
    // With 16000 of the 16384 bytes used, a piece of 1000 drains the buffer and starts it anew;
    // one of 16384 or more goes straight to the stream, in order because the buffer was drained
    // first.
    if (size < sizeof buffer_) {
        std::memcpy(buffer_, data, size);
        used_ = size;
    } else if (std::fwrite(data, 1, size, stream_) != size) {
        fail();
    }
}

// Copies the runs between line feeds whole. A CR already before a line feed is kept, so CR LF in
// the data comes out as CR CR LF.
void OutputFile::write_text(const char* data, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            write_raw(data + start, i - start);
            write_raw("\r\n", 2);
            start = i + 1;
        }
    }
    write_raw(data + start, size - start);
}

void OutputFile::printf(const char* format, ...) {
    char small[256];
    std::va_list args;
    va_start(args, format);
    // The first vsnprintf() uses up args, so a second pass needs its own copy.
    std::va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        fail();
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        write(small, static_cast<std::size_t>(n));
        return;
    }
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    write(big.data(), static_cast<std::size_t>(n));
}

void OutputFile::close() {
    if (stream_ == nullptr) return;
    bool drained = drain();
    std::FILE* f = stream_;
    stream_ = nullptr;
    bool flushed = drained && std::fflush(f) == 0 && !std::ferror(f);
    const int reason = errno;
    bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) {
        // fclose() may change errno, so the reason of an earlier failure is put back.
        if (!flushed) errno = reason;
        fail();
    }
}

}  // namespace multitone
