#pragma once

// Splits the operands a user gave before any "--" into revisions and paths the way Git does for
// its own commands: a revision resolves in one of the workspace's repositories, a path exists in
// the workspace, and an operand that is both or neither is refused with Git's "ambiguous
// argument" wording, naming the command as the user typed it. Shared by the diff and the commit
// log. The resolver is a callable so that tests can see which repositories were asked.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/manifest.hpp"
#include "model/result.hpp"

namespace qov_core::diff::classify {

using std::filesystem::path;

// Whether the text resolves to an object in one of the candidate repositories.
using RevResolver = std::function<Result<bool>(std::span<const path> candidates, std::string_view text)>;

struct RevContext {
    std::vector<path> candidates;  // in the order they are asked
    path base;                     // relative operands are taken against it
    path workspace_root;
    RevResolver resolver;
};

struct ClassifiedOperands {
    std::vector<std::string> revisions;  // as written, in input order
    std::vector<std::string> paths;

    friend bool operator==(const ClassifiedOperands&, const ClassifiedOperands&) = default;
};

// The workspace root (not examined), then the checkout of every active Git member that is a
// repository, in manifest order. A member whose probe fails is left out.
std::vector<path> candidate_repos(const path& workspace_root, const artifact::ManifestArtifact& manifest);

// True as soon as a candidate, in order, is a repository in which the text names an object.
// Failures of one candidate are passed over; it never fails. Each question opens the repository
// afresh.
Result<bool> default_rev_resolver(std::span<const path> candidates, std::string_view text);

// `classify_operands_for_command` labelled "qov diff".
Result<ClassifiedOperands> classify_operands(std::span<const std::string> operands, const RevContext& context);

Result<ClassifiedOperands> classify_operands_for_command(std::span<const std::string> operands,
                                                         const RevContext& context, std::string_view command);

}  // namespace qov_core::diff::classify
