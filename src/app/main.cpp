#include "app/driver.h"
#include "base/run_context.h"

int main(int argc, char** argv) {
    multitone::RunContext ctx;
    return multitone::run_program(ctx, argc, argv);
}
