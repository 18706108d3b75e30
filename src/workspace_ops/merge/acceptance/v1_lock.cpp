// The complete lock of an acceptance: its typed rows, and its text as an edit of the metadata
// lock's value tree.

#include <array>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "workspace_ops/merge/acceptance/v1.hpp"
#include "yaml/emit.hpp"
#include "yaml/node.hpp"

namespace qov_core::workspace_ops::merge::acceptance::v1::support {

namespace {

using artifact::LockArtifact;
using artifact::ManifestMember;
using artifact::ResolvedMemberArtifact;
using model::common::MergeParticipantRecord;
namespace lifecycle = model::lifecycle;

// The root can be a selected target but gets no member row here, so complete_lock skips this id.
constexpr std::string_view root_target = qov_core::model::root_member_id;

// Manifest entries by id, built once: a manifest can list many members.
using ManifestIndex = std::unordered_map<std::string_view, const ManifestMember*>;

// Keys and values point into the given vector, which must outlive the index and stay unmodified.
ManifestIndex index_manifest(const std::vector<ManifestMember>& members) {
    ManifestIndex index;
    index.reserve(members.size());
    for (const auto& member : members) index.emplace(member.id, &member);  // the first entry of an id wins
    return index;
}

// An id without a manifest entry yields nothing, which the identity comparison in complete_lock
// treats as no evidence rather than as a difference.
std::optional<MemberIdentity> manifest_identity(const ManifestIndex& index, const std::string& id) {
    const auto found = index.find(id);
    if (found == index.end()) return std::nullopt;
    return MemberIdentity{found->second->path, found->second->source_id, found->second->type};
}

// The drift flag tells the caller which kind of failure this is: false for a record whose
// participant data is unusable, true when a selected member's identity is missing or has changed.
AcceptanceResult<LockArtifact> refuse(std::string_view merge_id, std::string_view detail, bool drift) {
    return std::unexpected(V1AcceptanceFailure{input_error(merge_id, detail), drift});
}

// ---------------------------------------------------------------- value-tree editing

// A value with its tags peeled off, and the tags to put back around it (outermost first).
struct Peeled {
    std::vector<std::string> tags;
    yaml::Value inner;
};

// Walks from the outermost tag inwards and copies the untagged value, so edits to the result do
// not reach the source tree until they are stored back.
Peeled peel(const yaml::Value& value) {
    Peeled out;
    const yaml::Value* at = &value;
    while (const auto* tagged = at->get_if<yaml::Tagged>()) {
        out.tags.push_back(tagged->tag);
        at = &*tagged->value;
    }
    out.inner = *at;
    return out;
}

// Rebuilds from the innermost tag outwards. A value tagged a around b peels to [a, b]; the reverse
// walk applies b first and then a, restoring the nesting.
yaml::Value wrap(Peeled peeled) {
    yaml::Value out = std::move(peeled.inner);
    for (auto tag = peeled.tags.rbegin(); tag != peeled.tags.rend(); ++tag) out = yaml::Value::tagged(*tag, std::move(out));
    return out;
}

// Folds composing and conversion errors into one empty result; the caller supplies the message
// that says which lock was unreadable.
std::optional<yaml::Value> read_tree(std::string_view text) {
    auto node = yaml::compose_document(text);
    if (!node) return std::nullopt;
    auto value = yaml::to_value(*node);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// Null for a key that is not plain text, such as a number or a tagged key; such entries are passed
// over and stay in the tree.
const std::string* text_key(const yaml::Value& key) { return key.get_if<std::string>(); }

// Removes a key by moving the last entry into its place, so that the entries after it keep
// their positions.
void swap_remove(yaml::Mapping& map, std::string_view key) {
    for (std::size_t i = 0; i < map.entries.size(); ++i) {
        const std::string* k = text_key(map.entries[i].first);
        if (!k || *k != key) continue;
        // The check avoids moving the last entry onto itself when it is the one to remove.
        if (i + 1 != map.entries.size()) map.entries[i] = std::move(map.entries.back());
        map.entries.pop_back();
        return;
    }
}

// The keys the typed row owns. Rendering replaces exactly these, so any other key in a row
// survives; a field added to the typed row must be listed here as well, or its old text would
// remain.
constexpr std::array<std::string_view, 9> row_keys = {"path",     "source_id", "source_kind", "commit",      "branch",
                                                      "detached", "upstream",  "dirty",       "materialized"};

}  // namespace

// A row without a source id gives no identity at all, so it can neither confirm nor contradict the
// others.
std::optional<MemberIdentity> lock_identity(const std::map<std::string, ResolvedMemberArtifact>& members,
                                            const std::string& member_id) {
    const auto row = members.find(member_id);
    if (row == members.end() || !row->second.source_id) return std::nullopt;
    return MemberIdentity{row->second.path, *row->second.source_id, row->second.source_kind};
}

// Takes the metadata lock by value and replaces one row per selected member, leaving unselected
// rows as they were. Each member must have an acceptance-ready result and an identity that all
// available sources agree on; the first failure ends the call without a partial lock.
AcceptanceResult<LockArtifact> complete_lock(const Record& record, const std::vector<ManifestMember>& metadata_manifest,
                                             LockArtifact metadata_lock,
                                             const std::vector<ManifestMember>& baseline_manifest,
                                             const LockArtifact& baseline_lock) {
    const std::string& merge_id = record.merge_id;
    const ManifestIndex metadata_index = index_manifest(metadata_manifest);
    const ManifestIndex baseline_index = index_manifest(baseline_manifest);
    for (const std::string& id : record.selected_targets) {
        if (id == root_target) continue;
        const auto found = record.participants.find(id);
        if (found == record.participants.end()) return refuse(merge_id, "selected participant is missing", false);
        const MergeParticipantRecord& participant = found->second;
        if (!participant.resulting_commit) return refuse(merge_id, "selected participant result is missing", false);
        if (participant.target_kind != lifecycle::MergeTargetKind::Member || !lifecycle::acceptance_ready(participant.state))
            return refuse(merge_id, "selected participant result is not acceptance-ready", false);

        const std::optional<MemberIdentity> baseline_entry = manifest_identity(baseline_index, id);
        const std::optional<MemberIdentity> baseline_row = lock_identity(baseline_lock.members, id);
        // The baseline manifest decides the identity, with the baseline lock row as the fallback.
        // Metadata alone is not enough: a member known only there is refused as drift.
        const std::optional<MemberIdentity> frozen = baseline_entry ? baseline_entry : baseline_row;
        if (!frozen) return refuse(merge_id, "selected member has no frozen identity", true);
        const std::optional<MemberIdentity> seen[] = {manifest_identity(metadata_index, id),
                                                      lock_identity(metadata_lock.members, id), baseline_entry,
                                                      baseline_row};
        bool same = frozen->path == participant.path;
        // Absent sources are skipped, present ones must all match. If the baseline manifest and
        // the participant say "libs/a" but the metadata lock says "libs/b", the member is refused;
        // if the metadata lock has no row, the rest can still agree.
        for (const auto& identity : seen) same = same && (!identity || *identity == *frozen);
        if (!same) {
            return std::unexpected(V1AcceptanceFailure{
                qov_core::model::ModelError(
                    ErrorCode::ManifestInvalid,
                    fmt::format("merge record '{}' selected member identity changed before acceptance", merge_id))
                    .with_member(id, participant.path),
                true});
        }

        // Finds the fields a merge does not determine, notably the upstream: from the metadata
        // row, else the baseline row, else only the frozen identity with no upstream. Moving from
        // the metadata row is fine because it is overwritten at the end of this pass.
        ResolvedMemberArtifact kept;
        if (auto own = metadata_lock.members.find(id); own != metadata_lock.members.end()) {
            kept = std::move(own->second);
        } else if (auto base = baseline_lock.members.find(id); base != baseline_lock.members.end()) {
            kept = base->second;
        } else {
            kept.path = frozen->path;
            kept.source_id = frozen->source_id;
            kept.source_kind = frozen->source_kind;
        }
        ResolvedMemberArtifact row;
        row.path = std::move(kept.path);
        row.source_id = std::move(kept.source_id);
        row.source_kind = kept.source_kind;
        row.upstream = std::move(kept.upstream);
        // From here the row describes the merge result, not what an older lock said: the
        // participant's commit on its target branch, attached, unmodified and present.
        row.commit = participant.resulting_commit;
        row.branch = participant.target_branch;
        row.detached = false;
        row.dirty = false;
        row.materialized = true;
        metadata_lock.members[id] = std::move(row);
    }
    return metadata_lock;
}

// Edits the metadata lock's tree instead of serializing the typed lock, so keys the typed model
// does not know are carried over. Only selected rows are touched, and the result is parsed again
// and compared with the typed lock before it is returned.
Result<std::string> render_complete_lock(std::string_view merge_id, std::string_view metadata_lock_text,
                                         std::string_view baseline_lock_text, const LockArtifact& complete,
                                         const SelectedMembers& selected) {
    const auto refuse_text = [&](std::string_view detail) { return fail(input_error(merge_id, detail)); };
    auto tree = read_tree(metadata_lock_text);
    if (!tree) return refuse_text("accepted lock YAML is invalid");
    auto baseline_tree = read_tree(baseline_lock_text);
    if (!baseline_tree) return refuse_text("baseline lock YAML is invalid");

    // The baseline's rows, looked up by id; only read, and only for rows the metadata lock lacks.
    std::unordered_map<std::string_view, const yaml::Value*> baseline_rows;
    const Peeled baseline_top = peel(*baseline_tree);
    // Lives at function scope because baseline_rows holds pointers and string views into it. A
    // baseline without a members mapping is not refused; it just offers no rows.
    std::optional<Peeled> baseline_members;
    if (const auto* top = baseline_top.inner.get_if<yaml::Mapping>()) {
        if (const yaml::Value* members = top->find("members")) baseline_members = peel(*members);
    }
    if (baseline_members) {
        if (const auto* map = baseline_members->inner.get_if<yaml::Mapping>()) {
            for (const auto& [key, value] : map->entries) {
                if (const std::string* k = text_key(key)) baseline_rows.emplace(*k, &value);
            }
        }
    }

    Peeled top = peel(*tree);
    auto* top_map = top.inner.get_if<yaml::Mapping>();
    // Points into top, so top must not be moved or restructured before the edited members are
    // written back.
    yaml::Value* members_value = top_map ? top_map->find(yaml::Value("members")) : nullptr;
    std::optional<Peeled> members;
    std::unordered_map<std::string, std::size_t> positions;  // first entry of each text key
    for (const std::string& id : selected) {
        const auto row = complete.members.find(id);
        if (row == complete.members.end()) return refuse_text("selected member is absent from the complete lock");
        // Done on the first selected member only. With an empty selection the members value is
        // neither checked nor rewritten.
        if (!members) {
            if (members_value) members = peel(*members_value);
            if (!members || !members->inner.get_if<yaml::Mapping>())
                return refuse_text("accepted lock members are not a mapping");
            const auto& entries = members->inner.get_if<yaml::Mapping>()->entries;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // emplace keeps the first index of a repeated key. Indexes stay valid through the
                // loop because rows are only appended or replaced in place, never removed.
                if (const std::string* k = text_key(entries[i].first)) positions.emplace(*k, i);
            }
        }
        yaml::Mapping& rows = *members->inner.get_if<yaml::Mapping>();
        const yaml::Value fresh = row->second.to_yaml_value();
        auto at = positions.find(id);
        if (at == positions.end()) {
            const auto seed = baseline_rows.find(id);
            // Seeding from the baseline row brings along its tags and unknown keys; its typed
            // fields are overwritten just below. With no baseline row either, the fresh row is
            // used as is.
            rows.push_back(yaml::Value(id), seed != baseline_rows.end() ? *seed->second : fresh);
            at = positions.emplace(id, rows.entries.size() - 1).first;
        }
        Peeled entry = peel(rows.entries[at->second].second);
        auto* entry_map = entry.inner.get_if<yaml::Mapping>();
        const auto* fresh_map = fresh.get_if<yaml::Mapping>();
        if (!entry_map || !fresh_map) return refuse_text("selected lock row is not a mapping");
        for (std::string_view key : row_keys) {
            // Every owned key is removed first, so one the fresh row lacks disappears rather than
            // keeping a stale value. With a row [path, commit, note] and a fresh row holding path
            // and commit, the path step gives [note, commit, path] and the commit step [note,
            // path, commit]; note is kept.
            swap_remove(*entry_map, key);
            if (const yaml::Value* value = fresh_map->find(key)) entry_map->push_back(yaml::Value(key), *value);
        }
        // The peeled row was a copy, so the edit takes effect only here, with the row's own tags
        // restored.
        rows.entries[at->second].second = wrap(std::move(entry));
    }
    // Has to precede the move of top on the next statement, since members_value points into it.
    if (members) *members_value = wrap(std::move(*members));
    const yaml::Value written = wrap(std::move(top));

    auto text = yaml::emit(written);
    if (!text) return refuse_text("complete lock cannot be serialized");
    // Reads back the emitted text to prove it says the same as the typed lock. This covers
    // unselected rows too, so a metadata text that disagrees with its typed counterpart is refused
    // here.
    auto reread = parse_lock(merge_id, *text);
    if (!reread) return fail(std::move(reread).error());
    if (*reread != complete) return refuse_text("complete lock YAML differs from its typed model");
    return std::move(text).value();
}

}  // namespace qov_core::workspace_ops::merge::acceptance::v1::support
