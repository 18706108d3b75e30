#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "yaml/bind.hpp"
#include "yaml/unknown_fields.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// What a participant's frozen step does.
#define QOV_WORDS_PendingMergeActionKind(V)                                                        \
    V(VerifyUpToDate, verify_up_to_date, 0) V(FastForward, fast_forward, 1) V(TrueMerge, true_merge, 2) \
    V(ResolveConflict, resolve_conflict, 3)
QOV_YAML_WORD_ENUM(PendingMergeActionKind)

// The outcome a frozen step must produce.
#define QOV_WORDS_PendingMergeExpectedResult(V)                                                    \
    V(Unchanged, unchanged, 0) V(FastForward, fast_forward, 1) V(ExpectedConflict, expected_conflict, 2) \
    V(Commit, commit, 3)
QOV_YAML_WORD_ENUM(PendingMergeExpectedResult)

// An author or committer exactly as Git records it.
struct PendingGitSignature {
    std::string name;
    std::string email;
    std::int64_t time_seconds = 0;             // since the Unix epoch
    std::int32_t timezone_offset_minutes = 0;  // from UTC
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct PendingGitSignature";
    static constexpr auto yaml_fields() {
        using R = PendingGitSignature;
        return std::tuple(yaml::field("name", &R::name), yaml::field("email", &R::email),
                          yaml::field("time_seconds", &R::time_seconds),
                          yaml::field("timezone_offset_minutes", &R::timezone_offset_minutes));
    }
    static constexpr auto yaml_unknown_fields() { return &PendingGitSignature::unknown_fields; }
    friend bool operator==(const PendingGitSignature&, const PendingGitSignature&) = default;
};

// The commit a frozen step creates. With the action's message and its two parents (first
// `before_commit`, then `source_commit`) it fixes the commit completely, so a repeated step
// creates the same commit and a commit found after a crash can be recognised.
struct PendingCommitSpec {
    std::string tree_oid;
    PendingGitSignature author;
    PendingGitSignature committer;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct PendingCommitSpec";
    static constexpr auto yaml_fields() {
        using R = PendingCommitSpec;
        return std::tuple(yaml::field("tree_oid", &R::tree_oid), yaml::field("author", &R::author),
                          yaml::field("committer", &R::committer));
    }
    static constexpr auto yaml_unknown_fields() { return &PendingCommitSpec::unknown_fields; }
    friend bool operator==(const PendingCommitSpec&, const PendingCommitSpec&) = default;
};

// A participant's next integration step, frozen in its record before it is performed, so that
// a later run (also after a crash) either recognises the finished step or performs it exactly
// as frozen: the participant record's `pending_action`. The four texts repeat the record's own.
struct PendingMergeAction {
    PendingMergeActionKind kind = PendingMergeActionKind::VerifyUpToDate;
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;
    std::optional<PendingMergeExpectedResult> expected_result;
    std::optional<PendingCommitSpec> commit_spec;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct PendingMergeAction";
    static constexpr auto yaml_fields() {
        using R = PendingMergeAction;
        return std::tuple(yaml::field("kind", &R::kind), yaml::field("target_branch", &R::target_branch),
                          yaml::field("before_commit", &R::before_commit),
                          yaml::field("source_commit", &R::source_commit),
                          yaml::field("commit_message", &R::commit_message),
                          yaml::field("expected_result", &R::expected_result),
                          yaml::field("commit_spec", &R::commit_spec));
    }
    static constexpr auto yaml_unknown_fields() { return &PendingMergeAction::unknown_fields; }
    friend bool operator==(const PendingMergeAction&, const PendingMergeAction&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::common
