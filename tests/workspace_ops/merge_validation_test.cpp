// What each merge operation accepts, in the order the checks run: every refusal of the request
// validation, and the cases where two violations meet and the earlier check must answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/messages/merge.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/request/validate.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace merge_validation_test {

namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::workspace_ops::merge::validate::validate_merge_request;
using qov_core::workspace_ops::merge::validate::validate_open_merge_id;

// Builds the smallest request that its operation accepts, so a refusal in a case can be traced to
// that case's own change. Start alone gets a source_ref: it requires one, and the other operations
// refuse the field.
msg::MergeRequest request(msg::MergeOp op) {
    msg::MergeRequest r;
    r.meta.request_id = "r";
    r.meta.schema_version = "v0";
    r.op = op;
    if (op == msg::MergeOp::start) r.source_ref = "feature";
    return r;
}

// Creates the policy on first use and returns the same one afterwards, so a case can set several
// fields in turn. The reference points into the request and lives no longer than that.
msg::OperationPolicy& policy(msg::MergeRequest& r) {
    if (!r.meta.policy) r.meta.policy.emplace();
    return *r.meta.policy;
}

// The defaults let an accepted case be written with three entries: name, operation and change. A
// refused one adds the code and normally the exact message.
struct Case {
    Case(std::string name, msg::MergeOp op, std::function<void(msg::MergeRequest&)> change,
         ErrorCode code = ErrorCode::Ok, std::string message = {})
        : name(std::move(name)), op(op), change(std::move(change)), code(code), message(std::move(message)) {}

    std::string name;
    msg::MergeOp op;
    // Applied to a fresh request of the given operation, so a case states only how it departs from
    // the plain one.
    std::function<void(msg::MergeRequest&)> change;
    ErrorCode code;       // Ok: accepted
    std::string message;  // empty: the code alone is checked
};

// Appended to the name of the offending field, as in "merge_id" + not_accepted, so the message
// tells which of several extra fields was checked first.
const std::string not_accepted = " is not accepted for this merge operation";

// The numbered groups follow the order of the checks. Cases with two violations pair one from
// their own group with one that is checked later; if two checks are swapped, the other message
// answers and the case fails.
std::vector<Case> cases() {
    using Op = msg::MergeOp;
    const auto invalid = ErrorCode::MergeValidationFailed;
    return {
        // Plain requests of each operation pass.
        {"plain start", Op::start, [](auto&) {}},
        {"plain continue", Op::continue_, [](auto&) {}},
        {"plain abort", Op::abort, [](auto&) {}},
        {"plain status", Op::status, [](auto&) {}},
        {"plain gc", Op::gc, [](auto&) {}},
        {"start with everything it takes", Op::start,
         [](auto& r) {
             // Giving a policy is not a violation in itself: the refuse and fail values ask for
             // nothing merge lacks and pass, while the allow and skip values of the same fields
             // are refused further down.
             r.meta.dry_run = true;
             r.mode = msg::MergeMode::no_ff;
             r.message = "Bring in feature";
             r.filesystem_strict = true;
             policy(r).partial = msg::PartialBehavior::refuse;
             policy(r).destructive = msg::DestructiveBehavior::refuse;
             policy(r).unsupported_member = msg::UnsupportedMemberBehavior::fail;
         }},
        {"abort with preserve and id", Op::abort,
         [](auto& r) {
             // For abort, preserve is a genuine option, so false is a valid answer here. The other
             // operations refuse the field whenever it is given, even as false.
             r.preserve = false;
             r.merge_id = "m";
         }},
        {"continue with id and false flags", Op::continue_,
         [](auto& r) {
             r.merge_id = "m";
             // A false dry_run or filesystem_strict counts as not given, so neither start-only
             // option is refused on continue. This differs from preserve, whose mere presence
             // matters.
             r.meta.dry_run = false;
             r.filesystem_strict = false;
         }},
        {"empty policy", Op::status, [](auto& r) { r.meta.policy.emplace(); }},

        // 1. dry run outside start, before the policy.
        {"dry run status", Op::status,
         [](auto& r) {
             r.meta.dry_run = true;
             // Would be refused by itself as a partial policy; the expected message shows that the
             // dry run is looked at first.
             policy(r).partial = msg::PartialBehavior::allow;
         },
         invalid, "dry_run is accepted only for merge start"},
        // 2. the policy, flags first, then the first given field in the fixed order.
        {"partial", Op::start,
         [](auto& r) {
             policy(r).partial = msg::PartialBehavior::allow;
             // Also a violation, but the partial behaviour is checked before the destructive one.
             policy(r).destructive = msg::DestructiveBehavior::allow;
         },
         invalid, "partial merge policy is not supported"},
        {"force", Op::start,
         [](auto& r) {
             policy(r).destructive = msg::DestructiveBehavior::allow;
             policy(r).unsupported_member = msg::UnsupportedMemberBehavior::skip;
         },
         invalid, "merge does not support a force/destructive policy"},
        {"skip", Op::start,
         [](auto& r) {
             policy(r).unsupported_member = msg::UnsupportedMemberBehavior::skip;
             // The three behaviour flags come before the fields that merge does not take at all,
             // so skip answers and not sync.
             policy(r).sync = msg::SyncBehavior::merge;
         },
         invalid, "merge does not support skipping selected participants"},
        {"sync before concurrency", Op::start,
         [](auto& r) {
             // Concurrency is set first and sync still answers: the order is that of the checks,
             // not of the assignments. For these fields presence is enough, which is why the rows
             // below refuse an empty remote and a concurrency of 0.
             policy(r).concurrency = 4;
             policy(r).sync = msg::SyncBehavior::fetch_only;
         },
         invalid, "merge does not accept policy.sync (--sync)"},
        {"remote", Op::continue_, [](auto& r) { policy(r).remote = ""; }, invalid,
         "merge does not accept policy.remote (--remote)"},
        {"concurrency", Op::start, [](auto& r) { policy(r).concurrency = 0; }, invalid,
         "merge does not accept policy.concurrency (--jobs)"},
        {"progress interval", Op::start, [](auto& r) { policy(r).progress_min_interval_ms = 10; }, invalid,
         "merge does not accept policy.progress_min_interval_ms (--progress-interval)"},
        {"max per host", Op::gc, [](auto& r) { policy(r).max_connections_per_host = 1; }, invalid,
         "merge does not accept policy.max_connections_per_host (--max-per-host)"},
        {"policy before merge id", Op::status,
         [](auto& r) {
             policy(r).remote = "origin";
             // A blank id is a violation of the next group, so the policy message must win.
             r.merge_id = " ";
         },
         invalid, "merge does not accept policy.remote (--remote)"},
        // 3. a blank merge id, before the filesystem-strict check and before start's own refusal.
        {"blank id on start", Op::start, [](auto& r) { r.merge_id = ""; }, invalid,
         "merge_id must not be empty when supplied"},
        {"white space id before strict", Op::gc,
         [](auto& r) {
             // White space alone counts as blank. Without this line the request would fail with
             // InvalidRequest for the strict flag, so the code as well as the message tells which
             // check ran first.
             r.merge_id = " \t";
             r.filesystem_strict = true;
         },
         invalid, "merge_id must not be empty when supplied"},
        // 4. --filesystem-strict outside start is the one InvalidRequest.
        {"strict gc", Op::gc, [](auto& r) { r.filesystem_strict = true; }, ErrorCode::InvalidRequest,
         "--filesystem-strict is accepted only when starting a merge"},
        {"strict before local source", Op::abort,
         [](auto& r) {
             r.filesystem_strict = true;
             // Refused too, but with a different code; the strict check has to answer before it.
             r.local_source_name = "peer";
         },
         ErrorCode::InvalidRequest, "--filesystem-strict is accepted only when starting a merge"},
        // 5. an unresolved local source, before the operation's own fields.
        {"local source on start", Op::start,
         [](auto& r) {
             r.local_source_name = "peer";
             // Without a source, start would complain about source_ref. The local source is
             // checked earlier, so its message is expected.
             r.source_ref.reset();
         },
         invalid, "local_source_name must be resolved by the local-family merge wrapper before the merge engine runs"},
        // 6. start.
        {"start without source", Op::start, [](auto& r) { r.source_ref.reset(); }, invalid,
         "source_ref is required for merge start"},
        {"start with blank source and an id", Op::start,
         [](auto& r) {
             // Spaces alone are treated like a missing source. The merge_id is a second violation
             // that start looks at later.
             r.source_ref = "   ";
             r.merge_id = "m";
         },
         invalid, "source_ref is required for merge start"},
        {"start with id and preserve", Op::start,
         [](auto& r) {
             r.merge_id = "m";
             // Start refuses both fields; merge_id is the first one checked.
             r.preserve = true;
         },
         invalid, "merge_id" + not_accepted},
        {"start with preserve false", Op::start, [](auto& r) { r.preserve = false; }, invalid,
         "preserve" + not_accepted},
        {"start with a blank message", Op::start, [](auto& r) { r.message = " \n"; }, invalid, {}},
        // abort: source_ref, mode, message in that order.
        {"abort with source and mode", Op::abort,
         [](auto& r) {
             r.source_ref = "x";
             // The mode is refused for abort as well, but source_ref comes first.
             r.mode = msg::MergeMode::normal;
         },
         invalid, "source_ref" + not_accepted},
        {"abort with mode and message", Op::abort,
         [](auto& r) {
             // With no source_ref in the way, the mode answers before the message does.
             r.mode = msg::MergeMode::ff_only;
             r.message = "m";
         },
         invalid, "mode" + not_accepted},
        {"abort with message", Op::abort, [](auto& r) { r.message = "m"; }, invalid, "message" + not_accepted},
        // continue, status, gc: source_ref, mode, message, preserve in that order.
        {"continue with preserve false", Op::continue_, [](auto& r) { r.preserve = false; }, invalid,
         "preserve" + not_accepted},
        {"status with message and preserve", Op::status,
         [](auto& r) {
             r.message = "m";
             // Status refuses preserve too, but checks it last, after the message.
             r.preserve = true;
         },
         invalid, "message" + not_accepted},
        {"gc with mode and message", Op::gc,
         [](auto& r) {
             // Shows the middle of the same order for gc: the mode is refused before the message.
             r.mode = msg::MergeMode::normal;
             r.message = "m";
         },
         invalid, "mode" + not_accepted},
        {"continue with source", Op::continue_, [](auto& r) { r.source_ref = "feature"; }, invalid,
         "source_ref" + not_accepted},
    };
}

TEST(MergeValidation, EveryRefusalInCheckOrder) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new request for each case, since the change modifies it and would otherwise leak into
        // the next one.
        auto r = request(c.op);
        c.change(r);
        const auto result = validate_merge_request(r);
        if (c.code == ErrorCode::Ok) {
            EXPECT_TRUE(result.has_value()) << result.error().debug();
            continue;
        }
        // Stops the whole test and not just this case, because reading the error of an accepted
        // request makes no sense. The trace set above names the case at fault.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code);
        // Skipped for the blank start message alone, whose wording belongs to the commit message
        // check; the next test covers how the two agree.
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

// The custom message is refused as the commit message composer words it.
TEST(MergeValidation, StartMessageIsCheckedAsTheCommitMessage) {
    auto r = request(msg::MergeOp::start);
    // The explicit length of 3 keeps the zero byte and the "b" after it. Built from the literal
    // alone, the string would end at the zero byte and be the harmless message "a".
    r.message = std::string("a\0b", 3);
    const auto refused = validate_merge_request(r);
    ASSERT_FALSE(refused.has_value());
    // The reference is the composer's own check on the same text. Comparing whole errors means
    // that request validation must neither reword the refusal nor change its code.
    const auto direct = qov_core::workspace_ops::merge::acceptance::validate_custom_commit_message(*r.message);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(refused.error(), direct.error());
}

TEST(MergeValidation, OpenMergeIdIsComparedByteForByte) {
    // Without a requested id there is nothing to compare, and whichever merge is open is accepted.
    EXPECT_TRUE(validate_open_merge_id(std::nullopt, "merge_1").has_value());
    EXPECT_TRUE(validate_open_merge_id(std::string("merge_1"), "merge_1").has_value());
    // Neither case nor a trailing space is forgiven. The empty string is a supplied id that does
    // not match, unlike nullopt above.
    for (const std::string requested : {"Merge_1", "merge_1 ", "merge_2", ""}) {
        SCOPED_TRACE(requested);
        const auto refused = validate_open_merge_id(requested, "merge_1");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::MergeIdMismatch);
        // The message names the merge that is open, not the one asked for, so it is the same for
        // all four requests.
        EXPECT_EQ(refused.error().message, "requested merge does not match the open merge 'merge_1'");
    }
}

}  // namespace merge_validation_test
