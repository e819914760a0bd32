// A production test on top of a measurement, for every verb that measures
// (analyze, and measure through analyze_recording): the unit judged
// against limits, its response taken relative to a golden unit, and the
// verdict written for people (the summary, a report page) and for test
// systems (JSON, JUnit XML).
//
// Units: gains in dB, phases in degrees, frequencies in Hz, as the
// measurement gives them. A reference's tones are matched to the unit's by
// frequency within a part in 10^9, far closer than two bins of any period
// can lie.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measure/measure.h"
#include "mtkit/json_values.h"
#include "verdict/limits.h"

namespace CLI {
class App;
}

namespace multitone::mtkit {

struct ProductionOptions {
    std::string limits;     // --limits FILE.toml
    std::string junit;      // --junit FILE.xml (needs --limits)
    std::string report;     // --report FILE.html
    std::string reference;  // --reference REF.json
};

// Adds --limits, --junit, --reference and --report to a verb's command line.
void add_production_options(CLI::App& verb, ProductionOptions& o);

// The files they name: inputs, for refuse_output_on_inputs, and outputs,
// each of which must be a file of its own.
std::vector<std::string> production_inputs(const ProductionOptions& o);
std::vector<const std::string*> production_outputs(const ProductionOptions& o);

// A golden unit's response per channel, from a results file of analyze or
// measure. NaN where the file holds null.
struct ReferenceTone {
    double frequency_hz = 0.0;
    double gain_db = 0.0;
    double phase_deg = 0.0;
    double phase_unwrapped_deg = 0.0;
    double group_delay_samples = 0.0;
};
struct ReferenceChannel {
    int channel = 1;
    std::vector<ReferenceTone> tones;
};
struct Reference {
    std::string file;       // as the user named it
    std::string recording;  // the recording the reference was measured from, or its device
    std::vector<ReferenceChannel> channels;
};

struct ProductionInputs {
    std::optional<Limits> limits;
    std::optional<Reference> reference;
};

// Reads the limits and the reference: a Failure names the file, and for a
// limits file the line at fault. A reference must be a results file that
// is not itself relative to another, with every channel measured.
ProductionInputs read_production_inputs(const ProductionOptions& o);

// Takes the reference's response out of channel `channel` of a unit:
// gains and phases (wrapped into (-180, 180]), unwrapped phases and group
// delays, tone by tone; levels and signal-to-noise ratios stay as
// measured. A reference of one channel serves every channel. Failure
// naming the reference for a channel or a tone it lacks.
void subtract_reference(const Reference& reference, int channel, Measurement& m);

// What judging one channel needs: its measurement (none: it could not be
// measured, and every check of it fails) and, with --normalize-at, the
// tone the gains are given re.
struct JudgedChannel {
    int channel = 1;
    const Measurement* measurement = nullptr;
    std::string error;  // why it was not measured
    std::optional<std::size_t> normalized_tone;
};

struct Verdict {
    std::vector<Check> checks;  // channel by channel, in judge()'s order
    bool pass() const;
    std::size_t failed() const;
};

// Every channel against the limits.
Verdict judge_channels(const Limits& limits, const std::vector<JudgedChannel>& channels);

// The results document's production fields: "reference" (when there is
// one), and with limits "limits" (the file, the masks and bounds, so that
// a report can draw them), "verdict" and "checks".
void add_production_json(Json& document, const ProductionOptions& o, const ProductionInputs& inputs,
                         const std::optional<Verdict>& verdict);

// The summary's last lines: the verdict and every failed check.
void print_verdict(const Verdict& verdict, const std::string& limits_file);
// The same as # lines for a CSV file.
std::vector<std::string> verdict_lines(const Verdict& verdict, const std::string& limits_file);

// --junit and --report, each written atomically; `suite` names the unit
// (the recording, or the device), `document` is the results document with
// its production fields.
void write_production_outputs(const ProductionOptions& o, const Json& document, const Verdict* verdict,
                              const std::string& suite);

// Thrown once everything is written when the unit fails its limits: main
// ends the run with status 3, having printed the verdict already.
struct LimitsFailed {};

}  // namespace multitone::mtkit
