#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "yaml/bind.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// What an abort with preservation kept of one owner's post-merge work (a participant, or the
// workspace root as publication root): a row of a participant's `preservation` list or of the
// publication's `root_preservation`. The row grows step by step, so every field is optional;
// the first four are always written (null when absent), the last two only when present. Keys
// the row does not declare are not kept.
struct PreservationEvidence {
    std::optional<std::string> backup_ref;       // "refs/qov/merge/<merge id>/<owner>/head"
    std::optional<std::string> backup_commit;
    std::optional<std::string> stash_id;         // "stash_<merge id>"
    std::optional<std::string> stash_object_id;
    std::optional<std::string> noop_commit;      // there was no uncommitted work to stash
    std::optional<std::string> reset_commit;     // the branch reset finished or had nothing to do

    static constexpr std::string_view yaml_name = "struct PreservationEvidence";
    static constexpr auto yaml_fields() {
        using R = PreservationEvidence;
        return std::tuple(yaml::field_or_null("backup_ref", &R::backup_ref),
                          yaml::field_or_null("backup_commit", &R::backup_commit),
                          yaml::field_or_null("stash_id", &R::stash_id),
                          yaml::field_or_null("stash_object_id", &R::stash_object_id),
                          yaml::field("noop_commit", &R::noop_commit), yaml::field("reset_commit", &R::reset_commit));
    }
    friend bool operator==(const PreservationEvidence&, const PreservationEvidence&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::common
