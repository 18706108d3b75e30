/*
 * Supplies the callbacks libgit2 runs during a fetch or push, and the option structs that install
 * them. The builders at the end put the address of one `TransportCallbacks` into the payload; each
 * callback casts it back and reads or updates the state there. Credentials are chosen by `answer`,
 * whose request counter lives as long as that state, so a fresh `CredentialState` is needed for
 * each transport call. Refusals leave through libgit2's error message and return code, while
 * progress and push rejections go to the sink and list the caller supplied.
 */
#include "git/credentials.hpp"

#include <git2/sys/errors.h>

#include <limits>

#include "git/credential_helper.hpp"

namespace qov_core::git {

namespace {

using protocol::messages::GitTransferProgress;
using protocol::messages::TransferStage;

// The cast is unchecked: the payload must be the `TransportCallbacks` that `remote_callbacks`
// stored.
TransportCallbacks& callbacks_of(void* payload) { return *static_cast<TransportCallbacks*>(payload); }

// Ends the libgit2 call with this message as an authentication failure.
int refuse(std::string_view message) {
    // The view need not end in a NUL, so it is copied into a string first; libgit2 keeps its own
    // copy of the text.
    git_error_set_str(GIT_ERROR_CALLBACK, std::string(message).c_str());
    return GIT_EAUTH;
}

// Called only once libgit2 has built the credential, so one that could not be created is not
// recorded as offered. With a selected identity the method is recorded as File whatever the caller
// passes.
void record_offer(const CredentialState& state, TransportCredentialMethod method) {
    if (!state.attempt) return;
    state.attempt->credential_method(state.identity ? TransportCredentialMethod::File : method);
    state.attempt->credential_offered();
}

// libgit2 calls again when the server refuses what was offered, so a repeated key request means
// rejection. The key is tested before the user name: with both bits set in `allowed`, the answer
// is a key.
int answer(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
           CredentialState& state) {
    const bool ssh_key = (allowed & GIT_CREDENTIAL_SSH_KEY) != 0;
    const bool username_only = (allowed & GIT_CREDENTIAL_USERNAME) != 0;
    // Asked for a key again: the one offered before was refused.
    if (ssh_key && state.ssh_key_requests > 0 && state.attempt) state.attempt->credential_rejected();
    // Only the SSH answers use this default. The helpers get the URL's own name, since asking them
    // for "git" would narrow the search to an account nobody named.
    const std::string user = username_from_url && *username_from_url ? username_from_url : "git";

    if (state.identity) {
        if (ssh_key) {
            if (state.ssh_key_requests > 0) return refuse(selected_identity_rejected);
            // Set before the key is created, so even a failed creation uses up the single try.
            state.ssh_key_requests = 1;
            const int rc =
                git_credential_ssh_key_new(out, user.c_str(), nullptr, state.identity->path.c_str(), nullptr);
            if (rc < 0) return rc;
            record_offer(state, TransportCredentialMethod::File);
            return 0;
        }
        // A URL without a user name makes libgit2 ask for the name first and for the key in a
        // later call. This step leaves `ssh_key_requests` alone, or the first real key request
        // would look like a repeat.
        if (username_only) return git_credential_username_new(out, user.c_str());
        return refuse(selected_authentication_refused);
    }

    if (ssh_key) {
        // The count stops at its maximum, because wrapping to 0 would make a later request look
        // like the first and offer the agent again. The first request gives 1 and goes on; the
        // second gives 2 and is refused.
        if (state.ssh_key_requests < std::numeric_limits<std::uint32_t>::max()) ++state.ssh_key_requests;
        if (state.ssh_key_requests > 1) return refuse(agent_authentication_failed);
        const int rc = git_credential_ssh_key_from_agent(out, user.c_str());
        if (rc < 0) return rc;
        record_offer(state, TransportCredentialMethod::Agent);
        return 0;
    }
    if (username_only) return git_credential_username_new(out, user.c_str());
    if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0 && state.helpers_allowed) {
        if (auto helper = ask_credential_helpers(url ? url : "", username_from_url)) {
            // libgit2 copies both strings, so the helper's own may be wiped when `helper` goes out
            // of scope. If no helper answers or the credential cannot be built, control falls
            // through to the default credentials.
            if (git_credential_userpass_plaintext_new(out, helper->username().c_str(), helper->password().c_str()) ==
                0) {
                record_offer(state, TransportCredentialMethod::Helper);
                return 0;
            }
        }
    }
    if ((allowed & GIT_CREDENTIAL_DEFAULT) != 0) {
        const int rc = git_credential_default_new(out);
        if (rc < 0) return rc;
        record_offer(state, TransportCredentialMethod::Unknown);
        return 0;
    }
    return refuse(no_credentials_acquired);
}

}  // namespace

int acquire_credential(git_credential** out, const char* url, const char* username_from_url,
                       unsigned int allowed_types, void* payload) {
    // libgit2 is C code, so no exception may pass through its frames; a negative code ends the
    // call instead.
    try {
        return answer(out, url, username_from_url, allowed_types, callbacks_of(payload).credentials);
    } catch (...) {
        git_error_set_oom();
        return -1;
    }
}

GitTransferProgress transfer_progress_record(const git_indexer_progress& stats) {
    GitTransferProgress progress;
    // With 40 of 100 objects the stage is receiving, with 100 of 100 it is resolving deltas. A
    // total of 0 means the count is not known yet; without that test 0 of 0 would pass as
    // finished.
    progress.stage = stats.total_objects != 0 && stats.received_objects >= stats.total_objects
                         ? TransferStage::resolving_deltas
                         : TransferStage::receiving_objects;
    progress.received_objects = stats.received_objects;
    progress.total_objects = stats.total_objects;
    progress.received_bytes = static_cast<std::int64_t>(stats.received_bytes);
    progress.indexed_deltas = stats.indexed_deltas;
    progress.total_deltas = stats.total_deltas;
    return progress;
}

int report_transfer_progress(const git_indexer_progress* stats, void* payload) {
    const TransportCallbacks& callbacks = callbacks_of(payload);
    if (stats && callbacks.progress && *callbacks.progress) {
        // A sink's failure must not unwind through libgit2; the transfer goes on.
        try {
            (*callbacks.progress)(transfer_progress_record(*stats));
        } catch (...) {
        }
    }
    return 0;
}

int collect_push_rejection(const char* refname, const char* status, void* payload) {
    TransportCallbacks& callbacks = callbacks_of(payload);
    // A null status is libgit2's report that the remote accepted the reference, so only refusals
    // are collected. The push itself can succeed with some references refused, which is why the
    // caller must look at the list too.
    if (status == nullptr || callbacks.rejections == nullptr) return 0;
    try {
        callbacks.rejections->emplace_back(refname ? refname : "", status);
    } catch (...) {
        git_error_set_oom();
        return -1;
    }
    return 0;
}

git_remote_callbacks remote_callbacks(TransportCallbacks& callbacks) {
    git_remote_callbacks out = GIT_REMOTE_CALLBACKS_INIT;
    out.credentials = acquire_credential;
    out.payload = &callbacks;
    return out;
}

git_fetch_options remote_fetch_options(TransportCallbacks& callbacks) {
    git_fetch_options out = GIT_FETCH_OPTIONS_INIT;
    out.callbacks = remote_callbacks(callbacks);
    return out;
}

git_fetch_options fetch_options_with_progress(TransportCallbacks& callbacks, const GitProgressSink& sink) {
    // Only the sink's address is kept, and it is stored in the shared state, not in the returned
    // options.
    callbacks.progress = &sink;
    git_fetch_options out = remote_fetch_options(callbacks);
    // Must come after `remote_fetch_options`, which fills the callbacks from the defaults.
    out.callbacks.transfer_progress = report_transfer_progress;
    return out;
}

git_push_options remote_push_options(TransportCallbacks& callbacks, PushRejections& rejections) {
    callbacks.rejections = &rejections;
    git_push_options out = GIT_PUSH_OPTIONS_INIT;
    out.callbacks = remote_callbacks(callbacks);
    out.callbacks.push_update_reference = collect_push_rejection;
    return out;
}

}  // namespace qov_core::git
