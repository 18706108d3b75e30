/*
 * Builds Git backends and derives new ones from them. The two factories apply the process-wide
 * time-outs first, then give the new backend its own transport log and decoded stashes. The with_
 * functions leave the backend they are called on unchanged and return another that shares part of
 * its state.
 */
#include "git/backend.hpp"

#include <git2.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/preservation_image.hpp"
#include "git/repository_support.hpp"
#include "git/transport_runtime.hpp"

namespace qov_core::git {

Git2Repository Git2Repository::make() {
    // The first backend of the process fixes libgit2's time-outs; applying them also
    // initialises libgit2.
    ensure_server_timeout();
    Git2Repository made(Selection{}, filesystem::native::NativeFileSystem::shared(),
                        std::make_shared<TransportObservations>(), true);
    // The constructor does not take this member, so each factory has to fill it in.
    made.decoded_stashes_ = std::make_shared<preservation_image::DecodedStashes>();
    return made;
}

Git2Repository Git2Repository::make_over(std::shared_ptr<const filesystem::FileSystem> fs,
                                         std::shared_ptr<const git::CrashPoints> crash_points) {
    ensure_server_timeout();
    Git2Repository made(Selection{}, std::move(fs), std::make_shared<TransportObservations>(), true,
                        std::move(crash_points));
    made.decoded_stashes_ = std::make_shared<preservation_image::DecodedStashes>();
    return made;
}

Result<Git2Repository> Git2Repository::with_transport(
    const Path& base, const std::optional<protocol::messages::TransportOptions>& options) const {
    Selection selection = QOV_TRY(Selection::from_options(base, options));
    // Key files are checked before the new backend exists, so a bad choice fails here and not in
    // the middle of a transfer.
    QOV_TRY(selection.validate_files());
    Git2Repository bound(std::move(selection), fs_, std::make_shared<TransportObservations>(),
                         credential_helpers_allowed_, crash_points_);
    // The constructor leaves these two null; without the copies the bound backend would lose its
    // root file steps and its decoded stashes.
    bound.root_files_ = root_files_;
    bound.decoded_stashes_ = decoded_stashes_;
    return bound;
}

Git2Repository Git2Repository::with_root_preservation_files(std::shared_ptr<const RootPreservationFiles> files) const {
    // A plain copy, so the transport log stays shared, unlike in with_transport.
    Git2Repository with_files = *this;
    with_files.root_files_ = std::move(files);
    return with_files;
}

std::shared_ptr<TransportObservations> Git2Repository::transport_observations() const { return transport_log_; }

Result<Path> Git2Repository::create_repo(const Path& path) const {
    Path created = QOV_TRY(create_repository(path));
    // Reached only when the creation succeeded, since QOV_TRY returns early on an error.
    effect_done("git repository create");
    return created;
}

}  // namespace qov_core::git
