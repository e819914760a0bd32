#include "input/component_list.h"

#include "app/run_context.h"
#include "input/line_reader.h"
#include "input/scan.h"
#include "synth/placement.h"

namespace multitone {

namespace {

// Values of a component line; a missing phase is 0.
int parse_component(const RunContext& ctx, double values[3]) {
    values[2] = 0.0;
    return scan_component_line(ctx.line_buffer.data(), values);
}

bool is_component(int fields) { return fields == 2 || fields == 3; }

}  // namespace

void read_component_list(RunContext& ctx) {
    double values[3];
    ctx.settings.component_count = 0;
    while (read_line(ctx) != 0) {
        if (is_component(parse_component(ctx, values))) ++ctx.settings.component_count;
    }
    rewind_input(ctx);
    if (read_line(ctx) == 0) return;
    while (read_line(ctx) != 0) {
        if (is_component(parse_component(ctx, values))) {
            place_component(ctx, values[0], values[1], values[2]);
        }
    }
}

}  // namespace multitone
