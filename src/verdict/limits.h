// A production test's limits, and the verdict on a measured unit.
//
// The limits file is TOML:
//   [gain]     mask = [[frequency_hz, lower_db, upper_db], ...]
//   [phase]    mask = [[frequency_hz, lower_deg, upper_deg], ...]
//   [limits]   NAME = { min = X, max = Y }            (either or both)
//   [limits.distortion_by_order]  "2" = { max = -70 }, ...
// A mask's rows are in increasing frequency (> 0 Hz), each lower bound at
// most its upper one; between rows the bounds are interpolated linearly in
// log frequency, and a tone outside the first and last rows' frequencies
// is not judged. NAME is one of figure_names: the summary figures of a
// measurement (snr_db is the worst tone's; normalized_level_dbfs the level
// of the tone the gains are normalised to). Orders run 2 .. 50.
//
// Every check is judged per channel; its margin is how far the value lies
// inside the limit (negative: outside), in the limit's unit. A figure that
// was not measured (absent or NaN) fails its check; an infinite one (the
// signal-to-noise ratio of a perfect loopback) is judged as it is.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"

namespace multitone {

// A limits file that cannot be used, located at its line.
class LimitsError : public Error {
public:
    LimitsError(const std::string& message, ErrorLocation where = {})
        : Error(ErrorKind::invalid_data, message, where) {}
};

inline constexpr std::array<const char*, 8> figure_names = {
    "distortion_db",   "noise_db",         "distortion_plus_noise_db", "snr_db",
    "latency_samples", "clock_offset_ppm", "periods_dropped",          "normalized_level_dbfs"};

struct MaskRow {
    double frequency_hz = 0;
    double lower = 0;
    double upper = 0;
};

struct Bound {
    std::optional<double> min, max;
};

struct Limits {
    std::vector<MaskRow> gain_mask;   // dB; empty: none
    std::vector<MaskRow> phase_mask;  // degrees; empty: none
    // In the order of figure_names, only those the file bounds.
    std::vector<std::pair<std::string, Bound>> figures;
    std::map<int, Bound> distortion_by_order;  // dB re the total tone power
};

// Throws LimitsError naming the line of an unknown key, a value that is no
// number, a row that is not three numbers, rows out of frequency order, a
// lower bound above an upper one, or TOML that does not parse; and one
// without a line for a file that sets no limit at all (a verdict of no
// checks would pass anything).
Limits parse_limits(std::string_view toml_text);

struct MeasuredTone {
    double frequency_hz = 0;
    double gain_db = 0;
    double phase_deg = 0;
};

// One channel's results as the limits judge them.
struct MeasuredChannel {
    int channel = 1;
    std::vector<MeasuredTone> tones;
    std::map<std::string, double> figures;      // by figure name; absent or not finite: not measured
    std::map<int, double> distortion_by_order;  // by order, dB
};

struct Check {
    std::string name;  // "gain_mask", "phase_mask", a figure name, "distortion_order_3_db"
    int channel = 1;
    std::string limit;  // as words: "min -1, max 1", "mask of 3 rows from 20 to 20000 Hz"
    double value = 0;   // the figure; for a mask, the worst tone's gain or phase (NaN: nothing to judge)
    double margin = 0;  // inside the limit by this much; negative outside
    bool pass = false;
    std::optional<double> frequency_hz;  // for a mask: the worst tone
    std::string note;                    // why a check could not be judged, or empty
};

// The checks of one channel, in a fixed order: the masks, the figures in
// the order of figure_names, the orders rising.
std::vector<Check> judge(const MeasuredChannel& channel, const Limits& limits);

// A check in words, for summaries and reports: "snr_db 38 against min 40,
// margin -2"; a mask's worst tone named, and why a check could not be
// judged. Numbers to 6 significant digits.
std::string check_text(const Check& check);

// The bounds a mask gives at a frequency, or nothing outside its rows.
std::optional<std::pair<double, double>> mask_bounds_at(const std::vector<MaskRow>& mask, double frequency_hz);

}  // namespace multitone
