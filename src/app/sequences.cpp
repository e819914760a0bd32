#include "app/sequences.h"

#include <cstring>
#include <string>

#include "app/run_context.h"
#include "input/component_list.h"
#include "input/line_reader.h"
#include "level/level.h"
#include "synth/placement.h"
#include "synth/synthesis.h"
#include "wavefile/wavefile.h"

namespace multitone {

namespace {

void allocate_buffers(RunContext& ctx) {
    allocate_line_buffer(ctx);
    allocate_bin_table(ctx);
    if (ctx.settings.waveform_output) allocate_sample_buffer(ctx);
    // Nothing reads the buffer before the list is read, so the components
    // are summed together afterwards, spread over the CPUs.
    ctx.defer_synthesis = ctx.settings.waveform_output;
}

// Reads the title line (empty for an empty input), sets amplitude_in_db and
// starts the listing with it.
std::string read_title(RunContext& ctx) {
    read_line(ctx);
    std::string title(ctx.line_buffer.data());
    ctx.amplitude_in_db = title.find("dB") != std::string::npos;
    ctx.listing_file.write(title);
    return title;
}

void synthesise_and_measure(RunContext& ctx) {
    read_component_list(ctx);
    std::fprintf(ctx.console_out, "\nUsing sample rate of %Lg Hz\n", ctx.settings.sample_rate);
    if (ctx.settings.waveform_output) {
        synthesise_pending_tones(ctx);
        measure_1x_levels(ctx);
        report_levels(ctx);
    }
}

}  // namespace

void convert_list_to_binary(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    allocate_buffers(ctx);
    if (s.waveform_output) write_binary_header_start(ctx.waveform_file);
    std::string title = read_title(ctx);
    if (s.waveform_output) {
        write_binary_header_title(ctx.waveform_file, whole_hz(s.sample_rate), title);
        write_binary_header_end(ctx.waveform_file, s.buffer_length, 0);
        clear_synthesis_buffers(ctx);
    }
    synthesise_and_measure(ctx);
    if (s.waveform_output) write_binary_samples(ctx);
}

void convert_list_to_text(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    allocate_buffers(ctx);
    std::string title = read_title(ctx);
    if (s.waveform_output) {
        write_text_header(ctx.waveform_file, title, s.sample_rate, s.buffer_length);
        clear_synthesis_buffers(ctx);
    }
    synthesise_and_measure(ctx);
    if (s.waveform_output) write_text_samples(ctx);
}

}  // namespace multitone
