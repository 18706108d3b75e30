/*
 * Supplies canned data for installer tests: ports primed with one snapshot and two observations, a
 * builder for captured repositories, and a family view with one member. Nothing here touches the
 * disk; the paths are only values.
 */
#include "install_fakes.hpp"

namespace qov_workspace_install_test {

FakePorts::FakePorts()
    : snapshot(wi::SourceSnapshot{{captured(qov_repo_contract::RepoKey::root())}, "digest", std::nullopt}),
      observations{wi::DestinationObservation{}, wi::DestinationObservation{true, true, true, false, false,
                                                                            PointerObservation::Matches, {}, {}}} {}

wi::CapturedRepository captured(qov_repo_contract::RepoKey key, std::vector<std::string> branches,
                                std::vector<std::string> remotes) {
    // The root key gives /work/proj itself; a member key such as mem_a gives /work/proj/mem_a,
    // with .git below it.
    const fs::path root = key.is_root() ? fs::path("/work/proj") : fs::path("/work/proj") / key.member_id();
    qov_repo_contract::RepositoryInfo info{root, root / ".git", root / ".git",
                                           qov_repo_contract::head::Unborn{"refs/heads/main"}, false,
                                           qov_repo_contract::ObjectFormat::Sha1};
    return wi::CapturedRepository{std::move(info), std::move(branches), std::move(remotes), std::move(key),
                                  std::nullopt};
}

FamilyView view_with_member() {
    FamilyView view{*FamilyId::make("fam_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), *AllocationId::make("alloc_root"), {}};
    // The ids are dereferenced unchecked, so the literals must remain ones that make accepts. The
    // row is already Ready, under the name "taken".
    view.members.emplace(nm("taken"), MemberRow{"../ws-taken", qov_family_model::MemberKind::Checkout,
                                                qov_family_model::RowState::Ready, *AllocationId::make("alloc_taken"),
                                                ".", CloneMode::Verbatim, std::nullopt});
    return view;
}

}  // namespace qov_workspace_install_test
