#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/result.hpp"
#include "yaml/bind.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::stash {

// The durable record of one workspace stash: which members it selected, what each had to
// stash, which native stash holds it and how far its save and restore have come. Unlike the
// workspace records, every mapping refuses keys it does not declare, so nothing unknown is ever
// carried across a rewrite, and equal bundles render to identical bytes (merge preservation
// compares files with renderings).

inline constexpr std::string_view stash_bundle_schema = "qov.stash-bundle/v0";

// The member id that stands for the workspace root.
inline constexpr std::string_view root_member_id = "@root";

#define QOV_WORDS_StashParticipation(V) V(Stashed, stashed, 0) V(Empty, empty, 1) V(Skipped, skipped, 2)
QOV_YAML_WORD_ENUM(StashParticipation)

#define QOV_WORDS_StashPushLifecycle(V) \
    V(Unattempted, unattempted, 0) V(Saving, saving, 1) V(Saved, saved, 2) V(Empty, empty, 3) V(Failed, failed, 4)
QOV_YAML_WORD_ENUM(StashPushLifecycle)

#define QOV_WORDS_StashRestoreState(V)                                                                 \
    V(Pending, pending, 0) V(Applied, applied, 1) V(Popped, popped, 2) V(Dropped, dropped, 3) V(Noop, noop, 4) \
    V(Missing, missing, 5)
QOV_YAML_WORD_ENUM(StashRestoreState)

// Which kinds of change a member had.
struct StashDirtySummary {
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    bool ignored = false;

    static constexpr std::string_view yaml_name = "struct StashDirtySummary";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        using R = StashDirtySummary;
        return std::tuple(yaml::field("staged", &R::staged), yaml::field("unstaged", &R::unstaged),
                          yaml::field("untracked", &R::untracked), yaml::field("ignored", &R::ignored));
    }
    friend bool operator==(const StashDirtySummary&, const StashDirtySummary&) = default;
};

// Why a member's last save or restore step failed: the error code's CamelCase name and message.
struct StashErrorDetail {
    std::string code;
    std::string message;

    static constexpr std::string_view yaml_name = "struct StashErrorDetail";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        using R = StashErrorDetail;
        return std::tuple(yaml::field("code", &R::code), yaml::field("message", &R::message));
    }
    friend bool operator==(const StashErrorDetail&, const StashErrorDetail&) = default;

    Result<void> validate() const;
};

struct StashWarning {
    std::string code;
    std::string message;
    std::optional<std::string> member_id;  // "@root" or a member id

    static constexpr std::string_view yaml_name = "struct StashWarning";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        using R = StashWarning;
        return std::tuple(yaml::field("code", &R::code), yaml::field("message", &R::message),
                          yaml::field("member_id", &R::member_id));
    }
    friend bool operator==(const StashWarning&, const StashWarning&) = default;

    Result<void> validate() const;
};

struct StashDrift {
    std::string code;
    std::string message;
    std::string member_id;  // "@root" or a member id

    static constexpr std::string_view yaml_name = "struct StashDrift";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        using R = StashDrift;
        return std::tuple(yaml::field("code", &R::code), yaml::field("message", &R::message),
                          yaml::field("member_id", &R::member_id));
    }
    friend bool operator==(const StashDrift&, const StashDrift&) = default;

    Result<void> validate() const;
};

// One selected member (or the root, at path ".") of a stash. The branch and head before the
// stash are written as null when unknown.
struct StashBundleMember {
    std::string member_id;
    std::string path;
    StashParticipation participation = StashParticipation::Stashed;
    StashPushLifecycle push_lifecycle = StashPushLifecycle::Unattempted;
    StashRestoreState restore_state = StashRestoreState::Missing;
    std::optional<std::string> branch_before;
    std::optional<std::string> head_before;
    std::string full_stash_message;
    StashDirtySummary dirty_summary;
    std::optional<std::string> native_stash_object_id;
    std::optional<std::string> native_stash_display_ref;
    std::optional<StashErrorDetail> error;

    static constexpr std::string_view yaml_name = "struct StashBundleMember";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        using R = StashBundleMember;
        return std::tuple(yaml::field("member_id", &R::member_id), yaml::field("path", &R::path),
                          yaml::field("participation", &R::participation),
                          yaml::field("push_lifecycle", &R::push_lifecycle),
                          yaml::field("restore_state", &R::restore_state),
                          yaml::field_or_null("branch_before", &R::branch_before),
                          yaml::field_or_null("head_before", &R::head_before),
                          yaml::field("full_stash_message", &R::full_stash_message),
                          yaml::field("dirty_summary", &R::dirty_summary),
                          yaml::field("native_stash_object_id", &R::native_stash_object_id),
                          yaml::field("native_stash_display_ref", &R::native_stash_display_ref),
                          yaml::field("error", &R::error));
    }
    friend bool operator==(const StashBundleMember&, const StashBundleMember&) = default;
};

struct StashBundle {
    std::string schema;
    std::string workspace_id;
    std::string stash_id;
    std::string created_at;
    std::string message_suffix;
    bool include_untracked = false;
    bool include_ignored = false;
    std::vector<std::string> selected_members;
    std::vector<StashBundleMember> members;
    std::vector<StashWarning> warnings;  // written only when not empty
    std::vector<StashDrift> drift;       // written only when not empty

    static constexpr std::string_view yaml_name = "struct StashBundle";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        using R = StashBundle;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("workspace_id", &R::workspace_id),
                          yaml::field("stash_id", &R::stash_id), yaml::field("created_at", &R::created_at),
                          yaml::field("message_suffix", &R::message_suffix),
                          yaml::field("include_untracked", &R::include_untracked),
                          yaml::field("include_ignored", &R::include_ignored),
                          yaml::null_as_empty(yaml::field("selected_members", &R::selected_members)),
                          yaml::null_as_empty(yaml::field("members", &R::members)),
                          yaml::null_as_empty(yaml::field_or_default("warnings", &R::warnings)),
                          yaml::null_as_empty(yaml::field_or_default("drift", &R::drift)));
    }
    friend bool operator==(const StashBundle&, const StashBundle&) = default;

    // The first broken rule: the header, the selected ids, every row in list order (rows before
    // the selected list is checked for rows of its own), then warnings and drift.
    Result<void> validate() const;
    // Reads and validates a bundle text.
    static Result<StashBundle> from_yaml(std::string_view text);
    // Validates, then gives the text.
    Result<std::string> to_yaml() const;
};

// Exactly 40 or 64 hexadecimal digits, in either case.
Result<void> validate_object_id(std::string_view label, std::string_view value);

// The texts of the successive versions of one bundle, as a command that rewrites it at every step
// gives them, with the bytes and the refusals of `to_yaml`: a row equal to the one rendered last
// keeps its text and its verdict, so a version costs the rows that changed, not all of them (a
// push or restore over many members rewrites its bundle once or twice per member). While the
// header and the member ids stay as they were, the rules across rows hold as they did; any other
// change renders the whole bundle again.
class BundleRendering {
  public:
    Result<std::string> to_yaml(const StashBundle& bundle);

  private:
    struct Row {
        StashBundleMember member;
        std::string text;
    };
    // The last version rendered, its members left out, and its text around the member rows.
    std::optional<StashBundle> header_;
    std::string before_rows_;
    std::string after_rows_;
    std::vector<Row> rows_;
};

}  // namespace qov_core::stash
