/*
 * Collects the events of an operation under a mutex and renders them as short lines that tests
 * compare. The log is the sink of its own emitter: what is sent through the emitter arrives in
 * deliver, is kept in order of arrival, and leaves as a copy.
 */
#include "event_log.hpp"

#include "protocol/messages/request_meta.hpp"

namespace merge_lifecycle_test {

namespace ev = qov_core::operation::eventemitter;
namespace msg = qov_core::protocol::messages;

// The emitter receives *this while the log is still being constructed. The mutex and the event
// list are declared before emitter_, so they already exist at that point.
EventLog::EventLog() : emitter_(ev::EventEmitter::from_request_meta("op_req1", msg::RequestMeta{}, *this, -1)) {}

void EventLog::deliver(msg::OperationEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<msg::OperationEvent> EventLog::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// Takes no lock here, because events() locks the same non-recursive mutex; the loop then runs over
// a copy.
std::vector<std::string> EventLog::lines() {
    std::vector<std::string> out;
    for (const auto& event : events()) {
        switch (static_cast<ev::EventKind>(event.kind)) {
            case ev::EventKind::MemberStarted: out.push_back("started " + event.member_id.value_or("?")); break;
            case ev::EventKind::MemberFinished:
                out.push_back("finished " + (event.merge_summary ? event.merge_summary->member_id : std::string("?")));
                break;
            case ev::EventKind::ArtifactWritten: out.push_back("artifact " + event.artifact_path.value_or("?")); break;
            case ev::EventKind::MergeStateChanged: out.push_back("state " + event.message.value_or("?")); break;
            default: out.push_back("other " + std::to_string(event.kind)); break;
        }
    }
    return out;
}

}  // namespace merge_lifecycle_test
