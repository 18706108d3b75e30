#pragma once

// A family laid out in a temporary directory: the root workspace "proj" and its members beside it,
// their metadata files written directly, so a test starts from exactly the disk it names.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "family_model.hpp"
#include "family_store.hpp"
#include "family_store_format.hpp"
#include "support/temp_dir.hpp"

namespace qov_family_store_test {

namespace fs = std::filesystem;
using namespace qov_family_model;
namespace se = qov_family_store_contract::store_error;
using qov_family_store::YamlFamilyStore;
using qov_family_store_contract::MetadataEffect;
using qov_family_store_contract::StoreError;

inline const std::string family_a = "fam_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string family_b = "fam_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

inline MemberName nm(std::string_view text) { return *MemberName::parse(text); }
inline AllocationId alloc(std::string_view text) { return *AllocationId::make(text); }

inline MemberRow row(std::string path, RowState state, std::string_view allocation) {
    return MemberRow{std::move(path), MemberKind::Checkout, state, alloc(allocation), ".", CloneMode::Verbatim, {}};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store's display text of an error, or "ok".
template <class T>
std::string outcome(const qov_family_store_contract::StoreResult<T>& result) {
    return result ? "ok" : qov_family_store_contract::display(result.error());
}

class FamilyDisk : public ::testing::Test {
  protected:
    qov_test::TempDir dir;
    // The root and its members are canonical paths, so recorded roots compare as written.
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "proj";

    void SetUp() override { fs::create_directories(root); }

    FamilyView view(std::string family = family_a) const {
        return FamilyView{*FamilyId::make(family), alloc("alloc_root"), {}};
    }

    void write_index(const FamilyView& v, const fs::path& at) const {
        write_file(qov_family_store::index_path(at), *qov_family_store::format::encode_index(v));
    }
    void write_index(const FamilyView& v) const { write_index(v, root); }

    void write_pointer(const fs::path& member, std::string_view family, const fs::path& to) const {
        write_file(qov_family_store::pointer_path(member),
                   *qov_family_store::format::encode_pointer(*FamilyId::make(family), to.native()));
    }
    void write_marker(const fs::path& member, std::string_view family, std::string_view allocation) const {
        write_file(qov_family_store::marker_path(member),
                   *qov_family_store::format::encode_marker(*FamilyId::make(family), alloc(allocation)));
    }

    // A family with the members given as (name, state), each at ../ws-{name} with allocation
    // alloc_{name}, its directory made.
    FamilyView family_with(std::initializer_list<std::pair<std::string_view, RowState>> members) {
        FamilyView v = view();
        for (const auto& [name, state] : members) {
            const std::string path = "../ws-" + std::string(name);
            v.members.emplace(nm(name), row(path, state, "alloc_" + std::string(name)));
            fs::create_directories(base / ("ws-" + std::string(name)));
        }
        write_index(v);
        return v;
    }

    fs::path member_dir(std::string_view name) const { return base / ("ws-" + std::string(name)); }
};

}  // namespace qov_family_store_test
