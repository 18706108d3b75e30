#include "repo_inspect_objects.hpp"

#include <fmt/format.h>

#include "repo_inspect_oid.hpp"
#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::objects {

namespace read_error = qov_repo_contract::read_error;
using qov_repo_contract::ObjectFormat;
using qov_repo_contract::ObjectId;
using qov_repo_contract::ObjectKind;
using qov_repo_contract::ObjectRecord;
using qov_repo_contract::ReadError;

namespace {

// Adds the converted id to the edges, or gives the Corrupt error of an id that does not fit.
std::optional<ReadError> add_edge(std::vector<ObjectId>& edges, ObjectFormat format, const ObjectId& of,
                                  const git_oid* edge) {
    auto converted = oid::to_contract_oid(format, *edge);
    if (!converted) return read_error::Corrupt{of, converted.error()};
    edges.push_back(std::move(*converted));
    return std::nullopt;
}

}  // namespace

std::expected<ObjectRecord, ReadError> read_object(git_repository* repository, ObjectFormat format,
                                                   const ObjectId& id, std::uint64_t limit) {
    const auto git_id = oid::to_git_oid(id);
    if (!git_id) return std::unexpected(read_error::Failed{git_id.error()});
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repository) != 0) {
        return std::unexpected(read_error::Failed{support::libgit2_message()});
    }
    const support::Odb odb(raw_odb);

    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = git_odb_read_header(&size, &type, odb.get(), &*git_id);
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::unexpected(read_error::Missing{id});
    }
    if (rc != 0) {
        return std::unexpected(read_error::Failed{fmt::format("{}: {}", id.to_hex(), support::libgit2_message())});
    }
    if (size > limit) return std::unexpected(read_error::TooLarge{id, size, limit});

    ObjectRecord record{id, {}, size, ObjectKind::Blob};
    const auto corrupt = [&]() -> ReadError { return read_error::Corrupt{id, support::libgit2_message()}; };
    switch (type) {
        case GIT_OBJECT_COMMIT: {
            git_commit* raw = nullptr;
            if (git_commit_lookup(&raw, repository, &*git_id) != 0) return std::unexpected(corrupt());
            const support::Commit commit(raw);
            record.kind = ObjectKind::Commit;
            if (auto error = add_edge(record.edges, format, id, git_commit_tree_id(commit.get()))) {
                return std::unexpected(std::move(*error));
            }
            const unsigned parents = git_commit_parentcount(commit.get());
            for (unsigned i = 0; i < parents; ++i) {
                const git_oid* parent = git_commit_parent_id(commit.get(), i);
                if (parent == nullptr) return std::unexpected(corrupt());
                if (auto error = add_edge(record.edges, format, id, parent)) return std::unexpected(std::move(*error));
            }
            break;
        }
        case GIT_OBJECT_TREE: {
            git_tree* raw = nullptr;
            if (git_tree_lookup(&raw, repository, &*git_id) != 0) return std::unexpected(corrupt());
            const support::Tree tree(raw);
            record.kind = ObjectKind::Tree;
            const std::size_t count = git_tree_entrycount(tree.get());
            for (std::size_t i = 0; i < count; ++i) {
                const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
                // A submodule's commit lives in another repository.
                if (git_tree_entry_filemode_raw(entry) == 0160000) continue;
                if (auto error = add_edge(record.edges, format, id, git_tree_entry_id(entry))) {
                    return std::unexpected(std::move(*error));
                }
            }
            break;
        }
        case GIT_OBJECT_BLOB: record.kind = ObjectKind::Blob; break;
        case GIT_OBJECT_TAG: {
            git_tag* raw = nullptr;
            if (git_tag_lookup(&raw, repository, &*git_id) != 0) return std::unexpected(corrupt());
            const support::Tag tag(raw);
            record.kind = ObjectKind::Tag;
            if (auto error = add_edge(record.edges, format, id, git_tag_target_id(tag.get()))) {
                return std::unexpected(std::move(*error));
            }
            break;
        }
        default: return std::unexpected(read_error::Corrupt{id, "the object store did not report a kind"});
    }
    return record;
}

}  // namespace qov_repo_inspect::objects
