// Arbitrary documents into the verifier: whatever the bytes, it must answer with a
// status and a report and never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same room the executable gives its report.
    std::vector<char> report(report_size_limit(size));
    text_sink out{report.data(), report.size(), 0, false};
    static verify_context context;
    int status = verify_document(context, reinterpret_cast<const char*>(data), size, out);
    if (status < verify_ok || status > verify_unproven || out.overflow) std::abort();
    return 0;
}
