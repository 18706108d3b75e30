#include "diff/classify.hpp"

#include <system_error>

#include <fmt/format.h>

#include "diff/operands.hpp"
#include "git/backend.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_ops/pathspec_routing.hpp"

namespace qov_core::diff::classify {

namespace {

using workspace_ops::normalize_path::lexical_normalize;

// Git and the file system take C strings: a text with a NUL byte would be cut short and name
// something other than what was written, so it is neither a revision nor a path.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool exists_in_workspace(std::string_view operand, const RevContext& context) {
    if (holds_nul(operand)) return false;
    const path given(operand);
    const path location = lexical_normalize(given.is_absolute() ? given : context.base / given);
    if (!workspace_ops::pathspec_routing::starts_with_components(location, lexical_normalize(context.workspace_root))) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(location, ec));
}

// A range by its spelling alone. A side that touches a "/" ("../x", "dir/../y") can name no
// revision, since no ref name begins or ends with "/", so such an operand is a path or nothing,
// and is looked at like any other; otherwise no path that climbs a directory could be given.
bool spelled_as_range(std::string_view operand) {
    const auto split = operands::split_range(operand);
    return split && !split->left.ends_with('/') && !split->right.starts_with('/');
}

enum class Ambiguity { RevisionAfterPath, Neither, Both };

ModelError ambiguous(Ambiguity kind, std::string_view operand, std::string_view command) {
    std::string_view why;
    switch (kind) {
        case Ambiguity::RevisionAfterPath: why = "a revision cannot follow a path operand"; break;
        case Ambiguity::Neither: why = "unknown revision or path not in the working tree"; break;
        case Ambiguity::Both: why = "both a revision and a path exist"; break;
    }
    return ModelError(ErrorCode::InvalidRequest,
                      fmt::format("ambiguous argument '{}': {}. Use '--' to separate paths from revisions, like "
                                  "this:\n'{} [<revision>...] -- [<file>...]'",
                                  operand, why, command));
}

}  // namespace

std::vector<path> candidate_repos(const path& workspace_root, const artifact::ManifestArtifact& manifest) {
    const auto git = git::Git2Repository::make();
    std::vector<path> out{workspace_root};
    for (const auto& member : manifest.members) {
        if (!member.active || member.type != artifact::ArtifactSourceKind::Git) continue;
        path checkout = workspace_root / member.path;
        if (git.is_repository(checkout).value_or(false)) out.push_back(std::move(checkout));
    }
    return out;
}

Result<bool> default_rev_resolver(std::span<const path> candidates, std::string_view text) {
    if (holds_nul(text)) return false;
    const auto git = git::Git2Repository::make();
    const std::string revision(text);
    for (const path& candidate : candidates) {
        if (!git.is_repository(candidate).value_or(false)) continue;
        const auto id = git.read_ref(candidate, revision);
        if (id && id->has_value()) return true;
    }
    return false;
}

Result<ClassifiedOperands> classify_operands(std::span<const std::string> operands, const RevContext& context) {
    return classify_operands_for_command(operands, context, "qov diff");
}

Result<ClassifiedOperands> classify_operands_for_command(std::span<const std::string> operands,
                                                         const RevContext& context, std::string_view command) {
    ClassifiedOperands out;
    bool path_seen = false;
    const auto resolves = [&](std::string_view operand) { return context.resolver(context.candidates, operand); };
    for (const std::string& operand : operands) {
        if (operand.starts_with('+') || spelled_as_range(operand)) {
            if (path_seen) return fail(ambiguous(Ambiguity::RevisionAfterPath, operand, command));
            out.revisions.push_back(operand);
            continue;
        }
        const bool exists = exists_in_workspace(operand, context);
        if (path_seen) {
            // Once paths began, a path need not exist any more (a deleted file is still a path), but
            // a revision may not come back.
            if (!exists && QOV_TRY(resolves(operand))) {
                return fail(ambiguous(Ambiguity::RevisionAfterPath, operand, command));
            }
            out.paths.push_back(operand);
            continue;
        }
        const bool revision = QOV_TRY(resolves(operand));
        if (revision && exists) return fail(ambiguous(Ambiguity::Both, operand, command));
        if (revision) {
            out.revisions.push_back(operand);
        } else if (exists) {
            out.paths.push_back(operand);
            path_seen = true;
        } else {
            return fail(ambiguous(Ambiguity::Neither, operand, command));
        }
    }
    return out;
}

}  // namespace qov_core::diff::classify
