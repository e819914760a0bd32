#include <memory>

#include "app/driver.h"
#include "app/run_context.h"

int main(int argc, char** argv) {
    auto ctx = std::make_unique<multitone::RunContext>();
    return multitone::run_program(*ctx, argc, argv);
}
