#pragma once

// A runtime for the engine loop's tests: it observes and acts on real files through the record's
// own FileSystem and issues real tokens through the issuers. A participant's action is the file
// `<root>/actions/<member>` holding "<member> integrated\n", written through a temporary and a
// no-replace rename, so that it is done exactly once whatever stops the process; preparing a
// participant freezes a fast-forward; the participants complete once all are settled; acceptance
// ends the run (its observation answers `acceptance_stop`). Archive observations go to the real
// archive observer. Modes make it lie, fail, see ambiguity or drift.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace merge_lifecycle_test {

namespace authority = qov_core::workspace_ops::merge::v1_lifecycle::authority;
namespace resolve = qov_core::workspace_ops::merge::v1_lifecycle::resolve;
namespace service = qov_core::workspace_ops::merge::v1_lifecycle::service;
using qov_core::workspace_ops::merge::v1_lifecycle::StoredV1Record;

inline const std::string acceptance_stop = "test runtime stops at acceptance";

class FileRuntime final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    enum class Mode {
        Honest,
        ClaimWithoutWriting,  // reports success, writes nothing
        Fail,                 // reports an I/O failure, writes nothing
        Ambiguous,            // sees a participant action as neither before nor after
        Drift,                // reports a drift of the baseline lock for a participant action
    };
    Mode mode = Mode::Honest;

    qov_core::Result<resolve::BoundExactObservation> observe(const StoredV1Record& stored,
                                                                const authority::BoundObservationRequest& request) override;
    authority::ExecutionDiagnostic execute(const qov_core::workspace_ops::merge::v1_lifecycle::store::V1MutationLease& lease,
                                           const StoredV1Record& stored, const authority::PhysicalActionKind& action) override;

    static std::filesystem::path action_path(const std::filesystem::path& root, const std::string& member);
    static std::string action_text(const std::string& member);

    std::vector<std::string> observed;  // "<kind> <member>" per observation
    std::vector<std::string> executed;  // one line per executed action
};

}  // namespace merge_lifecycle_test
