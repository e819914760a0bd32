// The two readers of the text waveform file on the same bytes: the
// generator's conversion type 3 (in-process, into a binary file in memory)
// and parse_waveform_file. They must accept the same files, refuse the
// others for the same kind of reason, and read the same title, rate code,
// sample count, trigger and samples.
//
// The differences that are intended, and the only ones allowed:
// - A file that begins with the bytes 05 00 is a binary waveform file to
//   parse_waveform_file (its counted magic); the conversion reads any
//   input as text. Such inputs are not compared.
// - The title: the conversion stores the first line with its line feed,
//   parse_waveform_file gives it without. A file the conversion accepts
//   always has one, since the header numbers follow the title line.
// - What parse_waveform_file notes but accepts, as the conversion does:
//   tokens behind the last sample (never read by the conversion), samples
//   outside 24 bits (both keep the low 24 bits), a header number beyond 32
//   bits (both saturate it) and a token longer than the line buffer (both
//   read it as several).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/sequences.h"
#include "base/errors.h"
#include "fuzz_support.h"
#include "wavefile/waveform_reader.h"

using namespace multitone;

namespace {

// The conversion's output goes to one memory file, replaced by every run.
struct MemoryFile {
    int fd = memfd_create("converted.wav", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::string contents() const {
        struct stat info {};
        if (fstat(fd, &info) != 0) __builtin_trap();
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) __builtin_trap();
        return bytes;
    }
};

struct Conversion {
    bool accepted = false;
    ErrorCode code = ErrorCode::usage_text;
    std::string output;
};

Conversion convert(const std::uint8_t* data, std::size_t size, const MemoryFile& out) {
    std::vector<char> text(data, data + size);
    GeneratorRun ctx;
    fuzz::quiet(ctx);
    RunFiles files;
    std::FILE* input = fuzz::attach_input(files.input, text);
    if (!files.waveform.create(out.path, FileMode::binary)) __builtin_trap();
    Conversion c;
    try {
        convert_text_to_binary(ctx, files);
        files.waveform.close();
        c.accepted = true;
        c.output = out.contents();
    } catch (const FatalError& e) {
        c.code = e.code;
    }
    files.input.close();
    if (input != nullptr) std::fclose(input);
    return c;
}

// The fatal error of the conversion that stands for a refusal of the
// reader, told by its message.
ErrorCode code_of_refusal(const std::string& message) {
    if (message.find("the title line is too long") != std::string::npos) return ErrorCode::line_too_long;
    if (message.find("the data ends") != std::string::npos ||
        message.find("expected a hexadecimal sample") != std::string::npos) {
        return ErrorCode::input_data_incomplete;
    }
    if (message.find("as a decimal number") != std::string::npos ||
        message.find("the sample count") != std::string::npos || message.find("the trigger") != std::string::npos) {
        return ErrorCode::waveform_header_invalid;
    }
    __builtin_trap();
}

std::uint32_t u16_le(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::int32_t i24_be(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 3; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    if ((v & 0x800000u) != 0) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}

// The converted file, decoded from the layout, against what the reader read.
void check_same(const std::string& out, const WaveformData& w) {
    const std::string start("\x05\0TOMBL\xc8\0\x02\0\x05\0", 13);
    if (out.size() < 256 || out.compare(0, start.size(), start) != 0) __builtin_trap();
    if (static_cast<std::int16_t>(u16_le(out, 13)) != w.rate_code || !w.rate_hz) __builtin_trap();
    const std::size_t n = u16_le(out, 15);
    if (out.compare(17, n, w.title + "\n") != 0 || n != w.title.size() + 1) __builtin_trap();
    const std::size_t header = std::max<std::size_t>(256, 17 + n + 7);
    std::uint32_t count = 0;
    for (std::size_t i = 4; i-- > 0;) count = count << 8 | static_cast<unsigned char>(out[header - 7 + i]);
    if (static_cast<std::int32_t>(count) != w.sample_count) __builtin_trap();
    if (i24_be(out, header - 3) != w.trigger) __builtin_trap();
    if (out.size() != header + 3 * w.samples.size() || w.samples.size() != count) __builtin_trap();
    for (std::size_t i = 0; i < w.samples.size(); ++i) {
        if (i24_be(out, header + 3 * i) != w.samples[i]) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() >= 2 && bytes[0] == '\x05' && bytes[1] == '\0') return 0;
    static const MemoryFile out;
    if (out.fd < 0) __builtin_trap();

    const Conversion converted = convert(data, size, out);
    try {
        const WaveformData w = parse_waveform_file(bytes);
        if (!converted.accepted || w.format != WaveformFormat::text) __builtin_trap();
        check_same(converted.output, w);
    } catch (const WaveformFileError& e) {
        if (converted.accepted || code_of_refusal(e.what()) != converted.code) __builtin_trap();
        // The line named is one the file has.
        const auto lines = 1 + std::count(bytes.begin(), bytes.end(), '\n');
        if (e.location().unit != ErrorLocation::Unit::line || e.location().index < 1 || e.location().index > lines) {
            __builtin_trap();
        }
    }
    return 0;
}
