/*
 * Turns the path stored in a merge record into a location under the workspace root, or refuses it.
 * A root participant is settled by comparing strings alone. A member path is parsed first, then
 * walked from the root downwards with one metadata lookup per prefix. All refusals go through one
 * helper, so each carries the target id and the stored path.
 */
#include "workspace_ops/merge/status/participant_path.hpp"

#include <fmt/format.h>

#include "workspace/member_path.hpp"

namespace qov_core::workspace_ops::merge::status {

namespace {

qov_core::model::ModelError invalid_path(ErrorCode code, std::string_view detail, std::string_view target_id,
                                         std::string_view path) {
    qov_core::model::ModelError error(code, fmt::format("invalid durable participant path: {}", detail));
    error.member_id = std::string(target_id);
    error.member_path = std::string(path);
    return error;
}

}  // namespace

Result<std::filesystem::path> validated_participant_path(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& root, std::string_view target_id,
                                                         const model::common::MergeParticipantRecord& participant) {
    const std::string& path = participant.path;
    if (participant.target_kind == model::lifecycle::MergeTargetKind::Root) {
        if (path != ".") {
            return fail(invalid_path(ErrorCode::MergeRecordUnreadable, "root participant path must be '.'", target_id,
                                     path));
        }
        return root;
    }
    // Parsing comes before the first lookup, so a malformed path is refused without touching the
    // file system.
    auto parsed = workspace::MemberPath::parse(path);
    if (!parsed) return fail(invalid_path(ErrorCode::MergeRecordUnreadable, parsed.error().message, target_id, path));

    std::filesystem::path prefix = root;
    std::string_view rest = parsed->str();
    // For "libs/core" this looks up root/libs, then root/libs/core. The last component is checked
    // too, so a link standing in for the member directory itself is refused.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        // Without the npos case, slash + 1 would wrap to 0 and the loop would meet the same last
        // component forever.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty()) continue;
        prefix /= component;
        const auto found = fs.metadata(prefix);
        if (!found) {
            // Nothing can exist below a missing prefix, so the remaining components need no
            // lookup.
            if (found.error().kind == filesystem::IoErrorKind::NotFound) break;
            return fail(invalid_path(ErrorCode::IoError, found.error().text(), target_id, path));
        }
        if (found->kind != filesystem::FsKind::Directory) {
            return fail(invalid_path(ErrorCode::PathEscape,
                                     "durable participant path crosses a symlink or non-directory", target_id, path));
        }
    }
    return root / parsed->str();
}

}  // namespace qov_core::workspace_ops::merge::status
