#pragma once

// The merge record versions this program knows, one table for every reader and writer: which
// schema id allocates which `record_schema_version`, which wave of merge semantics a version
// needs, and whether it is read, written or refused. New records are always version 1.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/result.hpp"
#include "protocol/messages/response_meta.hpp"

namespace qov_core::workspace_ops::merge::model::version {

using protocol::messages::MergeRecordRequiredWave;

enum class RecordSupport : std::uint8_t {
    Legacy = 0,   // read only from archived records
    Current = 1,  // read and written
    Refused = 2,  // recognised, never read
};

struct RecordVersion {
    std::string_view schema;
    std::uint32_t version = 0;
    std::optional<MergeRecordRequiredWave> required_wave;  // none: the version needs no wave
    RecordSupport support = RecordSupport::Refused;
};

inline constexpr std::array<RecordVersion, 5> record_versions{{
    {"qov.merge-operation/v0", 0, std::nullopt, RecordSupport::Legacy},
    {"qov.merge-operation/v1", 1, MergeRecordRequiredWave::A1, RecordSupport::Current},
    {"qov.merge-operation/v2", 2, MergeRecordRequiredWave::A2, RecordSupport::Refused},
    {"qov.merge-operation/v3", 3, MergeRecordRequiredWave::A3, RecordSupport::Refused},
    {"qov.merge-operation/v4", 4, MergeRecordRequiredWave::A4, RecordSupport::Refused},
}};

// The version every new record is written with.
inline constexpr const RecordVersion& current_record_version = record_versions[1];

// The `writer_version` of every record the lifecycle engine prepares: the version of the record
// writer, not of the module (whose own version text moves on its own).
inline constexpr std::string_view current_writer_version = "1.0.12";

// The one-byte form of a wave: its number, or 255 for none.
constexpr std::uint8_t wave_byte(std::optional<MergeRecordRequiredWave> wave) {
    return wave ? static_cast<std::uint8_t>(*wave) : std::uint8_t{255};
}

// The row whose schema id is byte for byte `schema`, or nullptr.
const RecordVersion* find_record_version(std::string_view schema);

// The record version for a new merge that needs the semantics of capability n (n for the wave
// labelled An; 0 for nothing beyond the base): 1 for capability 0 or 1; a later capability is
// UnsupportedRecordVersion "the requested merge semantics require {wave label}; use a compatible
// newer QOV".
Result<std::uint32_t> select_record_version(std::uint32_t capability);

}  // namespace qov_core::workspace_ops::merge::model::version
