// Checks of mtkit's numeric options, applied to the text before CLI11
// converts it: a real must be finite and within its range (NaN fails every
// comparison, so a check that only refuses what lies below a bound lets it
// through), and the message names the range in short numbers.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace multitone::mtkit {

// The ranges the verbs share. A rate is held in 32 bits by both waveform
// files and by libsndfile; an audio file written holds at most 2^31 - 1
// frames. A level beyond +-1000 dB (re 1 V, or dBFS) is 1e+-50 times its
// reference, which no device shows; it also keeps every amplitude, and the
// sums of their squares, far inside the range of the generator's
// arithmetic. A time beyond 1e7 s (116 days) is no time a run waits.
inline constexpr double max_rate_hz = 2147483647.0;
inline constexpr long max_frames = 2147483647L;
inline constexpr double max_level_db = 1000.0;
inline constexpr double max_seconds = 1e7;
inline constexpr double max_frequency_hz = 1e12;

// A finite real from low to high, both included: "must be a number from
// LOW to HIGH" otherwise (with `unit` behind the range when not empty,
// as in "from 0 to 1e+07 seconds"), followed by what was given.
CLI::Validator real_from(double low, double high, const std::string& unit = "");

// A finite real above 0 and at most high: "must be a number above 0, at
// most HIGH".
CLI::Validator positive_real_to(double high, const std::string& unit = "");

// A whole number from low to high, both included: "must be at least LOW"
// below, "must be at most HIGH" above, "must be a whole number from LOW to
// HIGH" for what is no whole number; each followed by what was given. The
// one check of mtkit's whole options, so that none shows CLI11's "Value 0
// not in range ...".
CLI::Validator whole_from(long long low, long long high);

// A file name that ends in one of `extensions`: otherwise `what "NAME"
// must end in SAID` (the picture "p.jpg" must end in .png or .svg).
CLI::Validator extension_check(const std::string& what, const std::vector<std::string>& extensions,
                               const std::string& said);

// CLI11 puts an option's name before its check's message ("--channel: must
// be at least 1, not 0"); said as a sentence: "--channel must be at least
// 1, not 0". Any other message as it is.
std::string option_error_text(const std::string& message);

}  // namespace multitone::mtkit
