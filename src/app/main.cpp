/*
 * Readies the standard streams before run_program, whose status becomes the process's.
 */
#include "app/driver.h"
#include "base/generator_run.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    multitone::prepare_standard_streams();
    multitone::GeneratorRun ctx;
    return multitone::run_program(ctx, argc, argv);
}
