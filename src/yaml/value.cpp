#include "yaml/value.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace qov_core::yaml {

double Value::canonical_float(double f) { return std::isnan(f) ? std::numeric_limits<double>::quiet_NaN() : f; }

bool operator==(const Value& a, const Value& b) {
    if (a.value.index() != b.value.index()) return false;
    // Floats compare by bit pattern: NaNs are canonical, so a NaN key equals a NaN key, while
    // 0.0 and -0.0 stay apart as they read back apart.
    if (const double* x = a.get_if<double>()) {
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
    }
    return a.value == b.value;
}

bool operator==(const Mapping& a, const Mapping& b) { return a.entries == b.entries; }

bool operator==(const Tagged& a, const Tagged& b) { return a.tag == b.tag && a.value == b.value; }

const Value* Mapping::find(const Value& key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

Value* Mapping::find(const Value& key) {
    for (auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

const Value* Mapping::find(std::string_view text_key) const {
    for (const auto& [k, v] : entries) {
        if (const std::string* s = k.get_if<std::string>(); s != nullptr && *s == text_key) return &v;
    }
    return nullptr;
}

void Mapping::insert(Value key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries.emplace_back(std::move(key), std::move(value));
}

void Mapping::push_back(Value key, Value value) { entries.emplace_back(std::move(key), std::move(value)); }

}  // namespace qov_core::yaml
