/*
 * Compares, searches and edits value trees, recursing through sequences, mappings and tagged
 * values. Strict equality minds the order of mapping entries and is what lookup by a Value key
 * uses; same_content ignores that order at every depth and falls back to strict equality for
 * scalars. Lookups return pointers into the tree, so adding entries to the same mapping can leave
 * them dangling.
 */
#include "yaml/value.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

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

// A key already present keeps its position and its stored key; only the value is replaced. Where
// push_back has left equal keys, the first one is changed.
void Mapping::insert(Value key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries.emplace_back(std::move(key), std::move(value));
}

bool same_content(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Sequence: {
            const Sequence& x = *a.get_if<Sequence>();
            const Sequence& y = *b.get_if<Sequence>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_content(x[i], y[i])) return false;
            }
            return true;
        }
        case Value::Kind::Mapping: {
            const Mapping& x = *a.get_if<Mapping>();
            const Mapping& y = *b.get_if<Mapping>();
            if (x.size() != y.size()) return false;
            // Marks the entries of y already paired, as push_back can leave repeated keys. For {a:
            // 1, a: 1} against {a: 1, a: 2}, the second a: 1 finds entry 0 taken and entry 1
            // different, so the answer is false.
            std::vector<bool> used(y.size(), false);
            for (const auto& [xk, xv] : x) {
                bool matched = false;
                for (std::size_t j = 0; j < y.entries.size() && !matched; ++j) {
                    const auto& [yk, yv] = y.entries[j];
                    // The first free match is enough without backtracking: entries equal to the
                    // same entry are equal to each other, so it doesn't matter which is used up.
                    if (!used[j] && same_content(xk, yk) && same_content(xv, yv)) used[j] = matched = true;
                }
                if (!matched) return false;
            }
            return true;
        }
        case Value::Kind::Tagged: {
            const Tagged& x = *a.get_if<Tagged>();
            const Tagged& y = *b.get_if<Tagged>();
            if (x.tag != y.tag || x.value.has_value() != y.value.has_value()) return false;
            return !x.value.has_value() || same_content(*x.value, *y.value);
        }
        default: return a == b;
    }
}

const Tagged* find_tagged(const Value& value) {
    // An outer tag is returned before anything nested in it.
    if (const Tagged* t = value.get_if<Tagged>()) return t;
    if (const Sequence* items = value.get_if<Sequence>()) {
        for (const Value& item : *items) {
            if (const Tagged* t = find_tagged(item)) return t;
        }
    }
    if (const Mapping* map = value.get_if<Mapping>()) {
        for (const auto& [k, v] : *map) {
            if (const Tagged* t = find_tagged(k)) return t;
            if (const Tagged* t = find_tagged(v)) return t;
        }
    }
    return nullptr;
}

void Mapping::push_back(Value key, Value value) { entries.emplace_back(std::move(key), std::move(value)); }

}  // namespace qov_core::yaml
