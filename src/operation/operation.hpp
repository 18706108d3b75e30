#pragma once

// One call's operation: what a handler works with, built once per call from its method's row
// before the handler runs. The handler takes it and its request, and reaches the disk, Git, the
// crash points and its outputs through it alone, so a test that builds the operation over a
// fault-injecting file system has the whole command meet its faults.

#include <cassert>
#include <filesystem>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"

namespace qov_core::diff::log_service {
class DiffLogRegistry;
}

namespace qov_core::operation::commit_log::handler {
class CommitLogOutputRegistry;
}

namespace qov_core::operation {

struct Operation {
    // The row's action kind, the request and operation ids, dry run, attribution.
    OperationContext context;
    // Where the invocation starts: the caller's directory, absolute and normalised.
    std::filesystem::path start;
    // The file system, the Git backend (bound to the request's transport on a row that talks to
    // remotes; none on a row that makes no backend) and the crash points.
    OperationServices services;
    // Where the row records its events, or streams its output; null elsewhere.
    eventemitter::EventSink* events = nullptr;
    commit_log::handler::CommitLogOutputRegistry* log_outputs = nullptr;
    diff::log_service::DiffLogRegistry* diff_logs = nullptr;

    const filesystem::FileSystem& fs() const { return *services.fs; }
    const git::GitRepository& git() const {
        assert(services.git && "the row makes no backend");
        return *services.git;
    }
    eventemitter::EventSink& sink() const {
        assert(events && "the row records no events");
        return *events;
    }
    // Marks that the effect `label` was just done: nothing unless a test installed crash points.
    void effect_done(std::string_view label) const { services.effect_done(label); }
};

}  // namespace qov_core::operation
