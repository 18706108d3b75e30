/*
 * Keeps a record of each transport attempt, which the code running the attempt updates through a
 * shared handle while others take copies of the records. The list has one mutex and each attempt
 * its own; code that needs both takes the list's first, and keeping that order prevents deadlock.
 * Repositories are matched by their path text, so stored and compared paths go through the same
 * conversion.
 */
#include "git/transport_observations.hpp"

#include <algorithm>

#include "git/text_support.hpp"

namespace qov_core::git {

std::string transport_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Without an offered credential, success proves nothing about authentication, so `authenticated`
// stays as it was.
void TransportAttempt::succeeded() {
    std::lock_guard lock(mutex_);
    if (record_.credential_offered) record_.authenticated = true;
}

void TransportAttempt::credential_method(TransportCredentialMethod method) {
    std::lock_guard lock(mutex_);
    record_.credential_method = method;
}

void TransportAttempt::credential_offered() {
    std::lock_guard lock(mutex_);
    record_.credential_offered = true;
}

// Needs no earlier offer. The last outcome wins: a rejection followed by a success leaves true if
// a credential was offered.
void TransportAttempt::credential_rejected() {
    std::lock_guard lock(mutex_);
    record_.authenticated = false;
}

TransportObservation TransportAttempt::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

std::shared_ptr<TransportAttempt> TransportObservations::begin(const std::filesystem::path& repository_path,
                                                               std::string_view remote, TransportOperation operation,
                                                               const std::optional<SelectedIdentity>& identity) {
    TransportObservation record;
    record.repository_path = transport_path_text(repository_path);
    record.remote = std::string(remote);
    record.operation = operation;
    record.credential_method = identity ? TransportCredentialMethod::File : TransportCredentialMethod::Unknown;
    record.selection_source = identity ? identity->source : TransportSelectionSource::Ambient;
    record.credential_offered = false;
    std::shared_ptr<TransportAttempt> attempt(new TransportAttempt(std::move(record)));
    std::lock_guard lock(mutex_);
    attempts_.push_back(attempt);
    return attempt;
}

// Each record is copied under its own lock, so an attempt may change while later ones are still
// being read.
std::vector<TransportObservation> TransportObservations::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<TransportObservation> out;
    out.reserve(attempts_.size());
    for (const auto& attempt : attempts_) out.push_back(attempt->record());
    return out;
}

// Handles already given out stay valid, but their later updates no longer reach a snapshot.
void TransportObservations::forget_private_clone(const std::filesystem::path& repository_path) {
    const std::string text = transport_path_text(repository_path);
    std::lock_guard lock(mutex_);
    std::erase_if(attempts_, [&](const std::shared_ptr<TransportAttempt>& attempt) {
        std::lock_guard record_lock(attempt->mutex_);
        return attempt->record_.repository_path == text;
    });
}

void TransportObservations::relocate(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string from_text = transport_path_text(from);
    const std::string to_text = transport_path_text(to);
    std::lock_guard lock(mutex_);
    for (const auto& attempt : attempts_) {
        std::lock_guard record_lock(attempt->mutex_);
        // Only the exact path text matches: moving `/a` to `/b` leaves a record for `/a/sub`
        // unchanged.
        if (attempt->record_.repository_path == from_text) attempt->record_.repository_path = to_text;
    }
}

}  // namespace qov_core::git
