/*
 * Turns record bytes into typed records and renders decode failures as debug text. Both entry
 * points start in read_and_classify, which parses the bytes once and hands on the tree, the header
 * and the recognized version. Version 1 trees then pass through decode_v1_body, while version 0
 * trees are read directly in decode_archived_common. The tree, and on most paths the header, is
 * moved from step to step instead of being parsed again, so the order of reads and moves matters.
 * No state is kept between calls.
 */
#include "workspace_ops/merge/record_wire/decode.hpp"

#include "protocol/wire.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"

namespace qov_core::workspace_ops::merge::record_wire {

namespace {

using model::v1::MergeOperationRecordV1;
using Error = RecordDecodeError;

// The type of the reason picks the variant alternative, so the struct named at the call site
// decides which kind of failure the caller sees.
std::unexpected<Error> refuse(auto reason) { return std::unexpected(Error{std::move(reason)}); }

// The tree travels with the header because the body readers and the unknown-key walk need the
// whole document again, and later failures need the header for context.
struct ClassifiedTree {
    yaml::Value tree;
    MergeRecordHeader header;
    header::RecognizedRecordVersion version;
};

// The steps both roads share: strict YAML, then the header and its classification.
DecodeResult<ClassifiedTree> read_and_classify(std::string_view bytes) {
    auto tree = yaml::parse_strict_yaml(bytes);
    if (!tree) return refuse(Error::Raw{std::move(tree).error()});
    auto read = header::read_merge_record_header(*tree);
    // An unreadable header is wrapped in Malformed, so it shares the Header alternative with a
    // header that reads well but is refused by the classification below.
    if (!read) return refuse(Error::Header{header::Malformed{std::move(read).error()}});
    auto version = header::classify_merge_record_header(*read, true, true);
    if (!version) return refuse(Error::Header{std::move(version).error()});
    return ClassifiedTree{std::move(*tree), std::move(*read), *version};
}

// The version-independent part of a version 1 record.
v0::MergeOperationRecordV0 common_part(MergeOperationRecordV1 r) {
    // The initializers are positional and must follow the member order of the version 0 record;
    // swapping two neighbours of one type would still compile. The five blocks that only version 1
    // has, from accepted_workspace to preservation_publication_handoff, are not copied and go away
    // with r.
    return {std::move(r.schema),       r.record_schema_version,   std::move(r.writer_version),
            std::move(r.workspace_id), std::move(r.merge_id),     std::move(r.operation_id),
            r.state,                   std::move(r.source_ref),   r.mode,
            std::move(r.created_at),   std::move(r.baseline),     std::move(r.selected_targets),
            std::move(r.participants), std::move(r.publication),  std::move(r.operation_drift),
            std::move(r.unknown_fields)};
}

}  // namespace

// Taking a ValidatedV1Record means a raw record has to pass validation before it can be given
// here. The first inner brace holds the part shared with version 0, the second the version 1
// blocks. The schema, the schema version and the unknown fields are not carried over.
CanonicalMergeRecord CanonicalMergeRecord::from(v1_validate::ValidatedV1Record validated) {
    MergeOperationRecordV1 r = std::move(validated).into_record();
    return {{std::move(r.writer_version), std::move(r.workspace_id), std::move(r.merge_id), std::move(r.operation_id),
             r.state, std::move(r.source_ref), r.mode, std::move(r.created_at), std::move(r.baseline),
             std::move(r.selected_targets), std::move(r.participants), std::move(r.publication),
             std::move(r.operation_drift)},
            {{std::move(r.accepted_workspace), std::move(r.recovery_context), std::move(r.pending_rollback),
              std::move(r.pending_preservation), std::move(r.preservation_publication_handoff)}}};
}

DecodeResult<DecodedV1Record> decode_v1_body(yaml::Value tree, const MergeRecordHeader& header) {
    auto record = model::v1::read_merge_record_v1(tree);
    // Just the message of the reader's error is kept here, while a validation failure below keeps
    // its whole ModelError.
    if (!record) return refuse(Error::Body{header, std::move(record).error().message});
    auto validated = v1_validate::validate_v1_record(std::move(*record));
    if (!validated) return refuse(Error::Validation{header, std::move(validated).error()});
    // Reads the same tree the typed record came from, so the tree may not be moved away before
    // this call.
    auto manifest = unknown_fields::extract::extract_v1(tree);
    if (!manifest) return refuse(Error::UnknownFields{header, std::move(manifest).error()});
    // The copy has to come before the canonical form is built, because that step moves the record
    // out of validated. The result then holds both the record as read and its canonical form.
    MergeOperationRecordV1 copy = validated->record();
    return DecodedV1Record{header, std::move(copy), CanonicalMergeRecord::from(std::move(*validated)), std::move(tree),
                           std::move(*manifest)};
}

DecodeResult<DecodedV1Record> decode_production_v1(std::string_view bytes) {
    auto read = read_and_classify(bytes);
    if (!read) return std::unexpected(std::move(read).error());
    ClassifiedTree& classified = *read;
    // A version 0 header classifies without error, so this road has to turn it away itself. The
    // refusal is a Body error and therefore still carries the header.
    if (classified.version == header::RecognizedRecordVersion::V0)
        return refuse(Error::Body{std::move(classified.header), "the v1 decoder received a v0 record"});
    // Moving the tree leaves the header member intact, and classified outlives the call, so the
    // reference stays valid.
    return decode_v1_body(std::move(classified.tree), classified.header);
}

DecodeResult<DecodedCommonRecord> decode_archived_common(std::string_view bytes) {
    auto read = read_and_classify(bytes);
    if (!read) return std::unexpected(std::move(read).error());
    ClassifiedTree& classified = *read;
    if (classified.version == header::RecognizedRecordVersion::V1) {
        // An archived version 1 record goes through the full tail, so one that fails validation is
        // refused even though the canonical form and the manifest are dropped afterwards.
        auto decoded = decode_v1_body(std::move(classified.tree), classified.header);
        if (!decoded) return std::unexpected(std::move(decoded).error());
        return DecodedCommonRecord{std::move(decoded->header), std::move(decoded->tree),
                                   common_part(std::move(decoded->record))};
    }
    auto record = v0::read_merge_record_v0(classified.tree);
    if (!record) return refuse(Error::Body{classified.header, std::move(record).error().message});
    // The manifest does not reach the returned record, but a refusal while collecting it still
    // fails the decode.
    auto manifest = unknown_fields::extract::extract_v0(classified.tree);
    if (!manifest) return refuse(Error::UnknownFields{classified.header, std::move(manifest).error()});
    // The header is moved only here, after the two failure returns above that copy it into their
    // errors.
    DecodedV0Record v0{std::move(classified.header), std::move(*record), std::move(classified.tree), std::move(*manifest)};
    return DecodedCommonRecord{std::move(v0.header), std::move(v0.tree), std::move(v0.record)};
}

namespace {

std::string_view strict_kind_name(yaml::StrictYamlErrorKind kind) {
    using K = yaml::StrictYamlErrorKind;
    // With no default label, a compiler that checks enum switches can point out a newly added
    // kind; the final return covers a value outside the listed ones.
    switch (kind) {
        case K::InvalidEncoding: return "InvalidEncoding";
        case K::InvalidSyntax: return "InvalidSyntax";
        case K::MultipleDocuments: return "MultipleDocuments";
        case K::RootNotMapping: return "RootNotMapping";
        case K::DuplicateKey: return "DuplicateKey";
        case K::Anchor: return "Anchor";
        case K::Alias: return "Alias";
        case K::MergeKey: return "MergeKey";
    }
    return "?";
}

}  // namespace

std::string debug_string(const RecordDecodeError& error) {
    using protocol::debug_string;
    using protocol::debug_struct;
    // One overload per alternative: a new alternative in RecordDecodeError does not compile here
    // until it has its own text.
    struct Visit {
        std::string operator()(const Error::Raw& raw) const {
            const yaml::StrictYamlError& e = raw.error;
            // The kind goes in as a bare name, while the detail passes through debug_string, which
            // gives forms such as `kind: DuplicateKey` beside a quoted detail.
            return debug_struct("Raw", {{"error", debug_struct("StrictYamlError",
                                                               {{"kind", std::string(strict_kind_name(e.kind))},
                                                                {"line", debug_string(e.line)},
                                                                {"column", debug_string(e.column)},
                                                                {"detail", debug_string(e.detail)}})}});
        }
        std::string operator()(const Error::Header& header) const {
            return debug_struct("Header", {{"error", header::debug_string(header.error)}});
        }
        std::string operator()(const Error::Body& body) const {
            return debug_struct("Body", {{"header", header::debug_string(body.header)}, {"detail", debug_string(body.detail)}});
        }
        std::string operator()(const Error::Validation& validation) const {
            return debug_struct("Validation",
                                {{"header", header::debug_string(validation.header)}, {"error", validation.error.debug()}});
        }
        std::string operator()(const Error::UnknownFields& unknown) const {
            return debug_struct("UnknownFields",
                                {{"header", header::debug_string(unknown.header)},
                                 {"error", debug_struct("UnknownFieldManifestError", {{"detail", debug_string(unknown.error.detail)}})}});
        }
    };
    return std::visit(Visit{}, error.value);
}

}  // namespace qov_core::workspace_ops::merge::record_wire
