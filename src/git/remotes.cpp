// Clone, fetch and the remote queries of the backend. Every network operation resolves its SSH
// identity first, then records one transport attempt and hands libgit2 the credential callback
// bound to that attempt.

#include <stdlib.h>

#include <git2/sys/errors.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "git/backend.hpp"
#include "git/credentials.hpp"
#include "git/web_url.hpp"
#include "git/identity_selection.hpp"
#include "git/remote_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

constexpr const char* tag_refspec = "+refs/tags/*:refs/tags/*";

// A fresh directory in the system's temporary area, removed with all it holds when dropped.
class ProbeDirectory {
public:
    static Result<ProbeDirectory> create() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) return fail(io_error(error.message()));
        std::string pattern = (base / "qov-probe-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) return fail(io_error(os_error_text(errno)));
        return ProbeDirectory(pattern);
    }
    ProbeDirectory(ProbeDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ProbeDirectory& operator=(ProbeDirectory&&) = delete;
    ~ProbeDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ProbeDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

TransportCallbacks callbacks_for(const Git2Repository& git, std::optional<SelectedIdentity> identity,
                                 std::shared_ptr<TransportAttempt> attempt) {
    TransportCallbacks callbacks;
    callbacks.credentials.helpers_allowed = git.credential_helpers_allowed();
    callbacks.credentials.identity = std::move(identity);
    callbacks.credentials.attempt = std::move(attempt);
    return callbacks;
}

// A fetch killed while it moved a remote-tracking reference leaves that reference's lock file,
// and a later fetch that finds the reference already where the killed one was taking it never
// touches the lock, so it would stay for good. Once a fetch has succeeded, a lock of the remote's
// references that is empty or holds the value its reference now has is a killed writer's: its
// rename would change nothing. It is removed when no process has it open; any other lock is left
// for the refusal that names it, and a removal that fails is tried again by the next fetch.
void settle_remote_tracking_locks(git_repository* repo, const std::string& remote) {
    const std::filesystem::path base = std::filesystem::path(git_repository_commondir(repo)) / "refs/remotes" / remote;
    std::error_code error;
    std::vector<std::string> references;
    for (auto it = std::filesystem::recursive_directory_iterator(base, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".lock" || !it->is_regular_file(error)) continue;
        std::filesystem::path relative = path.lexically_relative(base);
        relative.replace_extension();
        references.push_back("refs/remotes/" + remote + "/" + relative.generic_string());
    }
    for (const std::string& reference : references) {
        git_oid now;
        std::vector<git_oid> ids;
        if (git_reference_name_to_id(&now, repo, reference.c_str()) == 0) ids.push_back(now);
        else git_error_clear();
        (void)settle_own_ref_lock(repo, reference, ids);
    }
}

// Fetches a named remote with its configured refspecs, or with the given ones.
Result<std::string> fetch_named(const Git2Repository& git, const Path& repo_path, const std::string& remote,
                                const std::vector<std::string>& refspecs, const char* reflog_message,
                                git_remote_autotag_option_t tags) {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    RemotePtr handle = QOV_TRY(find_remote(repo.get(), remote));
    const std::string url = QOV_TRY(remote_url_text(handle.get()));
    auto identity = QOV_TRY(for_remote(git.identity_selection(), repo.get(), remote, url));
    auto attempt = git.transport_observations()->begin(repo_path, remote, TransportOperation::Fetch, identity);
    TransportCallbacks callbacks = callbacks_for(git, std::move(identity), attempt);
    git_fetch_options options = remote_fetch_options(callbacks);
    options.download_tags = tags;
    const StrArray specs(refspecs);
    if (git_remote_fetch(handle.get(), refspecs.empty() ? nullptr : specs.get(), &options, reflog_message) < 0) {
        return libgit2_failure();
    }
    attempt->succeeded();
    settle_remote_tracking_locks(repo.get(), remote);
    return remote;
}

int create_named_remote(git_remote** out, git_repository* repo, const char*, const char* url, void* payload) {
    return git_remote_create(out, repo, static_cast<const std::string*>(payload)->c_str(), url);
}

int count_object(const git_oid*, void* payload) {
    ++*static_cast<unsigned int*>(payload);
    return 0;
}

// What a local copy of the objects brought, as the one report a transfer over the file transport
// would have ended with: every object received, in the bytes the object files take.
Result<git_indexer_progress> copied_objects(git_repository* repo) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) < 0) return libgit2_failure();
    const std::unique_ptr<git_odb, decltype(&git_odb_free)> odb(raw, git_odb_free);
    git_indexer_progress stats{};
    if (git_odb_foreach(odb.get(), count_object, &stats.total_objects) < 0) return libgit2_failure();
    stats.received_objects = stats.total_objects;
    stats.indexed_objects = stats.total_objects;
    std::error_code error;
    const std::filesystem::path objects = std::filesystem::path(git_repository_path(repo)) / "objects";
    for (auto it = std::filesystem::recursive_directory_iterator(objects, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) stats.received_bytes += it->file_size(error);
    }
    return stats;
}

// The local path a "file://" URL names, read the way libgit2 reads it when it clones: an empty
// host or "localhost", an absolute path, "%XX" escapes decoded and any other "%" kept as it is.
std::optional<std::string> file_url_path(std::string_view url) {
    std::string_view rest = url.substr(std::string_view("file://").size());
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/') || rest.size() < 2 || rest[1] == '/') return std::nullopt;
    return percent_decode(rest);
}

// Whether the repository a "file://" URL names keeps some of its objects in another repository's
// store. A copy of its object files would take along only the pointer to that store (a relative one
// then points nowhere), where a transfer gives the clone every object it needs.
bool borrows_objects(std::string_view url) {
    const auto path = file_url_path(url);
    if (!path) return false;
    auto repo = open_repo(*path);
    if (!repo) {
        git_error_clear();
        return false;
    }
    git_buf objects = GIT_BUF_INIT;
    if (git_repository_item_path(&objects, repo->get(), GIT_REPOSITORY_ITEM_OBJECTS) < 0) {
        git_error_clear();
        return false;
    }
    const std::filesystem::path alternates = std::filesystem::path(objects.ptr) / "info" / "alternates";
    git_buf_dispose(&objects);
    std::error_code error;
    return std::filesystem::exists(alternates, error);
}

}  // namespace

Result<GitCloneResult> Git2Repository::clone_repo(const std::string& url, const Path& destination) const {
    return clone_repo_named(url, destination, "origin", [](const protocol::messages::GitTransferProgress&) {});
}

Result<GitCloneResult> Git2Repository::clone_repo_with_progress(const std::string& url, const Path& destination,
                                                                const GitProgressSink& progress) const {
    return clone_repo_named(url, destination, "origin", progress);
}

Result<GitCloneResult> Git2Repository::clone_repo_named(const std::string& url, const Path& destination,
                                                        const std::string& remote,
                                                        const GitProgressSink& progress) const {
    QOV_TRY(ensure_clone_target_is_empty(destination));
    auto identity = QOV_TRY(for_remote(selection_, nullptr, remote, url));
    auto attempt = transport_log_->begin(destination, remote, TransportOperation::Clone, identity);
    TransportCallbacks callbacks = callbacks_for(*this, std::move(identity), attempt);

    // A "file://" URL naming a local repository is copied object file by object file, as a plain
    // path is (libgit2's transport would pack, compress and index every object afresh). Unlike a
    // plain path's objects they are copied, never hard-linked, as Git keeps a file URL's clone
    // independent of its source; a URL naming no local directory, or a repository that borrows
    // objects from another one, still goes through the transport.
    bool transferred = false;
    const GitProgressSink counted = [&](const protocol::messages::GitTransferProgress& report) {
        transferred = true;
        progress(report);
    };
    const bool file_url = url.starts_with("file://");
    const bool copied = file_url && !borrows_objects(url);
    git_clone_options options = GIT_CLONE_OPTIONS_INIT;
    options.local = copied ? GIT_CLONE_LOCAL_NO_LINKS : GIT_CLONE_LOCAL_AUTO;
    options.fetch_opts = fetch_options_with_progress(callbacks, counted);
    if (file_url) {
        // The fetch after a copy runs with the options libgit2 gives its own transfer: every tag,
        // and the new clone's FETCH_HEAD left empty.
        options.fetch_opts.update_fetchhead = 0;
        options.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
    }
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    // Checked-out files are the committed bytes: no line-ending or other filter conversion.
    options.checkout_opts.disable_filters = 1;
    options.remote_cb = create_named_remote;
    options.remote_cb_payload = const_cast<std::string*>(&remote);

    git_repository* raw = nullptr;
    if (const int rc = git_clone(&raw, url.c_str(), destination.c_str(), &options); rc < 0) {
        const git_error* e = git_error_last();
        return fail(clone_failure(rc, e ? e->klass : 0, e && e->message ? e->message : "", url));
    }
    RepoPtr repo(raw);
    attempt->succeeded();
    effect_done("git clone");
    // The sink still hears how the transfer ended, as it did when the transport carried the URL.
    if (copied && !transferred) {
        const git_indexer_progress objects = QOV_TRY(copied_objects(repo.get()));
        // An empty source brings no object, and a transfer of nothing reported nothing.
        if (objects.total_objects != 0) {
            try {
                progress(transfer_progress_record(objects));
            } catch (...) {
            }
        }
    }
    QOV_TRY(pin_creation_time_filter_neutralization(repo.get()));
    repo.reset();
    GitHeadState head_state = QOV_TRY(head(destination));
    return GitCloneResult{destination, std::move(head_state)};
}

Result<std::string> Git2Repository::fetch(const Path& repo, const std::string& remote) const {
    auto fetched = fetch_named(*this, repo, remote, {}, "qov fetch", GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED);
    if (fetched) effect_done("git fetch");
    return fetched;
}

Result<std::string> Git2Repository::tag_fetch(const Path& repo, const std::string& remote) const {
    // In its automatic tag mode libgit2 never overwrites a tag that exists locally, whatever the
    // refspec says; without it the forced tag refspec alone decides, so a moved tag is replaced.
    return fetch_named(*this, repo, remote, {tag_refspec}, "qov tag fetch", GIT_REMOTE_DOWNLOAD_TAGS_NONE);
}

Result<std::vector<GitRemoteRef>> Git2Repository::ls_remote(const Path& repo_path, const std::string& remote) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    RemotePtr handle = QOV_TRY(find_remote(repo.get(), remote));
    const std::string url = QOV_TRY(remote_url_text(handle.get()));
    auto identity = QOV_TRY(for_remote(selection_, repo.get(), remote, url));
    auto attempt = transport_log_->begin(repo_path, remote, TransportOperation::ReadAdvertisement, identity);
    TransportCallbacks callbacks = callbacks_for(*this, std::move(identity), std::move(attempt));
    return advertised_refs(handle.get(), callbacks);
}

Result<std::vector<GitRemoteRef>> Git2Repository::ls_remote_url(const Path& repo_path, const std::string& url,
                                                                const std::string& remote,
                                                                const std::optional<Path>& identity_repo) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    git_remote* raw = nullptr;
    if (git_remote_create_anonymous(&raw, repo.get(), url.c_str()) < 0) return libgit2_failure();
    RemotePtr handle(raw);
    RepoPtr identity_handle;
    if (identity_repo) identity_handle = QOV_TRY(open_repo(*identity_repo));
    auto identity = QOV_TRY(for_remote(selection_, identity_handle.get(), remote, url));
    auto attempt = transport_log_->begin(identity_repo.value_or(Path()), remote, TransportOperation::ReadAdvertisement,
                                         identity);
    TransportCallbacks callbacks = callbacks_for(*this, std::move(identity), std::move(attempt));
    return advertised_refs(handle.get(), callbacks);
}

Result<std::optional<Bytes>> Git2Repository::read_remote_file(const std::string& url, const std::string& remote,
                                                              const std::string& file_path) const {
    // Declared first, so that it is removed after the probe repository is closed.
    ProbeDirectory directory = QOV_TRY(ProbeDirectory::create());
    auto identity = QOV_TRY(for_remote(selection_, nullptr, remote, url));
    auto attempt = transport_log_->begin(Path(), remote, TransportOperation::Clone, identity);
    TransportCallbacks callbacks = callbacks_for(*this, std::move(identity), attempt);

    git_clone_options options = GIT_CLONE_OPTIONS_INIT;
    options.bare = 1;
    options.fetch_opts = remote_fetch_options(callbacks);
    git_repository* raw_repo = nullptr;
    const Path probe = directory.path() / "probe.git";
    if (git_clone(&raw_repo, url.c_str(), probe.c_str(), &options) < 0) return libgit2_failure();
    RepoPtr repo(raw_repo);
    attempt->succeeded();

    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) < 0) return libgit2_failure();
    ReferencePtr head_ref(raw_head);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, head_ref.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, reinterpret_cast<git_commit*>(commit.get())) < 0) return libgit2_failure();
    TreePtr tree(raw_tree);

    git_tree_entry* raw_entry = nullptr;
    const int rc = git_tree_entry_bypath(&raw_entry, tree.get(), file_path.c_str());
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    if (rc < 0) return libgit2_failure();
    TreeEntryPtr entry(raw_entry);
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repo.get(), git_tree_entry_id(entry.get())) < 0) return libgit2_failure();
    BlobPtr blob(raw_blob);
    const auto* bytes = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob.get()));
    return Bytes(bytes, bytes + git_blob_rawsize(blob.get()));
}

Result<std::vector<GitRemote>> Git2Repository::remotes(const Path& repo_path) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    OwnedStrArray names;
    if (git_remote_list(names.out(), repo.get()) < 0) return libgit2_failure();
    std::vector<GitRemote> out;
    for (std::size_t i = 0; i < names.get().count; ++i) {
        const std::string name = names.get().strings[i];
        if (!is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "remote name is not valid UTF-8");
        RemotePtr handle = QOV_TRY(find_remote(repo.get(), name));
        std::string url = QOV_TRY(remote_url_text(handle.get()));
        std::optional<std::string> push_url = QOV_TRY(remote_push_url_text(handle.get()));
        out.push_back(GitRemote{name, std::move(url), std::move(push_url)});
    }
    return out;
}

Result<GitRemote> Git2Repository::add_remote(const Path& repo_path, const std::string& name,
                                             const std::string& url) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    git_remote* raw = nullptr;
    if (git_remote_create(&raw, repo.get(), name.c_str(), url.c_str()) < 0) return libgit2_failure();
    RemotePtr handle(raw);
    std::string stored_url = QOV_TRY(remote_url_text(handle.get()));
    std::optional<std::string> push_url = QOV_TRY(remote_push_url_text(handle.get()));
    return GitRemote{name, std::move(stored_url), std::move(push_url)};
}

}  // namespace qov_core::git
