#include "diff/output.hpp"

#include <fmt/format.h>

#include "diff/render/patch.hpp"
#include "git/repo_diff.hpp"

namespace qov_core::diff::output {

namespace {

using protocol::generated::DiffFileEntry;
using protocol::generated::DiffOutputRecord;
using protocol::generated::DiffOutputRecordKind;
using velk_shape::log::msg::Append;
using velk_shape::log::msg::Close;
using velk_shape::log::msg::Failure;
using velk_shape::log::msg::Seal;

DiffOutputRecord stale_record(const ProducerTarget& target, const ProducerEntry& planned,
                              const std::optional<DiffFileEntry>& file, std::string_view what) {
    const model::RepoDiffEntry& entry = planned.entry;
    const std::string path = entry.new_path ? *entry.new_path : entry.old_path.value_or("<unknown>");
    DiffOutputRecord record = boundary_record(DiffOutputRecordKind::stale, target.scope, planned.file.file_id, file);
    record.stale = true;
    record.message = fmt::format("worktree changed: '{}' {}", path, what);
    return record;
}

// The entry's content record: its bytes when the working tree still shows the planned change,
// a stale note when it does not.
Result<DiffOutputRecord> content_record(const ProducerTarget& target, const ProducerEntry& planned,
                                        const std::optional<DiffFileEntry>& file, std::int64_t output_format) {
    const model::RepoDiffEntry& entry = planned.entry;
    model::RepoDiffOptions limited = target.options;
    limited.pathspecs = render::patch::entry_pathspecs(entry);
    const model::RepoDiffManifest now = QOV_TRY(git_diff::diff_repo(
        target.repository.get(), target.comparison, limited, render::patch::match_exact_paths));

    const model::RepoDiffEntry* found = nullptr;
    for (const model::RepoDiffEntry& candidate : now.entries) {
        if (candidate.old_path == entry.old_path && candidate.new_path == entry.new_path) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) return stale_record(target, planned, file, "no longer differs");
    if (found->status != entry.status || found->old_mode != entry.old_mode || found->new_mode != entry.new_mode ||
        found->binary != entry.binary) {
        return stale_record(target, planned, file, "no longer matches the planned diff");
    }
    const std::string bytes = QOV_TRY(
        output_format == 1
            ? render::patch::render_raw_entry(target.repository.get(), target.comparison, target.options, entry,
                                              target.render)
            : render::patch::render_entry(target.repository.get(), target.comparison, target.options, entry,
                                          target.render));
    DiffOutputRecord record = boundary_record(DiffOutputRecordKind::content, target.scope, planned.file.file_id, file);
    record.content = cbor::Bytes(bytes.begin(), bytes.end());
    return record;
}

}  // namespace

DiffOutputRecord boundary_record(DiffOutputRecordKind kind, const protocol::generated::DiffRepoScope& scope,
                                 const std::string& file_id, const std::optional<DiffFileEntry>& file) {
    DiffOutputRecord record;
    record.kind = kind;
    record.scope = scope;
    record.file_id = file_id;
    record.entry = file;
    return record;
}

Result<void> run_producer(const log_service::DiffLog& log, std::vector<ProducerTarget> targets,
                          bool include_file_entries, std::int64_t output_format) {
    for (ProducerTarget& target : targets) {
        for (const ProducerEntry& planned : target.entries) {
            // Nobody reads any more: the log is closed so that no reader ever waits on it.
            if (log.should_stop()) {
                log.feed(Close{});
                return {};
            }
            const std::optional<DiffFileEntry> file =
                include_file_entries ? std::optional<DiffFileEntry>(planned.file) : std::nullopt;
            Result<DiffOutputRecord> content = content_record(target, planned, file, output_format);
            if (!content) {
                log.feed(Close{Failure{content.error().message, 1}});
                return std::unexpected(std::move(content).error());
            }
            const std::string& id = planned.file.file_id;
            for (const DiffOutputRecord& record :
                 {boundary_record(DiffOutputRecordKind::file_start, target.scope, id, file), *content,
                  boundary_record(DiffOutputRecordKind::file_end, target.scope, id, file)}) {
                log.feed(Append{cbor::encode(record.to_cbor())});
            }
        }
        target.repository.reset();
    }
    log.feed(Seal{});
    return {};
}

}  // namespace qov_core::diff::output
