#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/error.hpp"

namespace qov_core::yaml {

enum class EventKind : std::uint8_t {
    StreamStart,
    StreamEnd,
    DocumentStart,
    DocumentEnd,
    Alias,
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
};

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The tag prefix that "!!" stands for; a tag with it is a core tag.
inline constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// One parsing event, with the text of its strings copied out of the parser.
struct Event {
    EventKind kind = EventKind::StreamStart;
    Mark start;
    Mark end;
    std::string anchor;                 // the anchor a node defines, or the one an alias names; empty when none
    std::string tag;                    // a node's resolved tag ("tag:yaml.org,2002:str", "!local"); empty when none
    std::string value;                  // a scalar's text
    ScalarStyle style = ScalarStyle::Plain;  // a scalar's style
    bool implicit = false;              // a document start or end written without its marker
    bool flow = false;                  // a sequence or mapping written in flow style
};

// Pulls the events of a UTF-8 text out of libyaml, one at a time, over every document of the
// stream. The first failure ends the stream: every later call returns it again.
class EventReader {
  public:
    // The text must outlive the reader.
    explicit EventReader(std::string_view text);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The next event. After the stream end, the stream end again.
    YamlResult<Event> next();

  private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::optional<Error> failure_;
    bool ended_ = false;
    Mark end_mark_;
};

}  // namespace qov_core::yaml
