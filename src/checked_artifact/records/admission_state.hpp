#pragma once

// The admission state of the catalog: idle, or preparing the admission of one action with the
// six values copied from that action's capacity reservation. An idle state never equals a
// preparing one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qov_core::checked_artifact::records {

struct ActionDirectoryAdmissionStateV1 {
    struct Preparing {
        std::string staging_name;
        std::string action_directory_name;
        std::array<std::uint8_t, 32> action_digest{};
        std::array<std::uint8_t, 32> owner_binding{};
        std::array<std::uint8_t, 32> schedule_digest{};
        std::array<std::uint8_t, 32> reservation_digest{};
        friend bool operator==(const Preparing&, const Preparing&) = default;
    };

    std::optional<Preparing> preparing;  // none when idle

    bool idle() const { return !preparing; }
    friend bool operator==(const ActionDirectoryAdmissionStateV1&, const ActionDirectoryAdmissionStateV1&) = default;
};

}  // namespace qov_core::checked_artifact::records
