/*
 * Throws the run's numbered failures and prints them, with the message and exit status looked up
 * in the error table.
 */
#include "base/errors.h"

#include <utility>

namespace multitone {

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
        // Byte 0x1B gives digits 1 and b, so "\x1b".
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        } else {
            shown += ch;
        }
    }
    return shown;
}

void fatal_error(ErrorCode code) { throw FatalError{code, {}, DetailStream::standard_error}; }

void fatal_error(ErrorCode code, std::string detail, DetailStream stream) {
    throw FatalError{code, std::move(detail), stream};
}

int report_fatal_error(const FatalError& error, const std::string& program_name, std::FILE* out, std::FILE* err) {
    const ErrorInfo& info = error_info(error.code);
    if (!error.detail.empty()) {
        // Written with fputs, so a percent sign in the detail is not taken as a format.
        std::fputs(error.detail.c_str(), error.detail_stream == DetailStream::standard_output ? out : err);
    }
    if (info.message != nullptr) std::fprintf(err, "\a\n%s: %s.\n", program_name.c_str(), info.message);
    return info.exit_status;
}

}  // namespace multitone
