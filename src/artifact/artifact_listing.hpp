#pragma once

#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "artifact/durable_write.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::artifact {

// Record directories (snapshots, commit markers, stash bundles) hold one record per "*.yaml"
// file. The listings read names through the operating system's own directory listing, so a
// directory that does not exist yet simply lists nothing.

// Whether a file name's extension (the text after its last ".", case included) is exactly
// "yaml". A name whose only "." is its first character has no extension, so ".yaml" is not a
// record file; neither are "x.yml", "x.YAML" or the temporary files of durable writes.
bool has_yaml_extension(std::string_view file_name);

// The file name without its last extension.
std::string_view file_stem(std::string_view file_name);

// What a listing does with a directory entry that cannot be read.
enum class UnreadableEntry : std::uint8_t { Fail, Skip };

// The full paths of the directory's record files in ascending byte order of their names. The
// kind of an entry is not examined. A missing directory (or parent) lists nothing; any other
// failure to open the directory is IoError, and so is a failing entry unless it is skipped.
Result<std::vector<std::filesystem::path>> list_yaml_paths(const std::filesystem::path& dir,
                                                           UnreadableEntry unreadable = UnreadableEntry::Fail);

// Every record file of the directory read as text through `fs` and parsed, in file-name order.
// The first failure to read or parse ends the listing and is its result: no partial list. File
// names are not compared with the ids inside the records.
template <class Parse>
auto list_artifacts_in(const filesystem::FileSystem& fs, const std::filesystem::path& dir, Parse&& parse)
    -> Result<std::vector<typename std::invoke_result_t<Parse&, std::string_view>::value_type>> {
    using Record = typename std::invoke_result_t<Parse&, std::string_view>::value_type;
    const auto paths = QOV_TRY(list_yaml_paths(dir));
    std::vector<Record> records;
    records.reserve(paths.size());
    for (const std::filesystem::path& path : paths) {
        const std::string text = QOV_TRY(read_to_string_in(fs, path));
        records.push_back(QOV_TRY(parse(std::string_view(text))));
    }
    return records;
}

}  // namespace qov_core::artifact
