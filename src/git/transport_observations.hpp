#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/identity_selection.hpp"
#include "protocol/messages/response_meta.hpp"

namespace qov_core::git {

using protocol::messages::TransportCredentialMethod;
using protocol::messages::TransportObservation;
using protocol::messages::TransportOperation;
using protocol::messages::TransportSelectionSource;

// One transport attempt, shared by the log and the transport call that made it. Every access
// takes the attempt's own lock.
class TransportAttempt {
public:
    // Called when the transport call succeeded: a credential that was offered was accepted.
    void succeeded();

    // What the credential callback learns while the call runs.
    void credential_method(TransportCredentialMethod method);
    void credential_offered();
    void credential_rejected();

    TransportObservation record() const;

private:
    friend class TransportObservations;
    explicit TransportAttempt(TransportObservation record) : record_(std::move(record)) {}

    mutable std::mutex mutex_;
    TransportObservation record_;
};

// The log of transport attempts of one backend and its copies, in the order they began.
class TransportObservations {
public:
    // Records a new attempt and gives the caller its handle.
    std::shared_ptr<TransportAttempt> begin(const std::filesystem::path& repository_path, std::string_view remote,
                                            TransportOperation operation,
                                            const std::optional<SelectedIdentity>& identity);

    // Independent copies of every record, in log order.
    std::vector<TransportObservation> snapshot() const;

    // Drops every attempt made for this repository path, so that a private temporary clone
    // never reaches a response; the others keep their order.
    void forget_private_clone(const std::filesystem::path& repository_path);

    // The attempts made for a repository at `from` now name `to`: a clone made in a staging
    // directory and moved into place is reported where it lives.
    void relocate(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    mutable std::mutex mutex_;  // taken before any attempt's own lock
    std::vector<std::shared_ptr<TransportAttempt>> attempts_;
};

// A path as the log holds it: its bytes as UTF-8, invalid sequences replaced.
std::string transport_path_text(const std::filesystem::path& path);

}  // namespace qov_core::git
