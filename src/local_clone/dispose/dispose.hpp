#pragma once

// The local dispose and disband commands. Keeping or deleting one member clone opens the family
// under its lock (taken without waiting, held until the command ends, released on every path),
// hands the decision and its steps to the disposal procedure with the system's ports, and turns
// the outcome into a one-line report or an error whose message says what stood in the way, how to
// go on, and which durable steps were already taken. Disbanding removes every member's family
// pointer and marker, then the family index; every workspace tree stays. Nothing is retried or
// rolled back: a disband stopped at a member keeps the index, and repeating it finishes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "family_model.hpp"
#include "family_store.hpp"
#include "filesystem/file_system.hpp"
#include "local_clone/adapters/merge_probe.hpp"
#include "local_disposal.hpp"
#include "model/error.hpp"
#include "model/result.hpp"

namespace qov_core::local_clone::dispose {

// The store-error labels of the three commands.
inline constexpr std::string_view keep_label = "local dispose --keep";
inline constexpr std::string_view delete_label = "local dispose";
inline constexpr std::string_view disband_label = "local disband";

// A family opened for one member's disposal, its lock held by `session`.
struct OpenDisposal {
    std::filesystem::path root;  // canonical: the root the lock was taken on
    qov_family_store::LockedFamilySession session;
    qov_family_model::FamilyView view;  // read under the lock
    // The member's recorded directory (the root joined with its row's path, normalised lexically),
    // or the root joined with the member's name when the view has no such row.
    std::filesystem::path path;
};

struct KeepReport {
    std::filesystem::path path;
    std::vector<qov_local_disposal::DisposeEffect> effects;

    // "detached local clone `{}`: row removed, ...; every file at {} is retained".
    std::string message(const qov_family_model::MemberName& member) const;
};

struct DeleteReport {
    std::filesystem::path path;
    std::vector<qov_local_disposal::DisposeEffect> effects;
    std::vector<qov_local_disposal::HazardWaiver> waivers;  // as requested, in order

    // The deleted-clone text (with "; forced past: ..." when waivers were named), or the stale-row
    // text when nothing stood at the path.
    std::string message(const qov_family_model::MemberName& member) const;
};

struct DisbandReport {
    std::string family_id;
    std::vector<qov_family_model::MemberName> pointers;   // whose pointer was removed
    std::vector<qov_family_model::MemberName> markers;    // whose allocation marker was removed
    std::vector<qov_family_model::MemberName> held_none;  // that held neither
    bool index_removed = true;

    std::string message() const;
};

// `working_directory` is the caller's, as given; `workspace_root` the request's workspace. The
// ports read workspace files through `fs`; `open_merge_probe` tells whether the member has an open
// merge.
Result<KeepReport> keep(const filesystem::FileSystem& fs, std::string_view working_directory,
                        std::string_view workspace_root, const qov_family_model::MemberName& member,
                        const adapters::MergeProbe& open_merge_probe);
Result<DeleteReport> delete_member(const filesystem::FileSystem& fs, std::string_view working_directory,
                                   std::string_view workspace_root, const qov_family_model::MemberName& member,
                                   const std::vector<qov_local_disposal::HazardWaiver>& waivers,
                                   const adapters::MergeProbe& open_merge_probe);
// None when the workspace is in no local family.
Result<std::optional<DisbandReport>> disband(std::string_view workspace_root);

// The family of the workspace, locked; store errors carry `label`.
Result<OpenDisposal> open(std::string_view label, std::string_view workspace_root,
                          const qov_family_model::MemberName& member);

// The text made absolute with every link resolved; the text unchanged when that fails.
std::filesystem::path working_directory(std::string_view text);

// "{context}: {detail}; effects: [..]" with the code of the failure's error.
model::ModelError failure_error(std::string_view context, const qov_local_disposal::DisposeFailure& failure);

// Up to 16 texts joined by ", "; past 16, the first 16 and ", and {n} more".
std::string listed(const std::vector<std::string>& texts);
// "`{key}` <{waiver}>: {items}" per finding.
std::vector<std::string> render_findings(const std::vector<qov_local_disposal::HazardFinding>& findings);
// "{kind}: {detail}", or "{kind} `{path}`: {detail}", per reason.
std::vector<std::string> render_reasons(const std::vector<qov_repo_contract::UnknownReason>& reasons);

}  // namespace qov_core::local_clone::dispose
