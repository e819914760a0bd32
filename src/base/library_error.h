// The one base of every error the library throws outside the generator's
// numbered failures (errors.h): what kind of fault it is, where in its
// input it lies, and a message that names the offending value.
//
// The library never knows which file it was given, so it never names one;
// the program that called it adds the file when it reports the error. The
// subsystems derive their own types from Error where a caller needs to
// tell them apart, and add nothing that a report needs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace multitone {

enum class ErrorKind {
    invalid_data,      // an input's content is not what it must be: damaged, cut short, the wrong kind of file
    invalid_argument,  // a parameter or option value that the function cannot use
    system,            // the system refused: a read or write failed, memory ran out, a library failed
};

// Where in its input a fault lies: a byte offset (from 0), a line (from 1)
// or a sample index (from 0), or nowhere in particular.
struct ErrorLocation {
    enum class Unit { none, byte, line, sample };
    Unit unit = Unit::none;
    std::int64_t index = 0;

    static ErrorLocation at_byte(std::int64_t offset) { return {Unit::byte, offset}; }
    static ErrorLocation at_line(std::int64_t line) { return {Unit::line, line}; }
    static ErrorLocation at_sample(std::int64_t sample) { return {Unit::sample, sample}; }

    // "byte 249", "line 3", "sample 17"; empty for none.
    std::string text() const {
        switch (unit) {
            case Unit::byte:
                return "byte " + std::to_string(index);
            case Unit::line:
                return "line " + std::to_string(index);
            case Unit::sample:
                return "sample " + std::to_string(index);
            case Unit::none:
                break;
        }
        return {};
    }
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message, ErrorLocation location = {})
        : std::runtime_error(location.unit == ErrorLocation::Unit::none ? message : location.text() + ": " + message),
          kind_(kind),
          location_(location),
          message_(message) {}

    ErrorKind kind() const noexcept { return kind_; }
    const ErrorLocation& location() const noexcept { return location_; }
    // The location's text ("line 3"), empty for none.
    std::string where() const { return location_.text(); }
    // The message without its location; what() is "where: message".
    const std::string& message() const noexcept { return message_; }

private:
    ErrorKind kind_;
    ErrorLocation location_;
    std::string message_;
};

}  // namespace multitone
