#pragma once

// Stands for someone else at work beside a command: `change` runs once, right after the effect
// named `label` is first done (a Git effect's crash label), inside the command.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "git/crash_points.hpp"

namespace qov_test {

class ChangeAtLabel : public qov_core::git::CrashPoints {
public:
    ChangeAtLabel(std::string label, std::function<void()> change)
        : label_(std::move(label)), change_(std::move(change)) {}
    void reached(std::string_view label) const override {
        if (label != label_ || done_) return;
        done_ = true;
        change_();
    }

private:
    std::string label_;
    std::function<void()> change_;
    mutable bool done_ = false;
};

}  // namespace qov_test
