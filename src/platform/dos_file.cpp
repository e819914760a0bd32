#include "platform/dos_file.h"

#include <sys/stat.h>

#include <cstdarg>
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
        return false;
    }
    attach(f);
    owned_ = true;
    return true;
}

void TextReader::attach(std::FILE* stream) {
    close();
    stream_ = stream;
    owned_ = false;
    at_end_ = false;
    pushed_back_ = EOF;
    pos_ = len_ = 0;
}

void TextReader::close() {
    if (stream_ != nullptr && owned_) std::fclose(stream_);
    stream_ = nullptr;
    owned_ = false;
}

void TextReader::rewind() {
    if (stream_ != nullptr) {
        std::rewind(stream_);
        std::clearerr(stream_);
    }
    at_end_ = false;
    pushed_back_ = EOF;
    pos_ = len_ = 0;
}

bool TextReader::refill() {
    if (stream_ == nullptr) return false;
    len_ = std::fread(buffer_.get(), 1, capacity_, stream_);
    pos_ = 0;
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
    mode_ = mode;
    used_ = 0;
    return true;
}

bool OutputFile::drain() {
    std::size_t n = used_;
    // Emptied first: after a failure the bytes are not offered again.
    used_ = 0;
    return n == 0 || std::fwrite(buffer_, 1, n, stream_) == n;
}

void OutputFile::write_through(const char* data, std::size_t size) {
    if (!drain()) fatal_error(ErrorCode::error_writing_output);
    if (size < sizeof buffer_) {
        std::memcpy(buffer_, data, size);
        used_ = size;
    } else if (std::fwrite(data, 1, size, stream_) != size) {
        fatal_error(ErrorCode::error_writing_output);
    }
}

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
    std::va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        fatal_error(ErrorCode::error_writing_output);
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
    bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) fatal_error(ErrorCode::error_writing_output);
}

}  // namespace multitone
