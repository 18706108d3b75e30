/*
 * Maps a required wave to a fixed label, returned as a string literal that the caller must not
 * free.
 */
#include "protocol/generated/response_meta.hpp"

namespace qov_core::protocol::generated {

const char* required_wave_label(MergeRecordRequiredWave wave) {
    switch (wave) {
        case MergeRecordRequiredWave::A1: return "A1 (v1 integration/acceptance/no-ff)";
        case MergeRecordRequiredWave::A2: return "A2 (v2 branch lifecycle)";
        case MergeRecordRequiredWave::A3: return "A3 (v3 snapshot source)";
        case MergeRecordRequiredWave::A4: return "A4 (v4 partial composition)";
    }
    // Reached by a value matching no case; without it the function would run off its end.
    return "?";
}

}  // namespace qov_core::protocol::generated
