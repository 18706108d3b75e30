/*
 * Derives the default ids of a new member from its path and member id, and finds the members that
 * share a source id.
 */
#include "workspace_ops/member_identity.hpp"

#include "filesystem/names.hpp"
#include "model/text.hpp"

namespace qov_core::workspace_ops::member_identity {

Result<std::string> path_slug(const std::filesystem::path& member_path) {
    const auto parts = filesystem::path_components(member_path.native());
    if (parts.empty() || parts.back().kind != filesystem::PathComponent::Kind::Normal ||
        !model::is_valid_utf8(parts.back().text)) {
        return fail(ErrorCode::InvalidRequest, "member path must have a final component");
    }
    std::string slug;
    // Goes by code point, not by byte, so a two-byte letter such as é becomes one underscore.
    for (const char32_t c : model::code_points(parts.back().text)) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            slug += static_cast<char>(c);
        } else if (c >= U'A' && c <= U'Z') {
            slug += static_cast<char>(c - U'A' + U'a');
        } else {
            slug += '_';
        }
    }
    const auto first = slug.find_first_not_of('_');
    // A name such as --- turns into underscores only and leaves nothing to use as an id.
    if (first == std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "member path does not contain a usable id slug");
    }
    // For __my_repo_ the first kept index is 2 and the last is 8, so 7 characters remain: my_repo.
    return slug.substr(first, slug.find_last_not_of('_') - first + 1);
}

std::string default_source_id(std::string_view member_id) {
    // Drops four characters by count, so mem_tool gives src_tool. The minimum keeps substr from
    // throwing on an id shorter than that, which gives src_ alone.
    return "src_" + std::string(member_id.substr(std::min<std::size_t>(4, member_id.size())));
}

std::vector<std::string> members_with_source_id(const artifact::ManifestArtifact& manifest,
                                                std::string_view source_id) {
    std::vector<std::string> ids;
    for (const auto& member : manifest.members) {
        if (member.source_id == source_id) ids.push_back(member.id);
    }
    return ids;
}

}  // namespace qov_core::workspace_ops::member_identity
