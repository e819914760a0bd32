// The report page on arbitrary JSON, as mtkit report takes a results file:
// the shape check, then the page of the document alone and beside itself
// (the units overlaid). Any field may be missing, of another type or out
// of range; every run ends in a page or in the shape check's refusal.
#include <cstdint>
#include <string_view>

#include "mtkit/report_page.h"
#include "mtkit_fuzz_support.h"

using namespace multitone;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const mtkit::Json document = mtkit::Json::parse(bytes, nullptr, false);
    if (document.is_discarded() || mtkit::results_shape_fault(document)) return 0;
    const mtkit::ReportedResult one[] = {{"unit <1>", &document}};
    const mtkit::ReportedResult two[] = {{"unit <1>", &document}, {"unit \xff", &document}};
    if (mtkit::report_page(one, "one").empty() || mtkit::report_page(two, "two").empty()) __builtin_trap();
    return 0;
}
