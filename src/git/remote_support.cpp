/*
 * Reads URLs and advertisements from libgit2 remotes, sorts clone errors into rejections and other
 * failures, and turns a local directory into a file URL. The readers copy text into owned strings,
 * so their results do not depend on the remote handle staying alive. Clone errors are judged by
 * code, class and message text together, because libgit2 reports many refusals only in words.
 * Nothing is kept between calls.
 */
#include "git/remote_support.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "git/git_host.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"
#include "model/text.hpp"

namespace qov_core::git {

namespace {

// The rest after the prefix must be exactly the code, so "404" matches but "4040" or "404 not
// found" does not.
bool is_status_text(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    const std::string_view status = text.substr(prefix.size());
    return status == "401" || status == "403" || status == "404";
}

// The path-segment set of the URL standard for special schemes: what a file URL encodes.
bool encoded_in_file_url(unsigned char byte) {
    // Covers control bytes, DEL and every non-ASCII byte, so UTF-8 names are escaped byte by byte.
    // '/' is in neither test and stays a separator.
    if (byte < 0x20 || byte > 0x7e) return true;
    switch (byte) {
        case ' ': case '"': case '#': case '%': case '<': case '>': case '?': case '`': case '{': case '}': case '\\':
            return true;
        default:
            return false;
    }
}

std::string file_url(std::string_view absolute_path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (char c : absolute_path) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside the digits
        // table.
        const auto byte = static_cast<unsigned char>(c);
        if (encoded_in_file_url(byte)) {
            url.push_back('%');
            url.push_back(digits[byte >> 4]);
            url.push_back(digits[byte & 0x0f]);
        } else {
            url.push_back(c);
        }
    }
    return url;
}

}  // namespace

Result<std::string> remote_url_text(git_remote* remote) {
    const char* url = git_remote_url(remote);
    if (url == nullptr) return fail(ErrorCode::GitCommandFailed, "remote has no URL");
    if (!is_valid_utf8(url)) return fail(ErrorCode::GitCommandFailed, "remote URL is not valid UTF-8");
    return std::string(url);
}

Result<std::optional<std::string>> remote_push_url_text(git_remote* remote) {
    const char* url = git_remote_pushurl(remote);
    // Having no push URL is a normal answer, not an error.
    if (url == nullptr) return std::nullopt;
    if (!is_valid_utf8(url)) return fail(ErrorCode::GitCommandFailed, "remote push URL is not valid UTF-8");
    return std::string(url);
}

Result<std::string> push_destination_url(git_remote* remote) {
    // An unreadable push URL ends the call here; it does not fall back to the fetch URL, which
    // could name another destination.
    std::optional<std::string> push_url = QOV_TRY(remote_push_url_text(remote));
    if (push_url) return *std::move(push_url);
    return remote_url_text(remote);
}

Result<std::vector<GitRemoteRef>> advertised_refs(git_remote* remote, TransportCallbacks& callbacks) {
    const git_remote_callbacks remote_cbs = remote_callbacks(callbacks);
    if (git_remote_connect(remote, GIT_DIRECTION_FETCH, &remote_cbs, nullptr, nullptr) < 0) return libgit2_failure();
    const git_remote_head** heads = nullptr;
    std::size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        // The error is taken before disconnecting, since later libgit2 calls may replace the last
        // error.
        ModelError error = libgit2_error();
        git_remote_disconnect(remote);
        return fail(std::move(error));
    }
    std::vector<GitRemoteRef> refs;
    refs.reserve(count);
    // The heads array belongs to the remote, so names and ids are copied out while the connection
    // is still open.
    for (std::size_t i = 0; i < count; ++i) refs.push_back(GitRemoteRef{heads[i]->name, oid_hex(heads[i]->oid)});
    if (callbacks.credentials.attempt) callbacks.credentials.attempt->succeeded();
    git_remote_disconnect(remote);
    return refs;
}

bool clone_failure_is_rejection(int code, int error_class, std::string_view message) {
    // Lowercased and trimmed once, so every literal compared below must be lowercase.
    const std::string text = model::ascii_lowered(trim_white_space(message));
    // An authentication error that mentions a proxy does not count here, but still goes through
    // the class checks below.
    if (code == GIT_EAUTH && text.find("proxy") == std::string::npos) return true;
    if (error_class == GIT_ERROR_HTTP) {
        return is_status_text(text, "unexpected http status code: ") ||
               is_status_text(text, "request failed with status code: ") ||
               text == "server authentication required but no callback set" ||
               text == "server requires authentication that we do not support";
    }
    if (error_class == GIT_ERROR_SSH) {
        return text == "repository not found." || text == "error: repository not found." ||
               (text.starts_with("error: permission to ") && text.find(" denied to ") != std::string::npos);
    }
    return false;
}

ModelError clone_failure(int code, int error_class, const std::string& message, std::string_view url) {
    // Both conditions are needed: a rejection message for a URL without a host stays
    // GitCommandFailed.
    const bool rejected = clone_failure_is_rejection(code, error_class, message) && git_host(url).has_value();
    return ModelError(rejected ? ErrorCode::RemoteRejected : ErrorCode::GitCommandFailed, message);
}

Result<std::string> admitted_local_peer(std::string_view peer) {
    auto refuse = [&](std::string_view reason) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("anonymous local transport accepts an existing local repository path only: {} ({})",
                                reason, peer));
    };
    // Refused on the text alone, even if a directory of that name exists.
    if (peer.find("://") != std::string_view::npos) return refuse("URL schemes are not local paths");
    if (peer.size() >= 4 && (peer.starts_with("git@") || peer.starts_with("ssh@"))) {
        return refuse("scp-like remote syntax is not a local path");
    }
    const std::string path(peer);
    struct stat st {};
    // The NUL test comes first because c_str() would end at the NUL and stat would check a shorter
    // path than the one given. stat follows symbolic links, so a link to a directory passes; an
    // empty peer fails here.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return refuse("not an existing directory");
    }
    // With a null buffer realpath allocates the result, which is copied and then freed. Relative
    // and symlinked spellings of one directory thus give the same URL.
    char* canonical = ::realpath(path.c_str(), nullptr);
    if (canonical == nullptr) return refuse(fmt::format("cannot canonicalise the directory: {}", os_error_text(errno)));
    const std::string resolved(canonical);
    std::free(canonical);
    // Without a leading '/', the first path segment would be read as the URL's host.
    if (!resolved.starts_with('/')) return refuse("the canonical directory path is not absolute");
    return file_url(resolved);
}

}  // namespace qov_core::git
