#pragma once

#include <string>
#include <utility>

#include "protocol/messages/response_meta.hpp"

namespace qov_git_test {

// The observation of one transport attempt that offered no credential and took its settings from
// the environment.
inline qov_core::protocol::messages::TransportObservation ambient_attempt(
    std::string path, std::string remote, qov_core::protocol::messages::TransportOperation operation) {
    using namespace qov_core::protocol::messages;
    TransportObservation record;
    record.repository_path = std::move(path);
    record.remote = std::move(remote);
    record.operation = operation;
    record.credential_method = TransportCredentialMethod::Unknown;
    record.selection_source = TransportSelectionSource::Ambient;
    record.credential_offered = false;
    return record;
}

}  // namespace qov_git_test
