// Reading a family's metadata without the lock: size limits, nodes that are not files, and how a
// workspace finds its family root.

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "store_fixture.hpp"

namespace qov_family_store_test {
namespace {

using ::testing::HasSubstr;
using qov_family_store_contract::metadata_size_limit;

constexpr std::string_view other_node =
    "is malformed: a symlink, directory or other node occupies this metadata path; the store neither follows nor "
    "replaces it";

// The text padded with a comment to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
    text += "#";
    text.append(size - text.size() - 1, 'x');
    text += "\n";
    return text;
}

// Each metadata file at exactly the limit is read; one byte more is refused before it is read.
class MetadataLimit : public FamilyDisk {
  protected:
    enum class File { Index, Pointer, Marker };

    // What reading the file of `size` bytes answers, in the words of the reader that meets it.
    std::string read_with(File file, std::size_t size) {
        const FamilyView v = family_with({{"b", RowState::Ready}});
        const fs::path member = member_dir("b");
        switch (file) {
            case File::Index:
                write_file(qov_family_store::index_path(root),
                           padded(*qov_family_store::format::encode_index(v), size));
                return outcome(qov_family_store::read_index(root));
            case File::Pointer:
                write_file(qov_family_store::pointer_path(member),
                           padded(*qov_family_store::format::encode_pointer(v.family_id, root.native()), size));
                return outcome(YamlFamilyStore::read_view(member));
            case File::Marker: {
                write_file(qov_family_store::marker_path(member),
                           padded(*qov_family_store::format::encode_marker(v.family_id, alloc("alloc_b")), size));
                const auto seen = YamlFamilyStore::observe_workspace(member, family_a, root, "alloc_b");
                return seen.marker == MarkerObservation::Matches    ? "ok"
                       : seen.marker == MarkerObservation::Malformed ? "malformed"
                                                                     : "other";
            }
        }
        return "?";
    }
};

TEST_F(MetadataLimit, EachFileIsReadAtTheLimitAndRefusedOneByteOver) {
    EXPECT_EQ(read_with(File::Index, metadata_size_limit), "ok");
    EXPECT_EQ(read_with(File::Index, metadata_size_limit + 1),
              fmt::format("{}/.qov/local-family.yml is 1048577 bytes; the limit is 1048576", root.string()));
    EXPECT_EQ(read_with(File::Pointer, metadata_size_limit), "ok");
    EXPECT_EQ(read_with(File::Pointer, metadata_size_limit + 1),
              fmt::format("{}/.qov/family-root is 1048577 bytes; the limit is 1048576", member_dir("b").string()));
    EXPECT_EQ(read_with(File::Marker, metadata_size_limit), "ok");
    // An observation cannot read an oversized marker as one, as it cannot read a malformed one.
    EXPECT_EQ(read_with(File::Marker, metadata_size_limit + 1), "malformed");
}

// A directory, a symbolic link (even to a good file) or a FIFO at a metadata path is refused with
// the fixed detail, never followed or replaced.
class NonRegularNode : public FamilyDisk, public ::testing::WithParamInterface<std::string_view> {
  protected:
    // Puts the node at the path; a link points at a file holding `good`.
    void occupy(const fs::path& path, std::string_view good) {
        fs::create_directories(path.parent_path());
        const std::string_view node = GetParam();
        if (node == "directory") {
            fs::create_directories(path);
        } else if (node == "symlink") {
            const fs::path target = base / ("elsewhere-" + path.filename().string());
            write_file(target, good);
            fs::create_symlink(target, path);
        } else {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
    }
};

TEST_P(NonRegularNode, AtTheIndexIsMalformedAndCountsAsAnIndex) {
    const FamilyView v = family_with({});
    fs::remove(qov_family_store::index_path(root));
    occupy(qov_family_store::index_path(root), *qov_family_store::format::encode_index(v));
    EXPECT_EQ(outcome(qov_family_store::read_index(root)),
              fmt::format("{}/.qov/local-family.yml {}", root.string(), other_node));
    const auto seen = YamlFamilyStore::observe_workspace(root, family_a, root, "alloc_root");
    EXPECT_EQ(seen.kind, qov_family_store_contract::FamilyObservation::Kind::Present);
    EXPECT_TRUE(seen.holds_index);
    EXPECT_TRUE(fs::exists(fs::symlink_status(qov_family_store::index_path(root))));
}

TEST_P(NonRegularNode, AtThePointerOrMarkerIsMalformed) {
    const FamilyView v = family_with({{"b", RowState::Ready}});
    occupy(qov_family_store::pointer_path(member_dir("b")),
           *qov_family_store::format::encode_pointer(v.family_id, root.native()));
    EXPECT_EQ(outcome(YamlFamilyStore::read_view(member_dir("b"))),
              fmt::format("{}/.qov/family-root {}", member_dir("b").string(), other_node));
    occupy(qov_family_store::marker_path(member_dir("b")),
           *qov_family_store::format::encode_marker(v.family_id, alloc("alloc_b")));
    const auto seen = YamlFamilyStore::observe_workspace(member_dir("b"), family_a, root, "alloc_b");
    EXPECT_EQ(seen.pointer, PointerObservation::Malformed);
    EXPECT_EQ(seen.marker, MarkerObservation::Malformed);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NonRegularNode, ::testing::Values("directory", "symlink", "fifo"),
                         [](const auto& info) { return std::string(info.param); });

// How a workspace finds its root: each case lays down a disk and names what read_view and
// try_lock answer for the workspace "ws-b".
struct LocateCase {
    std::string_view name;
    // Lays down the disk; `t` is the fixture.
    void (*lay)(FamilyDisk& t, const fs::path& root, const fs::path& member);
    // How the answer begins: "none", "root via pointer", or the refusal with {root} and {member}.
    std::string read_view;
    // How the answer begins: "root", "member", or the refusal.
    std::string try_lock;
};

class Locate : public FamilyDisk, public ::testing::WithParamInterface<LocateCase> {
  public:
    using FamilyDisk::family_with;
    using FamilyDisk::view;
    using FamilyDisk::write_index;
    using FamilyDisk::write_pointer;
};

std::string expand(std::string text, const fs::path& root, const fs::path& member) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{root}", root.string()},
                                     {"{member}", member.string()}}) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST_P(Locate, FindsTheRootOrRefuses) {
    const LocateCase& c = GetParam();
    const fs::path member = member_dir("b");
    fs::create_directories(member);
    c.lay(*this, root, member);
    const auto located = YamlFamilyStore::read_view(member);
    std::string answer;
    if (!located) {
        answer = qov_family_store_contract::display(located.error());
    } else if (!*located) {
        answer = "none";
    } else {
        EXPECT_EQ((*located)->root, root);
        answer = (*located)->via_pointer ? "root via pointer" : "itself";
    }
    EXPECT_THAT(answer, ::testing::StartsWith(expand(c.read_view, root, member)));
    auto session = YamlFamilyStore::try_lock(member);
    const std::string locked = !session                 ? qov_family_store_contract::display(session.error())
                               : session->root() == root ? "root"
                               : session->root() == member ? "member"
                                                           : session->root().string();
    EXPECT_THAT(locked, ::testing::StartsWith(expand(c.try_lock, root, member)));
}

void none(FamilyDisk&, const fs::path&, const fs::path&) {}

const LocateCase locate_cases[] = {
    {"InNoFamily", none, "none", "member"},
    {"PointerToTheRoot",
     [](FamilyDisk& t, const fs::path& root, const fs::path& member) {
         static_cast<Locate&>(t).family_with({});
         static_cast<Locate&>(t).write_pointer(member, family_a, root);
     },
     "root via pointer", "root"},
    {"IndexAndPointer",
     [](FamilyDisk& t, const fs::path& root, const fs::path& member) {
         static_cast<Locate&>(t).write_index(static_cast<Locate&>(t).view(), member);
         static_cast<Locate&>(t).write_pointer(member, family_a, root);
     },
     "{member} holds both a family index and a family pointer",
     "{member} holds both a family index and a family pointer"},
    {"PointerToARootWithoutIndex",
     [](FamilyDisk& t, const fs::path& root, const fs::path& member) {
         static_cast<Locate&>(t).write_pointer(member, family_a, root);
     },
     "{member}/.qov/family-root points at {root} which holds no matching index: the root holds no family index",
     "{member}/.qov/family-root points at {root} which holds no matching index: the root holds no family index"},
    {"PointerToAnotherFamily",
     [](FamilyDisk& t, const fs::path& root, const fs::path& member) {
         static_cast<Locate&>(t).family_with({});
         static_cast<Locate&>(t).write_pointer(member, family_b, root);
     },
     "{member}/.qov/family-root points at {root} which holds no matching index: the root holds another family's "
     "index",
     "{member}/.qov/family-root points at {root} which holds no matching index: the root holds another family's "
     "index"},
    // Located, and refused by whoever reads the root's index next.
    {"PointerToAMalformedIndex",
     [](FamilyDisk& t, const fs::path& root, const fs::path& member) {
         write_file(qov_family_store::index_path(root), "schema: [\n");
         static_cast<Locate&>(t).write_pointer(member, family_a, root);
     },
     "{root}/.qov/local-family.yml is malformed: ", "root"},
    {"MalformedPointer",
     [](FamilyDisk&, const fs::path&, const fs::path& member) {
         write_file(qov_family_store::pointer_path(member), "schema: qov.family-root/v2\n");
     },
     "{member}/.qov/family-root is malformed: ", "{member}/.qov/family-root is malformed: "},
};

INSTANTIATE_TEST_SUITE_P(Cases, Locate, ::testing::ValuesIn(locate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FamilyDisk, AMalformedIndexIsRefusedWithTheDecodersText) {
    write_file(qov_family_store::index_path(root), "schema: qov.local-family/v2\n");
    EXPECT_THAT(outcome(qov_family_store::read_index(root)),
                HasSubstr(fmt::format("{}/.qov/local-family.yml is malformed: ", root.string())));
    FamilyView v = family_with({{"b", RowState::Ready}});
    std::string text = *qov_family_store::format::encode_index(v);
    const std::size_t members = text.find("  b:");
    text += text.substr(members);  // the member "b" a second time
    write_file(qov_family_store::index_path(root), text);
    EXPECT_THAT(outcome(qov_family_store::read_index(root)), HasSubstr("duplicate member `b`"));
    // A view the change rules refuse: two rows at one path.
    v.members.emplace(nm("c"), row("../ws-b", RowState::Ready, "alloc_c"));
    write_index(v);
    EXPECT_THAT(outcome(qov_family_store::read_index(root)),
                HasSubstr(fmt::format("{}/.qov/local-family.yml is malformed: path `../ws-b`", root.string())));
}

}  // namespace
}  // namespace qov_family_store_test
