#include "app/driver.h"
#include "base/run_context.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    multitone::prepare_standard_streams();
    multitone::RunContext ctx;
    return multitone::run_program(ctx, argc, argv);
}
