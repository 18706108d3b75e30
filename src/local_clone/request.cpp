/*
 * Checks the fields of clone, family and family merge requests and turns them into narrower types
 * that the commands can use without checking again. Each validator stops at the first fault, so
 * the order of its tests decides which refusal a request with several faults receives. Malformed
 * fields are mostly reported before features that this build does not support.
 */
#include "local_clone/request.hpp"

#include <fmt/format.h>

#include "local_clone/errors.hpp"
#include "local_import.hpp"
#include "model/text.hpp"
#include "workspace_ops/merge/request/validate.hpp"

namespace qov_core::local_clone::request {

namespace {

namespace msg = protocol::messages;

bool blank(const std::string& text) { return model::is_blank(text); }

bool dry_run(const msg::RequestMeta& meta) { return meta.dry_run.value_or(false); }

}  // namespace

bool has_target_selection(const msg::RequestMeta& meta) {
    // A selection that is present but not explicit counts as no selection and is let through.
    return meta.selection && msg::is_explicit(*meta.selection);
}

Result<ValidatedCloneLocal> validate_clone_local(const msg::CloneLocalWorkspaceRequest& request) {
    if (has_target_selection(request.meta)) {
        return fail(ErrorCode::InvalidRequest,
                    "local operations address a whole workspace and do not accept target selection");
    }
    auto name = qov_family_model::MemberName::parse(request.name);
    if (!name) return fail(ErrorCode::InvalidRequest, "invalid clone name: " + name.error().display());
    if (request.branch) {
        // The mode is tested before the text, so a blank branch in verbatim mode is refused for
        // the mode.
        if (request.mode == msg::LocalCloneMode::verbatim) {
            return fail(ErrorCode::InvalidRequest, "-b <branch> is accepted only with --clean or --bare");
        }
        if (blank(*request.branch)) return fail(ErrorCode::InvalidRequest, "-b <branch> must not be empty");
    }
    if (request.dest && blank(*request.dest)) {
        return fail(ErrorCode::InvalidRequest, "dest must not be empty when supplied");
    }
    // Every supplied copy source ends in a refusal: blank text as an invalid request, anything
    // else as unsupported. That is why the validated type is built without one.
    if (request.copy_source) {
        if (blank(*request.copy_source)) {
            return fail(ErrorCode::InvalidRequest, "copy_source (--from <name|path>) must not be empty when supplied");
        }
        return fail(errors::unsupported(dry_run(request.meta)
                                            ? "local create with dry_run"
                                            : "local create from an explicit copy source (--from <name|path>)"));
    }
    // Last, so that a dry run with a bad name or destination hears about that fault first.
    if (dry_run(request.meta)) return fail(errors::unsupported("local create with dry_run"));
    return ValidatedCloneLocal{std::move(*name), request.dest, request.branch, request.mode};
}

Result<ValidatedLocalFamily> validate_local_family(const msg::LocalFamilyRequest& request) {
    if (has_target_selection(request.meta)) {
        return fail(ErrorCode::InvalidRequest,
                    "local operations address a whole workspace and do not accept target selection");
    }
    const auto not_accepted = [](std::string_view field) {
        return fail(ErrorCode::InvalidRequest, fmt::format("{} is not accepted for this local family operation", field));
    };
    if (request.op != msg::LocalFamilyOp::dispose) {
        if (request.name) return not_accepted("name");
        // Tests presence, not value: `keep` set to false is refused for list and disband too.
        // `force_hazards` is a list, so there an empty one passes.
        if (request.keep) return not_accepted("keep");
        if (!request.force_hazards.empty()) return not_accepted("force_hazards");
        if (dry_run(request.meta)) return fail(errors::unsupported("local family operations with dry_run"));
        if (request.op == msg::LocalFamilyOp::list) return validated_family::List{};
        return validated_family::Disband{};
    }
    if (!request.name) return fail(ErrorCode::InvalidRequest, "dispose requires a member name");
    // Sorts the name into root, invalid or member. With the first two refused below,
    // `target.member` can be dereferenced at the end.
    auto target = qov_family_model::name::classify_dispose_target(*request.name);
    using Kind = qov_family_model::name::DisposeTarget::Kind;
    if (target.kind == Kind::Root) {
        return fail(ErrorCode::InvalidRequest, "root is never disposed; `qov local disband` retires the family");
    }
    if (target.kind == Kind::Invalid) {
        return fail(ErrorCode::InvalidRequest, "invalid member name: " + target.error->display());
    }
    // Parsed even when `keep` is set, so an unknown hazard is reported before the conflict between
    // the two options.
    auto waivers = qov_local_disposal::HazardWaiver::parse_all(request.force_hazards);
    if (!waivers) return fail(ErrorCode::InvalidRequest, waivers.error().display());
    const bool keep = request.keep.value_or(false);
    // An absent `keep` counts as false, so waivers alone are accepted, as is `keep` with an empty
    // hazard list.
    if (keep && !waivers->empty()) {
        return fail(ErrorCode::InvalidRequest, "--keep and --force <hazards> are mutually exclusive");
    }
    if (dry_run(request.meta)) return fail(errors::unsupported("local family operations with dry_run"));
    return validated_family::Dispose{std::move(*target.member), std::move(*waivers), keep};
}

Result<FamilyMergeSelector> validate_family_merge(const msg::MergeRequest& request) {
    if (!request.local_source_name) return fail(ErrorCode::InvalidRequest, "a family merge needs local_source_name");
    if (request.op != msg::MergeOp::start) {
        return fail(ErrorCode::InvalidRequest, "local_source_name is accepted only when starting a merge");
    }
    if (blank(*request.local_source_name)) {
        return fail(ErrorCode::InvalidRequest, "local_source_name must not be empty");
    }
    // Tested on the original request, because the copy made below clears these fields and the
    // engine's check would not see them.
    if (request.merge_id) return fail(ErrorCode::InvalidRequest, "merge_id is not accepted for merge start");
    if (request.preserve) return fail(ErrorCode::InvalidRequest, "preserve is not accepted for merge start");
    if (request.source_ref && blank(*request.source_ref)) {
        return fail(ErrorCode::InvalidRequest, "source_ref must not be empty when supplied");
    }
    // The merge engine checks the start it will receive: the import ref in place of the source.
    msg::MergeRequest start = request;
    start.op = msg::MergeOp::start;
    // The real import ref is not known until a transfer id is minted, so a placeholder under the
    // same prefix takes its place. Checking now lets the engine's objections surface before the
    // family lock is taken or anything is fetched.
    start.source_ref = std::string(qov_local_import::import_ref_prefix) + "pending";
    start.merge_id.reset();
    start.preserve.reset();
    start.local_source_name.reset();
    QOV_TRY(workspace_ops::merge::validate::validate_merge_request(start));
    if (dry_run(request.meta)) return fail(errors::unsupported("local family merge with dry_run"));
    // Both values are passed on as given; trimming and qualifying the ref is left to
    // `qualify_selector`.
    return FamilyMergeSelector{*request.local_source_name, request.source_ref};
}

}  // namespace qov_core::local_clone::request
