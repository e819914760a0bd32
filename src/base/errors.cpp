#include "base/errors.h"

#include <utility>

namespace multitone {

void fatal_error(ErrorCode code) { throw FatalError{code, {}, DetailStream::standard_error}; }

void fatal_error(ErrorCode code, std::string detail, DetailStream stream) {
    throw FatalError{code, std::move(detail), stream};
}

int report_fatal_error(const FatalError& error, const std::string& program_name, std::FILE* out, std::FILE* err) {
    const ErrorInfo& info = error_info(error.code);
    if (!error.detail.empty()) {
        std::fputs(error.detail.c_str(), error.detail_stream == DetailStream::standard_output ? out : err);
    }
    if (info.message != nullptr) std::fprintf(err, "\a\n%s: %s.\n", program_name.c_str(), info.message);
    return info.exit_status;
}

}  // namespace multitone
