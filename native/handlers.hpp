#pragma once

// The command handlers the dispatch families call, each under its own name. A handler whose
// command has not landed is the shared stand-in with the handler's signature; when the command
// lands, its header is included here in place of that line.

#include <filesystem>
#include <string>

#include "diff/log_service.hpp"
#include "git/backend.hpp"
#include "handler_stand_in.hpp"
#include "operation/commit_log/output_registry.hpp"
#include "operation/event_sink.hpp"
#include "git/operation_services.hpp"
#include "protocol/generated/commit_log.hpp"
#include "protocol/generated/diff.hpp"
#include "protocol/generated/git_mutation.hpp"
#include "protocol/generated/lifecycle.hpp"
#include "protocol/generated/local_family.hpp"
#include "protocol/generated/merge.hpp"
#include "workspace_ops/handle_materialize.hpp"

namespace qov_core::native::handler_types {

namespace gen = protocol::generated;
using Dir = const std::filesystem::path&;
using Backend = git::Git2Repository&;
using Sink = operation::eventemitter::EventSink&;

// (backend, starting directory, request, operation id)
template <class Response, class Request>
using WithBackend = NotBuilt<Result<Response>(Backend, Dir, Request, std::string)>;
// (backend, starting directory, request, operation id, event sink)
template <class Response, class Request>
using WithEvents = NotBuilt<Result<Response>(Backend, Dir, Request, std::string, Sink)>;

}  // namespace qov_core::native::handler_types

namespace qov_core::workspace_ops::handle_tag {
inline constexpr native::NotBuilt<Result<protocol::generated::TagResponse>(
    const operation_context::OperationServices&, git::Git2Repository&, const std::filesystem::path&,
    protocol::generated::TagRequest, std::string)>
    handle_tag_with_services{};
}

namespace qov_core::workspace_ops::handle_materialize {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::CloneWorkspaceResponse, t::gen::CloneWorkspaceRequest>
    handle_clone_workspace_request{};
}  // namespace qov_core::workspace_ops::handle_materialize

namespace qov_core::workspace_ops::handle_repo_lifecycle {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::CloneRepoMemberResponse, t::gen::CloneRepoMemberRequest>
    handle_clone_repo_member{};
inline constexpr t::WithEvents<t::gen::AttachRepoMemberResponse, t::gen::AttachRepoMemberRequest>
    handle_attach_repo_member{};
}  // namespace qov_core::workspace_ops::handle_repo_lifecycle

namespace qov_core::workspace_ops::push_member {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::PushResponse, t::gen::PushRequest> handle_push_with_events_in{};
}

namespace qov_core::workspace_ops::pull_head_member_preflight {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::PullHeadResponse, t::gen::PullHeadRequest> handle_pull_head_with_events{};
}

namespace qov_core::workspace_ops::handle_stage {
namespace t = native::handler_types;
inline constexpr t::WithBackend<t::gen::StageResponse, t::gen::StageRequest> handle_stage{};
}

namespace qov_core::workspace_ops::handle_commit {
namespace t = native::handler_types;
inline constexpr t::WithBackend<t::gen::CommitResponse, t::gen::CommitRequest> handle_commit{};
}

namespace qov_core::workspace_ops::handle_branch {
namespace t = native::handler_types;
inline constexpr t::WithBackend<t::gen::BranchResponse, t::gen::BranchRequest> handle_branch{};
}

// The stash command: its preamble (invocation, context, guard, configuration gate, manifest and
// lock) and the switch over the five stash operations.
namespace qov_core::workspace_ops::handle_stash {
namespace t = native::handler_types;
inline constexpr t::WithBackend<t::gen::StashResponse, t::gen::StashRequest> handle_stash{};
}

// Both get the resolved invocation directory in place of the starting directory.
namespace qov_core::workspace_ops::merge::runtime::dispatch {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::MergeResponse, t::gen::MergeRequest> handle_merge_with_events{};
}
namespace qov_core::local_clone::family_merge {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::MergeResponse, t::gen::MergeRequest> handle{};
}

namespace qov_core::workspace_ops::handle_local {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::LocalFamilyResponse, t::gen::LocalFamilyRequest> handle_local_family{};
}

namespace qov_core::local_clone::create {
namespace t = native::handler_types;
inline constexpr t::WithEvents<t::gen::CloneLocalWorkspaceResponse, t::gen::CloneLocalWorkspaceRequest> clone_local{};
}

namespace qov_core::operation::commit_log::handler {
inline constexpr native::NotBuilt<Result<protocol::generated::LogResponse>(
    const std::filesystem::path&, protocol::generated::LogRequest, std::string, CommitLogOutputRegistry&)>
    handle_log{};
}

namespace qov_core::diff::handle_diff {
inline constexpr native::NotBuilt<Result<protocol::generated::DiffManifestResponse>(
    const std::filesystem::path&, protocol::generated::DiffRequest, std::string, log_service::DiffLogRegistry&)>
    handle_diff{};
}
