#pragma once

// The request checks at the front of the clone-local command and of a merge whose source is a
// family member. Each check stops at its first failure, in a fixed order that decides which text
// a request with several faults receives; a refused request reads and writes nothing.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "family_model.hpp"
#include "local_disposal.hpp"
#include "model/result.hpp"
#include "protocol/messages/local_family.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::local_clone::request {

struct ValidatedCloneLocal {
    qov_family_model::MemberName name;
    std::optional<std::string> dest;    // as requested
    std::optional<std::string> branch;  // as requested
    protocol::messages::LocalCloneMode mode = protocol::messages::LocalCloneMode::verbatim;
};

namespace validated_family {
struct List {
    friend bool operator==(const List&, const List&) = default;
};
struct Dispose {
    qov_family_model::MemberName name;
    std::vector<qov_local_disposal::HazardWaiver> waivers;  // in the order given
    bool keep = false;                                      // the request's keep was true
    friend bool operator==(const Dispose&, const Dispose&) = default;
};
struct Disband {
    friend bool operator==(const Disband&, const Disband&) = default;
};
}  // namespace validated_family

using ValidatedLocalFamily = std::variant<validated_family::List, validated_family::Dispose, validated_family::Disband>;

struct FamilyMergeSelector {
    std::string source;                     // local_source_name, untrimmed
    std::optional<std::string> source_ref;  // as requested
};

// A local command addresses a whole workspace: a selection that asks for all members or names any
// token is a target selection; an empty one is none.
bool has_target_selection(const protocol::messages::RequestMeta& meta);

// InvalidRequest or UnsupportedOperation; the clone mode is the command's to refuse.
Result<ValidatedCloneLocal> validate_clone_local(const protocol::messages::CloneLocalWorkspaceRequest& request);

// InvalidRequest or UnsupportedOperation. Reads no family file: a refused request never reaches one.
Result<ValidatedLocalFamily> validate_local_family(const protocol::messages::LocalFamilyRequest& request);

// InvalidRequest or UnsupportedOperation, or the merge request check's own refusal unchanged. The
// merge's target selection is the merge engine's to apply.
Result<FamilyMergeSelector> validate_family_merge(const protocol::messages::MergeRequest& request);

}  // namespace qov_core::local_clone::request
