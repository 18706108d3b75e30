#pragma once

// A family session for tests of code that works through one: every call is logged, each change is
// recorded and answered as the test sets it (a failure by the change's kind), and nothing is
// read or written.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "family_store_contract.hpp"

namespace qov_test {

class FakeFamilySession final : public qov_family_store_contract::FamilySession {
  public:
    using AppliedChange = qov_family_store_contract::AppliedChange;
    using FamilyChange = qov_family_model::transition::FamilyChange;
    using FamilyView = qov_family_model::FamilyView;
    using StoreError = qov_family_store_contract::StoreError;
    template <class T>
    using StoreResult = qov_family_store_contract::StoreResult<T>;

    std::filesystem::path root_path = "/families/proj";
    StoreResult<std::optional<FamilyView>> view = std::optional<FamilyView>{};
    std::map<std::size_t, StoreError> failing;  // the change's variant index to its error
    std::optional<StoreError> pointer_failure;  // of install_pointer
    StoreResult<AppliedChange> removal = AppliedChange{};  // what remove_pointer answers
    std::vector<FamilyChange> applied;          // every change asked for, failed ones included
    std::vector<std::string> calls;

    const std::filesystem::path& root() const override { return root_path; }
    StoreResult<std::optional<FamilyView>> reread() override {
        calls.push_back("reread");
        return view;
    }
    StoreResult<AppliedChange> found(std::string_view, std::string_view) override {
        return std::unexpected(qov_family_store_contract::store_error::NotImplemented{});
    }
    StoreResult<AppliedChange> apply(const FamilyChange& change) override {
        calls.push_back("apply");
        applied.push_back(change);
        if (const auto found = failing.find(change.index()); found != failing.end()) {
            return std::unexpected(found->second);
        }
        return AppliedChange{{qov_family_store_contract::MetadataEffect::index_written()}, std::nullopt};
    }
    StoreResult<AppliedChange> install_pointer(const qov_family_model::MemberName&, const std::filesystem::path&) override {
        calls.push_back("install_pointer");
        if (pointer_failure) return std::unexpected(*pointer_failure);
        return AppliedChange{};
    }
    StoreResult<AppliedChange> remove_pointer(const qov_family_model::MemberName&) override {
        calls.push_back("remove_pointer");
        return removal;
    }

    // The texts of the RecordError changes asked for.
    std::vector<std::string> recorded_errors() const {
        std::vector<std::string> out;
        for (const auto& c : applied) {
            if (const auto* record = std::get_if<qov_family_model::transition::change::RecordError>(&c)) {
                out.push_back(record->error);
            }
        }
        return out;
    }
};

}  // namespace qov_test
