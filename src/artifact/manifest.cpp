/*
 * Reads, checks and writes the workspace manifest. A read goes from bytes to UTF-8 text to a
 * parsed record to validate, and a failure at any of these steps leaves through
 * workspace_path_hint. A write runs the other way: to_yaml validates and renders, stage_durably
 * puts the text in a temporary file, and publish_conf_files moves it into place. Validation stops
 * at the first broken rule, so the order of the checks decides which error a user sees.
 */
#include "artifact/manifest.hpp"

#include <fmt/format.h>

#include "artifact/artifact_yaml.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/conf_write.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/names.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::artifact {

namespace {

Result<void> validate_desired(const DesiredRefArtifact& desired) {
    // Comparing the optional with false is true only for a present false; an absent value passes
    // on to the count below.
    if (desired.local_only == false) {
        return fail(ErrorCode::InvalidRequest, "desired.local_only must be true when present");
    }
    QOV_TRY(validate_optional_text("desired.branch", desired.branch));
    QOV_TRY(validate_optional_text("desired.commit", desired.commit));
    QOV_TRY(validate_optional_text("desired.git_tag", desired.git_tag));
    // Each present field counts as one target, and local_only counts only when true. A branch
    // alone gives 1 and is accepted; a branch with a commit gives 2, an empty record gives 0, and
    // both are refused.
    const int targets = int(desired.branch.has_value()) + int(desired.commit.has_value()) +
                        int(desired.git_tag.has_value()) + int(desired.local_only == true);
    if (targets != 1) return fail(ErrorCode::InvalidRequest, "desired ref must specify exactly one target");
    return {};
}

Result<void> validate_remotes(const std::vector<RemoteArtifact>& remotes) {
    // Names are compared before any remote's own fields are looked at.
    for (std::size_t i = 0; i < remotes.size(); ++i) {
        // Each name is compared with the ones before it, so two remotes with empty names are
        // reported as a duplicate, not as an empty name.
        for (std::size_t j = 0; j < i; ++j) {
            if (remotes[j].name == remotes[i].name) {
                return fail(ErrorCode::InvalidRequest, fmt::format("duplicate remote name '{}'", remotes[i].name));
            }
        }
    }
    for (const RemoteArtifact& remote : remotes) {
        QOV_TRY(require_non_empty("remote.name", remote.name));
        QOV_TRY(require_non_empty("remote.url", remote.url));
    }
    return {};
}

}  // namespace

Result<void> ManifestArtifact::validate() const {
    QOV_TRY(require_schema(schema, manifest_schema));
    QOV_TRY(parse_id("workspace.id", "ws_", workspace.id));
    std::vector<workspace::MemberPath> active_paths;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ManifestMember& member = members[i];
        QOV_TRY(parse_id("member.id", "mem_", member.id));
        QOV_TRY(parse_id("member.source_id", "src_", member.source_id));
        // Parsed for detached members too, so a malformed path is refused even where the member
        // takes no part in the path set check.
        auto path = QOV_TRY(workspace::MemberPath::parse(member.path));
        if (member.desired) QOV_TRY(validate_desired(*member.desired));
        QOV_TRY(validate_remotes(member.remotes));
        // Looks back over all earlier members, detached ones included: an id stays taken after its
        // member is detached.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].id == member.id) {
                return fail(ErrorCode::InvalidRequest, fmt::format("duplicate member id '{}'", member.id));
            }
        }
        // A detached member keeps its entry and may keep a path an active member uses.
        if (member.active) active_paths.push_back(std::move(path));
    }
    return workspace::validate_member_path_set(active_paths);
}

Result<ManifestArtifact> ManifestArtifact::from_yaml(std::string_view text) {
    auto manifest = QOV_TRY(parse_artifact<ManifestArtifact>(text));
    QOV_TRY(manifest.validate());
    return manifest;
}

Result<std::string> ManifestArtifact::to_yaml() const {
    QOV_TRY(validate());
    // The header's lines start with #, which YAML reads as comments, so from_yaml accepts the text
    // with the header in front.
    return std::string(manifest_header) + QOV_TRY(render_artifact(*this));
}

ModelError manifest_io_error(const filesystem::IoError& error) {
    using filesystem::IoErrorKind;
    // Any kind other than these two becomes ManifestInvalid, including the InvalidData that
    // utf8_text gives for bytes that are not UTF-8.
    const ErrorCode code = error.kind == IoErrorKind::NotFound           ? ErrorCode::ManifestNotFound
                           : error.kind == IoErrorKind::PermissionDenied ? ErrorCode::PermissionDenied
                                                                         : ErrorCode::ManifestInvalid;
    return ModelError(code, error.text());
}

ModelError workspace_path_hint(const std::filesystem::path& root, ModelError error) {
    const auto parts = filesystem::path_components(root.native());
    // A root without a final ordinary name has nothing to compare with the tokens, and back() must
    // not be called on an empty list.
    if (parts.empty() || parts.back().kind != filesystem::PathComponent::Kind::Normal) return error;
    const std::string_view last = parts.back().text;
    // For a root of /work/@all the last component is @all, so the message gains the advice to use
    // --target @all; the error code stays as it was.
    if (last == "@all" || last == "@root") {
        error.message += fmt::format(
            "; workspace directory is {}. --root expects a directory path; to select repositories use --target {}",
            root.native(), last);
    }
    return error;
}

Result<ManifestArtifact> read_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    // The steps sit in a lambda so that their early returns all come back to one place, where the
    // hint is applied.
    auto read = [&]() -> Result<ManifestArtifact> {
        const std::filesystem::path path = root / manifest_file;
        // The system's text names no file: the manifest's path follows it.
        auto at_path = [&](ModelError error) {
            error.message = fmt::format("{}: {}", error.message, path.native());
            return error;
        };
        auto bytes = fs.read(path);
        if (!bytes) return fail(at_path(manifest_io_error(bytes.error())));
        auto text = utf8_text(*bytes);
        if (!text) return fail(at_path(manifest_io_error(text.error())));
        // Parse and validation errors pass on without the manifest's path, which at_path adds only
        // to read and decoding failures.
        return ManifestArtifact::from_yaml(*text);
    };
    auto manifest = read();
    if (!manifest) return fail(workspace_path_hint(root, std::move(manifest).error()));
    return manifest;
}

Result<ManifestArtifact> read_manifest(const std::filesystem::path& root) {
    return read_manifest_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<void> write_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               const ManifestArtifact& manifest) {
    const std::filesystem::path target = root / manifest_file;
    // Rendered before staging, so an invalid manifest touches no file. The text must stay alive
    // until stage_durably returns, because the span only points into it.
    const std::string text = QOV_TRY(manifest.to_yaml());
    auto staged = QOV_TRY(stage_durably(fs, target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    const StagedConfFile files[] = {{std::move(staged), target}};
    return publish_conf_files(fs, root, files);
}

}  // namespace qov_core::artifact
