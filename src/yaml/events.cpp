/*
 * Turns libyaml's C events into Event values that own their strings, one per call. The constructor
 * points a parser at the caller's bytes, next() pulls one raw event, copies what it needs and
 * frees the rest, and the destructor releases the parser. A stored failure and the reached stream
 * end are both checked before libyaml is called, so neither state is ever left again.
 */
#include "yaml/events.hpp"

#include <yaml.h>

#include <fmt/format.h>

namespace qov_core::yaml {

// Defined here so that the header does not need yaml.h. The flag tells the destructor whether
// there is a parser to delete.
struct EventReader::Parser {
    yaml_parser_t raw{};
    bool initialised = false;
};

namespace {

Mark mark_of(const yaml_mark_t& m) { return Mark{m.index, m.line, m.column}; }

// A null pointer becomes an empty string, which is how an absent anchor or tag reads in an Event.
// The copy stops at the first NUL byte, so it does not suit scalar values.
std::string text_of(const yaml_char_t* s) { return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s)); }

ScalarStyle style_of(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
        default: return ScalarStyle::Plain;
    }
}

// The parser's own description of why it stopped.
Error parser_error(const yaml_parser_t& p) {
    const std::string problem = p.problem != nullptr ? p.problem : "unknown YAML parser failure";
    if (p.error == YAML_MEMORY_ERROR) return Error("out of memory while parsing YAML");
    if (p.error == YAML_READER_ERROR) {
        // Encoding faults carry a byte offset, not a line.
        if (p.problem_value != -1) {
            // libyaml uses -1 for a fault without a single offending value; any other value is
            // shown in upper-case hex, so 255 reads `#FF`.
            return Error(fmt::format("{}: #{:X} at position {}", problem, p.problem_value, p.problem_offset));
        }
        return Error(fmt::format("{} at position {}", problem, p.problem_offset));
    }
    // The mark stays zero-based because display() adds the 1. The context below is finished text
    // that display() copies as it is, so its position is converted here.
    Error error(problem, mark_of(p.problem_mark));
    if (p.context != nullptr) {
        error.context = fmt::format("{} at line {} column {}", p.context, p.context_mark.line + 1,
                                    p.context_mark.column + 1);
    }
    return error;
}

}  // namespace

EventReader::EventReader(std::string_view text) : parser_(std::make_unique<Parser>()) {
    if (yaml_parser_initialize(&parser_->raw) == 0) {
        // A constructor has no result to return, so the failure is kept for the first next() to
        // report, and the flag stays false.
        failure_ = Error("out of memory while parsing YAML");
        return;
    }
    parser_->initialised = true;
    yaml_parser_set_input_string(&parser_->raw, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Texts are UTF-8 by contract; never let a byte-order mark switch the reader to UTF-16.
    yaml_parser_set_encoding(&parser_->raw, YAML_UTF8_ENCODING);
}

EventReader::~EventReader() {
    if (parser_ && parser_->initialised) yaml_parser_delete(&parser_->raw);
}

YamlResult<Event> EventReader::next() {
    // The event is built where it is returned: a record of a megabyte has tens of thousands of
    // them, and moving each out would move its three texts again.
    YamlResult<Event> out;
    // This comes first because the parser may never have been initialised, and must not be asked
    // to go on after an error.
    if (failure_) {
        out = std::unexpected(*failure_);
        return out;
    }
    // A default-constructed result holds an empty Event, so this reference is valid until an error
    // is assigned to `out`.
    Event& event = *out;
    // Once its stream has ended, libyaml answers further calls with an empty event, which the
    // switch below would turn into a failure.
    if (ended_) {
        event.kind = EventKind::StreamEnd;
        event.start = event.end = end_mark_;
        return out;
    }
    yaml_event_t raw;
    if (yaml_parser_parse(&parser_->raw, &raw) == 0) {
        failure_ = parser_error(parser_->raw);
        out = std::unexpected(*failure_);
        return out;
    }
    event.start = mark_of(raw.start_mark);
    event.end = mark_of(raw.end_mark);
    switch (raw.type) {
        case YAML_STREAM_START_EVENT: event.kind = EventKind::StreamStart; break;
        case YAML_STREAM_END_EVENT:
            event.kind = EventKind::StreamEnd;
            ended_ = true;
            // Only the start mark is kept; a repeated stream end uses it for both its start and
            // its end.
            end_mark_ = event.start;
            break;
        case YAML_DOCUMENT_START_EVENT:
            event.kind = EventKind::DocumentStart;
            event.implicit = raw.data.document_start.implicit != 0;
            break;
        case YAML_DOCUMENT_END_EVENT:
            event.kind = EventKind::DocumentEnd;
            event.implicit = raw.data.document_end.implicit != 0;
            break;
        case YAML_ALIAS_EVENT:
            event.kind = EventKind::Alias;
            event.anchor = text_of(raw.data.alias.anchor);
            break;
        case YAML_SCALAR_EVENT:
            event.kind = EventKind::Scalar;
            event.anchor = text_of(raw.data.scalar.anchor);
            event.tag = text_of(raw.data.scalar.tag);
            // Copied by length, not up to a terminator, since a double-quoted scalar can hold a
            // NUL through an escape.
            event.value.assign(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length);
            event.style = style_of(raw.data.scalar.style);
            break;
        case YAML_SEQUENCE_START_EVENT:
            event.kind = EventKind::SequenceStart;
            event.anchor = text_of(raw.data.sequence_start.anchor);
            event.tag = text_of(raw.data.sequence_start.tag);
            event.flow = raw.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
            break;
        case YAML_SEQUENCE_END_EVENT: event.kind = EventKind::SequenceEnd; break;
        case YAML_MAPPING_START_EVENT:
            event.kind = EventKind::MappingStart;
            event.anchor = text_of(raw.data.mapping_start.anchor);
            event.tag = text_of(raw.data.mapping_start.tag);
            event.flow = raw.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
            break;
        case YAML_MAPPING_END_EVENT: event.kind = EventKind::MappingEnd; break;
        case YAML_NO_EVENT:
        default:
            // This path returns early, so it must free the raw event itself.
            yaml_event_delete(&raw);
            failure_ = Error("YAML parser produced no event");
            out = std::unexpected(*failure_);
            return out;
    }
    // The raw event owns the strings read above, so it is freed only after they have been copied.
    yaml_event_delete(&raw);
    return out;
}

}  // namespace qov_core::yaml
