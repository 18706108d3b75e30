#pragma once

// A sink that keeps the events of one operation, each rendered as a short line for comparison:
// "started <member>", "finished <member> <state>", "artifact <path>", "state <message>".

#include <mutex>
#include <string>
#include <vector>

#include "operation/event_emitter.hpp"

namespace merge_lifecycle_test {

class EventLog : public qov_core::operation::eventemitter::EventSink {
  public:
    EventLog();
    void deliver(qov_core::protocol::messages::OperationEvent event) override;
    std::vector<std::string> lines();
    std::vector<qov_core::protocol::messages::OperationEvent> events();
    void clear();

    qov_core::operation::eventemitter::EventEmitter& emitter() { return emitter_; }

  private:
    std::mutex mutex_;
    std::vector<qov_core::protocol::messages::OperationEvent> events_;
    qov_core::operation::eventemitter::EventEmitter emitter_;
};

}  // namespace merge_lifecycle_test
