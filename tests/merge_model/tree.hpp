#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/decode.hpp"
#include "yaml/value.hpp"

namespace merge_model_test {

// The value tree of a one-document text, as the record reader hands its parts out. A text that
// does not parse fails the calling test and gives null.
qov_core::yaml::Value tree(std::string_view text);

// The keys of a mapping node in order (non-string keys shown as "?").
std::vector<std::string> keys_of(const qov_core::yaml::Value& node);

// A node written as text by the canonical writer.
std::string text_of(const qov_core::yaml::Value& node);

// The root mapping of a record text as the strict record reader gives it. A text it refuses fails
// the calling test and gives null.
qov_core::yaml::Value strict_tree(const std::string& text);

// The strict reader's value of a block given as the (flow) text of one key.
qov_core::yaml::Value block_of(const std::string& text);

// Reads a block from a record's tree as the record reads it (null is absent) and writes it back:
// the written text, "absent", or "refused: " and the reader's message.
template <class T>
std::string read_and_rewrite(const qov_core::yaml::Value& node) {
    auto read = qov_core::yaml::decode<std::optional<T>>(node);
    if (!read) return "refused: " + read.error().message;
    if (!*read) return "absent";
    return text_of(qov_core::yaml::encode(**read));
}

// One row of a reader table: a block given as flow text, read and written back by `read`.
struct ReaderCase {
    const char* name;
    std::function<std::string(const qov_core::yaml::Value&)> read;
    std::string input;     // the block as flow text
    std::string expected;  // the block written back, "absent", or "refused: <message>"
};

inline void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// A whole record written as one document by the canonical writer; one it cannot write throws.
template <class R>
std::string record_text(const R& record) {
    auto text = qov_core::yaml::to_text(record);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

}  // namespace merge_model_test
