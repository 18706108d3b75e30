#pragma once

// Where one rollback step stands, judged from the live workspace against the record alone.

#include <cstdint>

namespace qov_core::workspace_ops::merge::rollback {

enum class StepObservation : std::uint8_t {
    Before = 0,     // exactly where the step starts: it may run
    After = 1,      // exactly where the step ends: it is done
    Ambiguous = 2,  // neither, or both at once: nothing may run
};

}  // namespace qov_core::workspace_ops::merge::rollback
