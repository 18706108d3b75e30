#pragma once

#include "protocol/messages/events.hpp"

namespace qov_core::operation::eventemitter {

// Receives the events of one operation run. Several worker threads of one run may deliver at the
// same time, so every implementation must accept concurrent calls.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void deliver(protocol::messages::OperationEvent event) = 0;
};

}  // namespace qov_core::operation::eventemitter
