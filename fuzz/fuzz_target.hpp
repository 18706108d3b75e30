#pragma once

// How a fuzz target is written, so that one body serves two builds: under libFuzzer
// (QOV_FUZZ_ENTRY defined) it is the process's LLVMFuzzerTestOneInput and a broken property stops
// the process where a sanitizer and the fuzzer see it; in the test build it is an ordinary
// function that the replay test runs over the seeds and every input that once failed, and a
// broken property is thrown, so that the test names the input.
//
//     QOV_FUZZ_TARGET(cbor_decode_fuzz) {
//         ...
//         if (!again) qov_fuzz::broken("a re-encoded value does not decode");
//         return 0;
//     }

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qov_fuzz {

struct BrokenProperty : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void broken(const char* what) {
#ifdef QOV_FUZZ_ENTRY
    std::fprintf(stderr, "broken property: %s\n", what);
    std::abort();
#else
    throw BrokenProperty(what);
#endif
}

}  // namespace qov_fuzz

#ifdef QOV_FUZZ_ENTRY
#define QOV_DETAIL_FUZZ_ENTRY(name)                                                   \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return qov_fuzz::name(data, size);                                            \
    }
#else
#define QOV_DETAIL_FUZZ_ENTRY(name)
#endif

#define QOV_FUZZ_TARGET(name)                                       \
    namespace qov_fuzz {                                            \
    int name(const std::uint8_t* data, std::size_t size);           \
    }                                                               \
    QOV_DETAIL_FUZZ_ENTRY(name)                                     \
    int qov_fuzz::name(const std::uint8_t* data, std::size_t size)
