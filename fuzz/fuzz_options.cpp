// The option parser on an argument vector made from the input: arguments
// are separated by NUL bytes.
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/options.h"
#include "base/errors.h"
#include "fuzz_support.h"

using namespace multitone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"multitone"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    GeneratorRun ctx;
    fuzz::quiet(ctx);
    try {
        int argc = parse_options(ctx, static_cast<int>(args.size()), argv.data());
        // The arguments left are file names; name them as the driver does.
        for (int i = 1; i < argc; ++i) {
            derive_file_name(argv[static_cast<std::size_t>(i)], ".dat", false);
            derive_file_name(argv[static_cast<std::size_t>(i)], ".wav", true);
        }
        if (argv[static_cast<std::size_t>(argc)] != nullptr) __builtin_trap();  // the list must stay ended
    } catch (const FatalError& e) {
        const int code = static_cast<int>(e.code);
        if (e.code != ErrorCode::usage_text && (code < 8 || code > 23)) __builtin_trap();
    }
    return 0;
}
