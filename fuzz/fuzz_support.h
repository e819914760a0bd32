// Shared by the fuzz targets: a quiet console and input from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/generator_run.h"
#include "platform/dos_file.h"

namespace multitone::fuzz {

// One stream on /dev/null for everything a run prints.
inline std::FILE* null_console() {
    static std::FILE* f = std::fopen("/dev/null", "w");
    return f;
}

// A context that prints nowhere and runs on one thread.
inline void quiet(GeneratorRun& ctx) {
    ctx.console_out = null_console();
    ctx.console_err = null_console();
    ctx.thread_count = 1;
}

// Makes `bytes` the input of `reader`; the returned stream must outlive the
// run (close it afterwards). An empty input needs no stream.
inline std::FILE* attach_input(TextReader& reader, std::vector<char>& bytes) {
    if (bytes.empty()) return nullptr;
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
    if (f != nullptr) reader.attach(f);
    return f;
}

}  // namespace multitone::fuzz
