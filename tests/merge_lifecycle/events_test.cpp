// The lifecycle events through a collecting sink: each step of the record's life as the front end
// sees it, derived from the records before and after.

#include <gtest/gtest.h>

#include "event_log.hpp"
#include "resolve_fixtures.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/events.hpp"

namespace events_test {

using namespace resolve_fixtures;
using merge::v1_lifecycle::service::LifecycleEvents;
using merge_lifecycle_test::EventLog;
using Lines = std::vector<std::string>;

Record app_settled() {
    Record r = executing();
    r.participants.at("mem_app") = app_fast_forwarded();
    return r;
}

TEST(Events, CreatedAnnouncesTheRecordAndItsState) {
    EventLog log;
    LifecycleEvents events(&log.emitter());
    events.created(executing());
    EXPECT_EQ(log.lines(), (Lines{"artifact .qov/merge/mrg_01.yaml", "state merge operation state changed to Executing"}));
    const auto all = log.events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].level, 1);
    EXPECT_EQ(all[1].merge_state, qov_core::protocol::messages::merge_operation_state_from_record(OperationState::Executing));
    log.clear();
    events.created(fx::valid_record("awaiting_resolution"));
    EXPECT_EQ(log.lines()[1], "state merge operation state changed to AwaitingResolution");
}

TEST(Events, AMemberStartsOnceAtItsFirstActionOrChange) {
    EventLog log;
    LifecycleEvents events(&log.emitter());
    const auto stored = in_memory(executing());
    events.selected("mem_app");
    EXPECT_EQ(events.selected_member(), "mem_app");
    // A transition that leaves the member's row as it is does not announce it.
    events.before_commit(stored, stored.record);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(events.selected_member(), "mem_app");
    // Its first physical action does, once.
    events.before_action(stored, "mem_app");
    events.before_action(stored, "mem_app");
    EXPECT_EQ(log.lines(), Lines{"started mem_app"});
    EXPECT_EQ(log.events()[0].member_path, stored.record.participants.at("mem_app").path);
    // Once started, selecting it again remembers nothing.
    events.selected("mem_app");
    EXPECT_FALSE(events.selected_member());
}

TEST(Events, ACommitThatChangesTheSelectedMemberStartsIt) {
    EventLog log;
    LifecycleEvents events(&log.emitter());
    const auto stored = in_memory(executing());
    events.selected("mem_app");
    events.before_commit(stored, app_settled());
    EXPECT_EQ(log.lines(), Lines{"started mem_app"});
    // A member without a participant in the current record is forgotten, not announced.
    log.clear();
    events.selected("mem_gone");
    events.before_commit(stored, stored.record);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(events.selected_member());
}

TEST(Events, CommittedReportsTheRecordSettledMembersAndTheStateChange) {
    EventLog log;
    LifecycleEvents events(&log.emitter());
    // A transition that only clears mem_app's pending action, state unchanged.
    events.committed(in_memory(executing()), in_memory(app_settled()));
    EXPECT_EQ(log.lines(), (Lines{"artifact .qov/merge/mrg_01.yaml", "finished mem_app"}));
    EXPECT_EQ(log.events()[1].merge_summary->source_ref, fx::source_ref);
    // Unchanged and settled before: the record artifact only, never a state step.
    log.clear();
    events.committed(in_memory(app_settled()), in_memory(app_settled()));
    EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/mrg_01.yaml"});
    // Planned or still pending: not finished.
    log.clear();
    events.committed(in_memory(executing_idle()), in_memory(executing()));
    EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/mrg_01.yaml"});
    // The state changed.
    log.clear();
    Record halted = halted_with_pending();
    events.committed(in_memory(executing()), in_memory(halted));
    EXPECT_EQ(log.lines(), (Lines{"artifact .qov/merge/mrg_01.yaml", "state merge operation state changed to Halted"}));
}

TEST(Events, PublicationArtifactsOnlyAtTheCompletingCommit) {
    Record verifying = fx::valid_record("completed");
    verifying.state = OperationState::Finalizing;
    verifying.publication->step = merge::model::lifecycle::PublicationStep::VerifyingPublication;
    const Record complete = fx::valid_record("completed");
    EventLog log;
    LifecycleEvents events(&log.emitter());
    events.committed(in_memory(verifying), in_memory(complete));
    const auto& publication = *complete.publication;
    Lines want{"artifact .qov/merge/mrg_01.yaml",
               "artifact git:@root/" + *publication.composition_commit,
               "artifact " + *publication.candidate_marker_path,
               "artifact qov.conf/qov.lock.yml",
               "artifact .git/info/exclude"};
    if (publication.candidate->conf_integrity) want.push_back("artifact qov.conf/markers/conf-integrity.yml");
    want.push_back("state merge operation state changed to Completed");
    EXPECT_EQ(log.lines(), want);
    // A commit that leaves the step complete reports none of them again.
    log.clear();
    events.committed(in_memory(complete), in_memory(complete));
    EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/mrg_01.yaml"});
}

TEST(Events, ArchivedAndNoEmitter) {
    EventLog log;
    LifecycleEvents events(&log.emitter());
    events.archived("mrg_01");
    EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/done/mrg_01.yaml"});
    // Without an emitter nothing is sent, yet the selection is still remembered.
    LifecycleEvents silent;
    silent.created(executing());
    silent.selected("mem_app");
    EXPECT_EQ(silent.selected_member(), "mem_app");
    silent.before_action(in_memory(executing()), "mem_app");
    silent.committed(in_memory(executing()), in_memory(halted_with_pending()));
    silent.archived("mrg_01");
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace events_test
