#include "diff/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "diff/render/patch.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "operation/par_map.hpp"

namespace qov_core::diff::output {

namespace {

using protocol::messages::DiffFileEntry;
using protocol::messages::DiffOutputRecord;
using protocol::messages::DiffOutputRecordKind;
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

DiffOutputRecord rendered_record(const protocol::messages::DiffRepoScope& scope, const std::string& file_id,
                                 const std::optional<DiffFileEntry>& file, std::string_view bytes) {
    DiffOutputRecord record = boundary_record(DiffOutputRecordKind::content, scope, file_id, file);
    record.content = cbor::Bytes(bytes.begin(), bytes.end());
    return record;
}

// The entry's content record: its bytes when the working tree still shows the planned change,
// a stale note when it does not.
Result<DiffOutputRecord> content_record(const render::patch::PlannedRendering& rendering, const ProducerTarget& target,
                                        const ProducerEntry& planned, const std::optional<DiffFileEntry>& file) {
    auto outcome = QOV_TRY(rendering.render(planned.entry));
    if (outcome.stale) return stale_record(target, planned, file, *outcome.stale);
    return rendered_record(target.scope, planned.file.file_id, file, outcome.bytes);
}

// Entries a second diff renders in runs, from this many on, on a spare thread for each this many.
constexpr std::size_t entries_per_thread = 32;

// Whether a diff of any run of the entries' own exact paths shows each entry as a diff of them all
// does: so it is while every entry is a file modified in place, with no rename to pair
// differently and no submodule, whose content is read from its own repository.
bool in_place(const std::vector<ProducerEntry>& entries) {
    return std::ranges::all_of(entries, [](const ProducerEntry& planned) {
        const model::RepoDiffEntry& e = planned.entry;
        return e.status == 1 && e.old_path && e.new_path && *e.old_path == *e.new_path &&
               e.old_mode != GIT_FILEMODE_COMMIT && e.new_mode != GIT_FILEMODE_COMMIT;
    });
}

// The bytes the planning diff gave, when nothing it read has changed since: a second diff would
// find every entry as planned and print the same bytes.
bool reuses_planned_bytes(const ProducerTarget& target) {
    return target.planned && target.planned->bytes.size() == target.entries.size() &&
           target.planned->witness.still_holds();
}

EncodedFile encode_file(const protocol::messages::DiffRepoScope& scope, const std::string& file_id,
                        const std::optional<DiffFileEntry>& file, const DiffOutputRecord& content) {
    return EncodedFile{
        protocol::write_encoded(boundary_record(DiffOutputRecordKind::file_start, scope, file_id, file)),
        protocol::write_encoded(content),
        protocol::write_encoded(boundary_record(DiffOutputRecordKind::file_end, scope, file_id, file))};
}

}  // namespace

std::vector<EncodedFile> encode_planned(const protocol::messages::DiffRepoScope& scope,
                                        const std::vector<DiffFileEntry>& files, const std::vector<std::string>& bytes,
                                        bool include_file_entries) {
    std::vector<EncodedFile> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size() && i < bytes.size(); ++i) {
        const std::optional<DiffFileEntry> file = include_file_entries ? std::optional(files[i]) : std::nullopt;
        out.push_back(encode_file(scope, files[i].file_id, file, rendered_record(scope, files[i].file_id, file, bytes[i])));
    }
    return out;
}

DiffOutputRecord boundary_record(DiffOutputRecordKind kind, const protocol::messages::DiffRepoScope& scope,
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
    const auto file_of = [&](const ProducerEntry& planned) {
        return include_file_entries ? std::optional<DiffFileEntry>(planned.file) : std::nullopt;
    };
    // Each target's files are checked, rendered and encoded on a worker of their own, each worker
    // with its own repository; the records reach the log afterwards, in plan order, on this
    // thread, so the log reads exactly as if the files had been done one by one.
    struct Prepared {
        // Per entry, up to a failure or a stop: its start, content and end records, encoded.
        std::vector<std::array<cbor::Bytes, 3>> records;
        std::optional<ModelError> failure;
        bool diffed = true;  // false when the failure came before any entry was looked at
    };
    const auto encoded = [&](const ProducerTarget& target, const ProducerEntry& planned,
                             const DiffOutputRecord& content) {
        return encode_file(target.scope, planned.file.file_id, file_of(planned), content);
    };
    const std::size_t workers = git::usable_cores();
    Result<std::vector<Prepared>> prepared = operation::par_map_indexes(targets.size(), workers, [&](std::size_t t) {
        Prepared out;
        ProducerTarget& target = targets[t];
        if (reuses_planned_bytes(target)) {
            if (target.encoded.size() == target.entries.size()) {
                out.records = std::move(target.encoded);
            } else {
                std::vector<DiffFileEntry> files;
                for (const ProducerEntry& planned : target.entries) files.push_back(planned.file);
                out.records = encode_planned(target.scope, files, target.planned->bytes, include_file_entries);
            }
            target.repository.reset();
            return out;
        }
        // A target whose bytes came with its plan was not opened again for the producer.
        if (!target.repository) {
            Result<git::RepoPtr> opened = git::open_repo(target.directory);
            if (!opened) {
                out.failure = std::move(opened).error();
                return out;
            }
            target.repository = std::move(*opened);
        }
        // One diff of every planned file of a run of the target's entries: per-file diffs would
        // read the repository's directories once per file. Runs after the first go to spare
        // threads, each with a repository of its own.
        const auto render_run = [&](git_repository* repo, std::size_t begin, std::size_t end) {
            Prepared part;
            std::vector<model::RepoDiffEntry> entries;
            for (std::size_t i = begin; i < end; ++i) entries.push_back(target.entries[i].entry);
            auto rendering = render::patch::PlannedRendering::open(repo, target.comparison, target.options, entries,
                                                                   target.render, output_format == 1);
            if (!rendering) {
                part.failure = std::move(rendering).error();
                part.diffed = false;
                return part;
            }
            for (std::size_t i = begin; i < end; ++i) {
                if (log.should_stop()) break;
                const ProducerEntry& planned = target.entries[i];
                Result<DiffOutputRecord> content = content_record(*rendering, target, planned, file_of(planned));
                if (!content) {
                    part.failure = std::move(content).error();
                    break;
                }
                part.records.push_back(encoded(target, planned, *content));
            }
            return part;
        };
        const std::size_t count = target.entries.size();
        if (count < 2 * entries_per_thread || !in_place(target.entries)) {
            out = render_run(target.repository.get(), 0, count);
            target.repository.reset();
            return out;
        }
        const char* workdir = git_repository_workdir(target.repository.get());
        const std::string where = workdir ? workdir : git_repository_path(target.repository.get());
        std::vector<std::pair<std::size_t, Prepared>> parts(count);  // by first entry
        git::read_in_runs(count, entries_per_thread, [&](std::size_t begin, std::size_t end) {
            if (begin >= end) return;
            if (begin == 0) {
                parts[0] = {end, render_run(target.repository.get(), begin, end)};
                return;
            }
            Result<git::RepoPtr> own = git::open_repo(where);
            if (!own) {
                parts[begin] = {end, Prepared{{}, std::move(own).error(), false}};
                return;
            }
            parts[begin] = {end, render_run(own->get(), begin, end)};
        });
        // A run whose diff failed stands for the one diff of all the entries, which would have
        // failed before giving any record.
        for (std::size_t begin = 0; begin < count; begin = parts[begin].first) {
            if (!parts[begin].second.diffed) {
                out.failure = std::move(parts[begin].second.failure);
                target.repository.reset();
                return out;
            }
        }
        // Put together in entry order up to the first run that stopped short, which ends the target
        // as a lone diff of all its entries would have.
        for (std::size_t begin = 0; begin < count;) {
            auto& [end, part] = parts[begin];
            const bool whole = !part.failure && part.records.size() == end - begin;
            std::ranges::move(part.records, std::back_inserter(out.records));
            if (!whole) {
                out.failure = std::move(part.failure);
                break;
            }
            begin = end;
        }
        target.repository.reset();
        return out;
    });
    if (!prepared) {
        log.feed(Close{Failure{prepared.error().message, 1}});
        return std::unexpected(std::move(prepared).error());
    }

    for (std::size_t t = 0; t < targets.size(); ++t) {
        const ProducerTarget& target = targets[t];
        Prepared& done = (*prepared)[t];
        for (std::size_t i = 0; i < target.entries.size(); ++i) {
            // Nobody reads any more: the log is closed so that no reader ever waits on it.
            if (log.should_stop()) {
                log.feed(Close{});
                return {};
            }
            if (i >= done.records.size()) {
                if (!done.failure) {
                    log.feed(Close{});
                    return {};
                }
                log.feed(Close{Failure{done.failure->message, 1}});
                return std::unexpected(std::move(*done.failure));
            }
            for (cbor::Bytes& record : done.records[i]) log.feed(Append{std::move(record)});
        }
    }
    log.feed(Seal{});
    return {};
}

}  // namespace qov_core::diff::output
