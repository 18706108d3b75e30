/*
 * Loads one archived merge record and returns it only if name, content and state agree. The id
 * expected comes from the file name, and the record inside has to confirm it. Each step relies on
 * the one before, and the first that fails decides which error is returned.
 */
#include "workspace_ops/merge/store/archived_record.hpp"

#include <string>

#include "model/text.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/store/decode_error.hpp"
#include "workspace_runtime/merge_record/compatibility_errors.hpp"

namespace qov_core::workspace_ops::merge::store {

namespace {

using merge::model::lifecycle::OperationState;

}  // namespace

Result<record_wire::DecodedCommonRecord> read_archived_record(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& path) {
    // The stem drops only the last extension: "m1.yaml" expects the id "m1", and "a.b.yaml"
    // expects "a.b".
    const std::string expected = path.stem().native();
    if (!qov_core::model::is_valid_utf8(expected)) {
        return fail(compatibility_errors::location_unreadable(path, {}, false, "record file name is not valid UTF-8"));
    }
    const auto contradiction = [&] {
        return fail(compatibility_errors::archived_contradiction(expected, std::nullopt));
    };
    const auto found = fs.metadata(path);
    // The lookup does not follow a final symbolic link, so a link in the archive is refused even
    // when it points to a regular file.
    if (!found || found->kind != filesystem::FsKind::File) return contradiction();
    const auto bytes = fs.read(path);
    if (!bytes) return contradiction();
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto decoded = record_wire::decode_archived_common(text);
    if (!decoded) return fail(compatibility_errors::decode_error(path, expected, true, decoded.error()));
    const auto& record = decoded->record;
    if (!record_locations::valid_merge_id(record.merge_id)) {
        return fail(record_locations::invalid_merge_id(record.merge_id));
    }
    // A file "m1.yaml" recording "m2" is refused, and so is one recording "m1" in a state other
    // than these two. By now the header is decoded and goes into the error.
    const bool terminal = record.state == OperationState::Completed || record.state == OperationState::Aborted;
    if (record.merge_id != expected || !terminal) {
        return fail(compatibility_errors::archived_contradiction(expected, decoded->header));
    }
    return std::move(*decoded);
}

}  // namespace qov_core::workspace_ops::merge::store
