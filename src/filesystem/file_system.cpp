/*
 * Builds directory, path and stream helpers on top of the FileSystem operations; the only system
 * call made directly here is close. Relative paths are split into plain names and then walked one
 * directory at a time. Facts are kept per directory opening under a serial that moves along with
 * the descriptor, so a descriptor number the system hands out again cannot match old facts. File
 * streams hold their own position and pass it to offset-based reads and writes.
 */
#include "filesystem/file_system.hpp"

#include <unistd.h>

#include <atomic>

#include "model/result.hpp"

namespace qov_core::filesystem {

namespace {

// The components of a path below a directory: at least one, each a plain name.
IoResult<std::vector<PathComponent>> entry_components(std::string_view relative_path) {
    auto parts = path_components(relative_path);
    if (parts.empty()) return io_fail(IoError::bare(IoErrorKind::InvalidInput));
    for (const PathComponent& part : parts) {
        if (part.kind != PathComponent::Kind::Normal) return io_fail(IoError::bare(IoErrorKind::InvalidInput));
    }
    return parts;
}

}  // namespace

FsDirectory::~FsDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

FsDirectory& FsDirectory::operator=(FsDirectory&& other) noexcept {
    // Without this test a move onto itself would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fs_ = std::move(other.fs_);
        fd_ = std::exchange(other.fd_, -1);
        serial_ = std::exchange(other.serial_, 0);
    }
    return *this;
}

std::uint64_t FsDirectory::next_serial() {
    static std::atomic<std::uint64_t> last{0};
    // Relaxed order is enough because only uniqueness matters. The first serial is 1, which leaves
    // 0 for moved-from directories.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

IoResult<std::filesystem::path> CanonicalWalk::canonical(const std::filesystem::path& path) {
    const auto answered = [this](const std::filesystem::path& asked) -> const std::filesystem::path* {
        for (const auto& [before, answer] : answered_) {
            if (before == asked) return &answer;
        }
        return nullptr;
    };
    if (const auto* again = answered(path)) return *again;
    const std::filesystem::path name = path.filename();
    if (!name.empty() && name != "." && name != ".." && path.has_parent_path()) {
        if (const auto* parent = answered(path.parent_path())) {
            // An entry that is no link resolves to itself below its resolved parent.
            if (auto meta = fs_.metadata(path); meta && meta->kind != FsKind::Symlink) {
                // With /w answered as /data/w, a plain /w/x becomes /data/w/x. The path is built
                // before emplace_back, which may reallocate answered_ and invalidate parent.
                std::filesystem::path out = *parent / name;
                answered_.emplace_back(path, out);
                return out;
            }
        }
    }
    // A failure returns here unrecorded, so the next request for the same path asks again.
    auto out = QOV_TRY(fs_.canonical_path(path));
    answered_.emplace_back(path, out);
    return out;
}

namespace {

thread_local DirectoryFactsReuse* active_facts_reuse = nullptr;

}  // namespace

// An inner scope finds the pointer set and must not clear it when it ends. The pointer is per
// thread, so a scope has to end on the thread that began it.
DirectoryFactsReuse::DirectoryFactsReuse() : outermost_(active_facts_reuse == nullptr) {
    if (outermost_) active_facts_reuse = this;
}

DirectoryFactsReuse::~DirectoryFactsReuse() {
    if (outermost_) active_facts_reuse = nullptr;
}

DirectoryFactsReuse* DirectoryFactsReuse::active() { return active_facts_reuse; }

// The result points into kept_, so a later keep may invalidate it.
const std::shared_ptr<const void>* DirectoryFactsReuse::find(const FsDirectory& dir) const {
    if (dir.serial() == 0) return nullptr;
    for (const auto& [serial, facts] : kept_) {
        if (serial == dir.serial()) return &facts;
    }
    return nullptr;
}

void DirectoryFactsReuse::keep(const FsDirectory& dir, std::shared_ptr<const void> facts) {
    if (dir.serial() == 0) return;
    kept_.emplace_back(dir.serial(), std::move(facts));
}

IoResult<const FsDirectory*> FsEntryLookup::hold(const std::vector<PathComponent>& parts, std::size_t depth) {
    std::size_t kept = 0;
    while (kept < depth && kept < names_.size() && names_[kept] == parts[kept].text) ++kept;
    // Trims to the shared prefix: with a, b, c held and a/b/d wanted, kept is 2, so c is closed
    // and only d is opened.
    names_.resize(kept);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(kept), open_.end());
    const auto& fs = *base_.file_system();
    for (std::size_t k = kept; k < depth; ++k) {
        // Both lists grow only after a successful open, so a failure leaves them equal in length
        // and still holding the directories that did open.
        auto next = QOV_TRY(fs.open_directory_at(k == 0 ? base_ : open_.back(), parts[k].text));
        open_.push_back(std::move(next));
        names_.emplace_back(parts[k].text);
    }
    // The pointer refers to base_ or into open_, so it is to be used before the next hold call.
    return depth == 0 ? &base_ : &open_[depth - 1];
}

IoResult<FsMetadata> FsEntryLookup::metadata(std::string_view relative_path) {
    const auto parts = QOV_TRY(entry_components(relative_path));
    const FsDirectory* parent = QOV_TRY(hold(parts, parts.size() - 1));
    return base_.file_system()->metadata_at(*parent, parts.back().text);
}

IoResult<std::vector<FsDirectoryEntry>> FsEntryLookup::entries(std::string_view relative_directory) {
    std::vector<PathComponent> parts;
    // An empty path leaves parts empty, and hold then returns the base; entry_components would
    // refuse it.
    if (!relative_directory.empty()) parts = QOV_TRY(entry_components(relative_directory));
    const FsDirectory* directory = QOV_TRY(hold(parts, parts.size()));
    return base_.file_system()->read_directory_at(*directory);
}

IoResult<FsFile> FsDirectory::open_file(std::string_view name, FsOpenMode mode) const {
    switch (mode) {
        case FsOpenMode::Read: return fs_->open_file_at(*this, name);
        case FsOpenMode::Write: return fs_->open_file_for_write_at(*this, name);
        case FsOpenMode::CreateNew: return fs_->create_file_at(*this, name);
        case FsOpenMode::OpenOrCreate: break;
    }
    auto opened = fs_->open_file_for_write_at(*this, name);
    if (opened || opened.error().kind != IoErrorKind::NotFound) return opened;
    auto created = fs_->create_file_at(*this, name);
    if (created || created.error().kind != IoErrorKind::AlreadyExists) return created;
    // Another party created the name between our open and our create: open what it made.
    return fs_->open_file_for_write_at(*this, name);
}

IoResult<FsMetadata> FsDirectory::entry_metadata(std::string_view relative_path) const {
    const auto parts = QOV_TRY(entry_components(relative_path));
    // The walk starts from a clone because each step replaces current, closing the directory just
    // left once its child is open.
    FsDirectory current = QOV_TRY(fs_->clone_directory(*this));
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) current = QOV_TRY(fs_->open_directory_at(current, parts[k].text));
    return fs_->metadata_at(current, parts.back().text);
}

IoResult<std::size_t> FsFile::read(std::span<std::uint8_t> buffer) {
    auto count = fs_->read_at(*this, position_, buffer);
    if (count) position_ += *count;
    return count;
}

IoResult<void> FsFile::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto count = fs_->write_at(*this, position_, bytes);
        if (!count) {
            // Neither position_ nor bytes has moved yet, so the retry repeats the same write.
            if (count.error().kind == IoErrorKind::Interrupted) continue;
            return std::unexpected(std::move(count).error());
        }
        if (*count == 0) return io_fail(IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
        // Progress is kept even if a later write fails: after 4 of 10 bytes and then an error, the
        // position stands 4 further on.
        position_ += *count;
        bytes = bytes.subspan(*count);
    }
    return {};
}

}  // namespace qov_core::filesystem
