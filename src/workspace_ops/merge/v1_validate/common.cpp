/*
 * Checks the rules that hold for a version 1 merge record in any state, from single text forms up
 * to the whole record. Small predicates decide whether a text is well formed, the validate
 * functions turn a failed predicate into a refusal naming the record and the field, and
 * validate_common_v1_record runs them section by section, stopping at the first refusal. The
 * selected targets are settled before the participant rows, since the rows are checked against
 * that set. A caller holding an earlier accepted record can pass it to spare unchanged rows their
 * own checks.
 */
#include "workspace_ops/merge/v1_validate/common.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "model/ids.hpp"
#include "model/text.hpp"
#include "workspace/member_path.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/v1_validate/baseline.hpp"
#include "workspace_runtime/merge_record/version.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::common {

namespace {

namespace record_common = merge::model::common;
using v1::acceptance::MemberAcceptanceV1;
using qov_core::model::ModelError;

constexpr std::string_view root_target = qov_core::model::root_member_id;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for empty text as well, so callers test the length alongside it.
bool is_lower_hex_text(std::string_view text) { return std::all_of(text.begin(), text.end(), is_lower_hex); }

// The bytes Git refuses anywhere in a reference name.
bool is_forbidden_ref_byte(unsigned char c) {
    // The first test covers the control bytes and the space. Taking the byte as unsigned keeps
    // values from 0x80 up, as in UTF-8 names, from turning negative and falling under it.
    return c <= 0x20 || c == 0x7f || c == '*' || c == ':' || c == '?' || c == '[' || c == '\\' || c == '^' ||
           c == '~';
}

// Returns the bare unexpected value, so it converts to a Result of any value type, such as the set
// returned by validate_selected_targets.
std::unexpected<ModelError> refuse(const Record& record, std::string_view detail) { return fail(unreadable(record, detail)); }

}  // namespace

// The lengths are those of SHA-1 and SHA-256 object ids in hex; abbreviated ids and uppercase
// digits fail.
bool is_object_id(std::string_view text) { return (text.size() == 40 || text.size() == 64) && is_lower_hex_text(text); }

bool is_sha256(std::string_view text) { return text.size() == 64 && is_lower_hex_text(text); }

// The size test demands at least one character after the prefix, so "mem_" alone fails for the
// prefix "mem_". The character rule covers the prefix too.
bool is_portable_id(std::string_view prefix, std::string_view text) {
    return text.size() > prefix.size() && text.starts_with(prefix) &&
           std::all_of(text.begin(), text.end(), qov_core::model::is_portable_char);
}

// "." and ".." are refused by name because, as a path component, they would mean a directory
// rather than a name.
bool is_portable_slug(std::string_view text) {
    return !text.empty() && text != "." && text != ".." &&
           std::all_of(text.begin(), text.end(), qov_core::model::is_portable_char);
}

// Accepts a branch name without its refs/heads/ part, under Git's naming rules. A leading dash is
// refused as well, since a command line would read it as an option.
bool is_short_branch(std::string_view text) {
    if (text.empty() || text.starts_with("refs/") || text.starts_with('-')) return false;
    if (text.back() == '.' || text.back() == '/') return false;
    // In Git's revision syntax ".." forms a range and "@{" opens a reflog or upstream expression,
    // so neither may be part of a name.
    if (text.find("..") != std::string_view::npos || text.find("@{") != std::string_view::npos) return false;
    if (std::any_of(text.begin(), text.end(), [](char c) { return is_forbidden_ref_byte(static_cast<unsigned char>(c)); }))
        return false;
    std::size_t start = 0;
    // Walks the components between slashes; a missing next slash makes the end the text's size.
    // For "feat/x", of size 6, the first pass takes "feat" and sets start to 5, the second takes
    // "x" and sets start to 7, which ends the loop. In "a//b" the second component is empty and
    // refused.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view component = text.substr(start, end - start);
        if (component.empty() || component.front() == '.') return false;
        // Git reserves the .lock suffix for its lock files, and the rule holds for each component,
        // so "a.lock/b" fails too.
        if (component.size() >= 5 && component.ends_with(".lock")) return false;
        start = end + 1;
    }
    return true;
}

ModelError unreadable(const Record& record, std::string_view detail) {
    return ModelError(ErrorCode::MergeRecordUnreadable,
                      fmt::format("merge record '{}' is unreadable: {}", record.merge_id, detail));
}

// Unlike unreadable, this lets the caller choose both the error code and the phrase after the
// merge id, such as "acceptance input changed".
ModelError finding(const Record& record, ErrorCode code, std::string_view what, std::string_view detail) {
    return ModelError(code, fmt::format("merge record '{}' {}: {}", record.merge_id, what, detail));
}

Result<void> require_text(const Record& record, std::string_view label, std::string_view value) {
    if (qov_core::model::is_blank(value)) return refuse(record, fmt::format("{} is empty", label));
    return {};
}

Result<void> validate_oid(const Record& record, std::string_view label, std::string_view value) {
    if (!is_object_id(value)) return refuse(record, fmt::format("{} is not a lowercase Git object id", label));
    return {};
}

Result<void> validate_sha256(const Record& record, std::string_view label, std::string_view value) {
    if (!is_sha256(value)) return refuse(record, fmt::format("{} is not a lowercase SHA-256", label));
    return {};
}

// An absent digest is accepted; whether it has to be there is for other checks, such as the
// baseline's when the root is selected.
Result<void> validate_optional_sha256(const Record& record, std::string_view label,
                                      const std::optional<std::string>& value) {
    if (!value) return {};
    return validate_sha256(record, label, *value);
}

Result<void> validate_portable_id(const Record& record, std::string_view label, std::string_view prefix,
                                  std::string_view value) {
    if (!is_portable_id(prefix, value))
        return refuse(record, fmt::format("{} is not a portable {} identifier", label, prefix));
    return {};
}

// The root's id is tested first because it is a fixed value outside the "mem_" form that member
// ids must have.
Result<void> validate_target_id(const Record& record, std::string_view label, std::string_view value) {
    if (value == root_target) return {};
    return validate_portable_id(record, label, "mem_", value);
}

Result<void> validate_short_branch(const Record& record, std::string_view label, std::string_view value) {
    if (!is_short_branch(value)) return refuse(record, fmt::format("{} is not a canonical short local branch", label));
    return {};
}

// A canonical message is a body followed by exactly the trailers built from the two ids. Without
// those trailers the body becomes an empty view, which the blank test refuses. The body may hold
// no carriage return or NUL and may not end in a newline, so "Merge x\n" before the trailers fails
// while "Merge x" passes.
bool is_canonical_commit_message(std::string_view message, std::string_view merge_id, std::string_view operation_id) {
    const std::string suffix = merge::acceptance::message_trailers(merge_id, operation_id);
    const std::string_view body =
        message.ends_with(suffix) ? message.substr(0, message.size() - suffix.size()) : std::string_view();
    return !qov_core::model::is_blank(body) && body.find('\r') == std::string_view::npos &&
           body.find('\0') == std::string_view::npos && !body.ends_with('\n');
}

// The ids come from the record itself, so a message carrying another merge's or operation's
// trailers is refused.
Result<void> validate_commit_message(const Record& record, std::string_view message) {
    if (!is_canonical_commit_message(message, record.merge_id, record.operation_id))
        return refuse(record, "participant commit message is not canonical");
    return {};
}

// Commit and branch are optional and checked only when present. The path parser's message is
// passed on in the refusal.
Result<void> validate_lock_member(const Record& record, const v1::acceptance::AcceptedLockMemberV1& row) {
    if (auto path = workspace::MemberPath::parse(row.path); !path)
        return refuse(record, fmt::format("accepted lock member path is invalid: {}", path.error().message));
    QOV_TRY(validate_portable_id(record, "accepted lock member source_id", "src_", row.source_id));
    if (row.commit) QOV_TRY(validate_oid(record, "accepted lock member commit", *row.commit));
    if (row.branch) QOV_TRY(validate_short_branch(record, "accepted lock member branch", *row.branch));
    return {};
}

// The pending message only has to be non-blank here; the canonical form is asked of the
// participant row's own message. The tree id is checked only when a commit spec is present.
Result<void> validate_pending(const Record& record, std::string_view participant_key,
                              const record_common::PendingMergeAction& action) {
    QOV_TRY(validate_short_branch(record, "pending target branch", action.target_branch));
    QOV_TRY(validate_oid(record, "pending before commit", action.before_commit));
    QOV_TRY(validate_oid(record, "pending source commit", action.source_commit));
    if (action.commit_spec) QOV_TRY(validate_oid(record, "pending tree oid", action.commit_spec->tree_oid));
    return require_text(record, fmt::format("participants.{}.pending_action.commit_message", participant_key),
                        action.commit_message);
}

// Each field is optional by itself, so a row with none of them passes, as does an empty list.
Result<void> validate_preservation_evidence(const Record& record,
                                            const std::vector<record_common::PreservationEvidence>& rows) {
    for (const record_common::PreservationEvidence& row : rows) {
        if (row.backup_ref) QOV_TRY(require_text(record, "preservation backup ref", *row.backup_ref));
        if (row.backup_commit) QOV_TRY(validate_oid(record, "preservation backup commit", *row.backup_commit));
        if (row.stash_id) QOV_TRY(require_text(record, "preservation stash id", *row.stash_id));
        if (row.stash_object_id)
            QOV_TRY(validate_oid(record, "preservation stash object id", *row.stash_object_id));
    }
    return {};
}

Result<void> validate_preservation_object_ids(const Record& record) {
    if (!record.pending_preservation) return {};
    // Only the stash alternative is examined; another kind of pending action, or a stash with no
    // object id yet, passes.
    const auto* stash = std::get_if<v1::journal::PendingPreservationActionV1::Stash>(&record.pending_preservation->value);
    if (!stash || !stash->stash_object_id) return {};
    const v1::journal::GitObjectIdV1& id = *stash->stash_object_id;
    // The algorithm fixes the width, which is stricter than validate_oid: 64 hex digits marked
    // Sha1 are refused here, though is_object_id would accept them.
    const std::size_t width = id.algorithm == v1::journal::GitObjectAlgorithmV1::Sha1 ? 40 : 64;
    if (id.digest_hex.size() != width || !is_lower_hex_text(id.digest_hex))
        return refuse(record, "pending preservation object id is inconsistent with its algorithm");
    return {};
}

namespace {

// Schema and version are compared with the current ones before any other field is examined, so a
// record of another version is refused for that reason first. The creation time has to be
// non-blank but is not parsed.
Result<void> validate_envelope(const Record& record) {
    const auto& current = merge::model::version::current_record_version;
    if (record.schema != current.schema || record.record_schema_version != current.version)
        return refuse(record, "the v1 envelope is inconsistent");
    QOV_TRY(validate_portable_id(record, "workspace_id", "ws_", record.workspace_id));
    QOV_TRY(validate_portable_id(record, "operation_id", "op_", record.operation_id));
    if (!is_portable_slug(record.merge_id)) return refuse(record, "merge_id is not a portable slug");
    QOV_TRY(require_text(record, "writer_version", record.writer_version));
    QOV_TRY(require_text(record, "source_ref", record.source_ref));
    return require_text(record, "created_at", record.created_at);
}

// Checks form only. Whether the digests match the texts and the root fields fit the participants
// is left to validate_v1_baseline, which runs later.
Result<void> validate_baseline_fields(const Record& record) {
    const record_common::MergeBaseline& b = record.baseline;
    QOV_TRY(validate_sha256(record, "baseline.lock_sha256", b.lock_sha256));
    QOV_TRY(validate_sha256(record, "baseline.manifest_sha256", b.manifest_sha256));
    QOV_TRY(validate_optional_sha256(record, "baseline.lock_commit_sha256", b.lock_commit_sha256));
    QOV_TRY(validate_optional_sha256(record, "baseline.manifest_commit_sha256", b.manifest_commit_sha256));
    if (b.root_head) QOV_TRY(validate_oid(record, "baseline.root_head", *b.root_head));
    if (b.root_branch) QOV_TRY(validate_short_branch(record, "baseline.root_branch", *b.root_branch));
    return {};
}

// The selected targets as a set of views into the record, for the participant rows.
Result<std::set<std::string_view>> validate_selected_targets(const Record& record) {
    // The views point at the strings in selected_targets, so the returned set must not outlive the
    // record or a change to that list.
    std::set<std::string_view> seen;
    for (const std::string& target : record.selected_targets) {
        QOV_TRY(validate_target_id(record, "selected target", target));
        if (!seen.insert(target).second) return refuse(record, fmt::format("selected target '{}' is duplicated", target));
        if (!record.participants.contains(target))
            return refuse(record, fmt::format("selected target '{}' has no participant", target));
    }
    if (seen.empty()) return refuse(record, "selected target set is empty");
    // The emptiness test above makes back() valid here. The root may be absent, but when selected
    // it has to come last.
    if (seen.contains(root_target) && record.selected_targets.back() != root_target)
        return refuse(record, "selected root is not the final target");
    // Every target is already known to be unique and to have a participant, so equal sizes prove
    // the two sets equal. Targets a and b with participants a, b and c give 2 against 3 and are
    // refused.
    if (record.participants.size() != seen.size()) return refuse(record, "participant keys do not equal selected targets");
    return seen;
}

// The rules on one participant row alone.
Result<void> validate_participant(const Record& record, const std::string& key,
                                  const record_common::MergeParticipantRecord& row) {
    // Kind and key must agree both ways: a root row needs the root id and the root path, and a row
    // of any other kind must not use the root id.
    const bool identity_holds = row.target_kind == lifecycle::MergeTargetKind::Root
                                    ? key == root_target && row.path == qov_core::model::root_member_path
                                    : key != root_target;
    if (!identity_holds) return refuse(record, fmt::format("participant '{}' target identity is inconsistent", key));
    // The root's path was compared with its fixed value above, so only member paths go through the
    // parser.
    if (row.target_kind == lifecycle::MergeTargetKind::Member) {
        if (auto path = workspace::MemberPath::parse(row.path); !path)
            return refuse(record, fmt::format("participant '{}' path is invalid: {}", key, path.error().message));
    }
    QOV_TRY(validate_short_branch(record, fmt::format("participants.{}.target_branch", key), row.target_branch));
    QOV_TRY(validate_oid(record, fmt::format("participants.{}.before_commit", key), row.before_commit));
    QOV_TRY(validate_oid(record, fmt::format("participants.{}.source_commit", key), row.source_commit));
    QOV_TRY(validate_commit_message(record, row.commit_message));
    // The result and the expected merge head are optional, and only their form is checked; whether
    // they suit the row's state is not decided here.
    if (row.resulting_commit)
        QOV_TRY(validate_oid(record, fmt::format("participants.{}.resulting_commit", key), *row.resulting_commit));
    if (row.expected_merge_head)
        QOV_TRY(validate_oid(record, fmt::format("participants.{}.expected_merge_head", key), *row.expected_merge_head));
    for (const record_common::ConflictFileEvidence& file : row.conflict_snapshot) {
        QOV_TRY(require_text(record, "conflict path", file.path));
        QOV_TRY(validate_sha256(record, "conflict evidence sha256", file.sha256));
    }
    if (row.pending_action) QOV_TRY(validate_pending(record, key, *row.pending_action));
    return validate_preservation_evidence(record, row.preservation);
}

// A record without an accepted workspace passes. Otherwise only the form of its fields is checked,
// not whether they follow from the rest of the record.
Result<void> validate_accepted_fields(const Record& record) {
    if (!record.accepted_workspace) return {};
    const v1::acceptance::AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    QOV_TRY(validate_sha256(record, "accepted_workspace.operation_baseline_lock_sha256",
                            accepted.operation_baseline_lock_sha256));
    QOV_TRY(validate_sha256(record, "accepted_workspace.metadata_base.manifest_sha256",
                            accepted.metadata_base.manifest_sha256));
    QOV_TRY(validate_sha256(record, "accepted_workspace.metadata_base.lock_sha256", accepted.metadata_base.lock_sha256));
    QOV_TRY(validate_sha256(record, "accepted_workspace.lock.sha256", accepted.lock.sha256));
    for (const auto& [id, entry] : accepted.member_audit) {
        QOV_TRY(validate_portable_id(record, "accepted member id", "mem_", id));
        // Verdicts other than these two have only their member id checked.
        if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&entry.value)) {
            QOV_TRY(validate_short_branch(record, "accepted integration branch", selected->integration.branch));
            QOV_TRY(validate_oid(record, "accepted before commit", selected->integration.before_commit));
            QOV_TRY(validate_oid(record, "accepted resulting commit", selected->integration.resulting_commit));
            QOV_TRY(validate_short_branch(record, "accepted checkout branch", selected->final_checkout.branch));
            QOV_TRY(validate_oid(record, "accepted checkout commit", selected->final_checkout.commit));
            QOV_TRY(validate_lock_member(record, selected->lock_member));
        } else if (const auto* present = std::get_if<MemberAcceptanceV1::UnselectedPresent>(&entry.value)) {
            QOV_TRY(validate_lock_member(record, present->lock_member));
        }
    }
    return {};
}

}  // namespace

// Tells whether a row's own checks may be skipped because an equal row stood under the same key in
// the accepted record. Both ids must match as well, since the commit message rule depends on them:
// the same row under another merge id would need different trailers. The caller must pass a record
// that already passed validation, or null for none.
bool row_accepted_before(const Record* accepted, const Record& record, std::string_view key,
                         const record_common::MergeParticipantRecord& row) {
    if (accepted == nullptr || accepted->merge_id != record.merge_id || accepted->operation_id != record.operation_id ||
        accepted->mode != record.mode) {
        return false;
    }
    const auto found = accepted->participants.find(std::string(key));
    return found != accepted->participants.end() && found->second == row;
}

// With no accepted record, every participant row gets its full check.
Result<void> validate_common_v1_record(const Record& record) { return validate_common_v1_record(record, nullptr); }

Result<void> validate_common_v1_record(const Record& record, const Record* accepted) {
    QOV_TRY(validate_envelope(record));
    QOV_TRY(validate_baseline_fields(record));
    // The set views the record's own strings and is used only within this call, while the record
    // is unchanged.
    const std::set<std::string_view> selected = QOV_TRY(validate_selected_targets(record));
    for (const auto& [key, row] : record.participants) {
        // The id's own rule is one of the row's: an accepted row's key passed it.
        const bool kept = row_accepted_before(accepted, record, key, row);
        if (!kept) QOV_TRY(validate_target_id(record, "participant id", key));
        // Being selected depends on the record rather than on the row, so this is tested for kept
        // rows too.
        if (!selected.contains(key)) return refuse(record, fmt::format("participant '{}' is not selected", key));
        if (!kept) QOV_TRY(validate_participant(record, key, row));
    }
    // Runs on every call, even when all rows were kept. By now the digests have the right form and
    // the selected targets are unique and have participants, so a refusal from here concerns the
    // baseline's content.
    QOV_TRY(baseline::validate_v1_baseline(record));
    QOV_TRY(validate_accepted_fields(record));
    // Publication keeps its own preservation rows for the root, held to the same rules as those of
    // a participant.
    if (record.publication) QOV_TRY(validate_preservation_evidence(record, record.publication->root_preservation));
    return validate_preservation_object_ids(record);
}

}  // namespace qov_core::workspace_ops::merge::v1_validate::common
