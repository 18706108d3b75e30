/*
 * Checks an import request, carries it out through the transport port and words the errors.
 * prepare_import drives the work: it has pair_participants match the two workspaces, then walks
 * the resulting pairings in separate passes that resolve the sources, look for colliding refs,
 * fetch, and verify. The passes before the fetch only read, so a failure there leaves no ref
 * behind. Captured commits and pairings share one index, and the list of effects grows with the
 * fetches and travels inside later errors.
 */
#include "local_import.hpp"

#include <algorithm>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "family_model_text.hpp"

namespace qov_local_import {

namespace {

std::string joined_keys(const std::vector<RepoKey>& keys) {
    std::string out;
    for (const RepoKey& key : keys) {
        if (!out.empty()) out += ", ";
        out += key.text();
    }
    return out;
}

// Lets the checks below return a refusal in one expression; std::unexpected then converts it to
// the ImportError variant.
import_error::InvalidRequest invalid(std::string detail) { return {std::move(detail)}; }

bool is_member(const RepoKey& key) { return !key.is_root(); }

}  // namespace

// Walks the text by decoded character, not by byte, so white space that takes several bytes is
// recognised too. The walk stops at the first unacceptable character: "a/b" is refused at the
// slash, "t1" passes. The text is moved only on success, because the refusal quotes it.
std::expected<TransferId, std::string> TransferId::make(std::string text) {
    bool acceptable = !text.empty();
    for (std::size_t at = 0; acceptable && at < text.size();) {
        const auto decoded = qov_family_model::text::decode_at(text, at);
        if (decoded.character == U'/' || qov_family_model::text::is_whitespace(decoded.character)) acceptable = false;
        at += decoded.length;
    }
    if (!acceptable) return std::unexpected(fmt::format("invalid transfer id `{}`", text));
    return TransferId(std::move(text));
}

std::string TransferId::import_ref() const { return std::string(import_ref_prefix) + text_; }

// The final else branch serves Cancelled, so an alternative added to ImportError without its own
// branch would silently read "import cancelled". Effects are not part of any of these texts;
// callers read them from the error value.
std::string display(const ImportError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, import_error::InvalidRequest>) {
                return "invalid import request: " + e.detail;
            } else if constexpr (std::is_same_v<E, import_error::IncompletePairing>) {
                // Each part appears only when it has entries, for example "import pairing is
                // incomplete; unpaired: a; b is at x here and y there".
                std::string out = "import pairing is incomplete";
                if (!e.unpaired.empty()) out += "; unpaired: " + joined_keys(e.unpaired);
                for (const MovedMember& moved : e.moved) {
                    out += fmt::format("; {} is at {} here and {} there", moved.key.text(), moved.here, moved.there);
                }
                return out;
            } else if constexpr (std::is_same_v<E, import_error::SourceMissing>) {
                std::string out = "source missing";
                for (const SourceProblem& problem : e.problems) {
                    out += fmt::format("; {}: {}", problem.key.text(), problem.detail);
                }
                return out;
            } else if constexpr (std::is_same_v<E, import_error::ImportRefExists>) {
                return fmt::format("{}: import ref {} already exists", e.key.text(), e.import_ref);
            } else if constexpr (std::is_same_v<E, import_error::TransferFailed>) {
                return fmt::format("{}: transfer failed: {}", e.key.text(), e.detail);
            } else if constexpr (std::is_same_v<E, import_error::ReceivedDiffers>) {
                // An empty received value means the import ref did not resolve after the fetch,
                // which is worded as "nothing".
                return fmt::format("{}: received {} but captured {}", e.key.text(),
                                   e.received ? e.received->to_hex() : "nothing", e.captured.to_hex());
            } else {
                return "import cancelled";
            }
        },
        error);
}

std::string display(const TransportError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, transport_error::NotLocal>) {
                return "not a local repository: " + e.message;
            } else if constexpr (std::is_same_v<E, transport_error::Repository>) {
                return fmt::format("{}: {}", e.path.string(), e.message);
            } else if constexpr (std::is_same_v<E, transport_error::Rejected>) {
                return fmt::format("{} rejected: {}", e.reference, e.message);
            } else {
                // Reached by Other, the one alternative without a branch above; its message stands
                // unprefixed.
                return e.message;
            }
        },
        error);
}

std::string lock_path_key(std::string_view lock_path) {
    std::string out;
    std::string component;
    // Ends the current component. The slash is written only between kept components, so leading,
    // trailing and doubled separators vanish: "/a/./b/" becomes "a/b", and "." becomes the empty
    // text.
    const auto flush = [&] {
        if (!component.empty() && component != ".") {
            if (!out.empty()) out += '/';
            out += component;
        }
        component.clear();
    };
    for (const char c : lock_path) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            component += c;
        }
    }
    // The last component usually has no separator after it, so without this call "a/b" would come
    // out as "a".
    flush();
    return out;
}

// Checks the request itself first and compares the workspaces afterwards, so a malformed request
// is reported as InvalidRequest even if the pairing is incomplete as well. The maps hold pointers
// into the request and live only for this call.
std::expected<std::vector<Pairing>, ImportError> pair_participants(const ImportRequest& request) {
    if (request.selected.empty()) return std::unexpected(invalid("an import needs at least one selected participant"));
    std::map<RepoKey, const Participant*> receiving;
    for (const Participant& p : request.receiving) {
        // emplace does not insert when the key is already there, which is how a participant listed
        // twice is noticed.
        if (!receiving.emplace(p.key, &p).second) {
            return std::unexpected(invalid(fmt::format("the receiving workspace lists {} twice", p.key.text())));
        }
    }
    std::map<RepoKey, const Participant*> source;
    for (const Participant& p : request.source) {
        if (!source.emplace(p.key, &p).second) {
            return std::unexpected(invalid(fmt::format("the source workspace lists {} twice", p.key.text())));
        }
    }
    for (auto it = request.selected.begin(); it != request.selected.end(); ++it) {
        // Searches only the entries before the current one; find returns the end of that range,
        // which is the current position, when there is no earlier equal key. For a, b, a the third
        // entry finds the first and is refused.
        if (std::find(request.selected.begin(), it, *it) != it) {
            return std::unexpected(invalid(fmt::format("{} is selected twice", it->text())));
        }
        if (!receiving.contains(*it)) {
            return std::unexpected(
                invalid(fmt::format("{} is selected but is not a repository of this workspace", it->text())));
        }
    }
    // The whole workspaces are compared, selected or not: a merge of part of a family whose members
    // have moved would join histories of different repositories.
    std::vector<RepoKey> unpaired;
    std::vector<MovedMember> moved;
    for (const auto& [key, here] : receiving) {
        // The root is left out of the member comparison, so its recorded path is not compared;
        // whether the source has one is checked separately below.
        if (!is_member(key)) continue;
        const auto there = source.find(key);
        if (there == source.end()) {
            unpaired.push_back(key);
        } else if (lock_path_key(here->lock_path) != lock_path_key(there->second->lock_path)) {
            moved.push_back({here->lock_path, there->second->lock_path, key});
        }
    }
    // The loop above finds members the source lacks; this one finds members only the source has.
    for (const auto& [key, there] : source) {
        if (is_member(key) && !receiving.contains(key)) unpaired.push_back(key);
    }
    const bool root_selected = std::ranges::find(request.selected, RepoKey::root()) != request.selected.end();
    // A source without a root matters only when the root itself is to be imported.
    if (root_selected && !source.contains(RepoKey::root())) unpaired.push_back(RepoKey::root());
    if (!unpaired.empty() || !moved.empty()) {
        // Receiving-only members were appended before source-only ones, so sorting gives one order
        // by key. It must also come before unique, which drops only neighbouring duplicates.
        std::ranges::sort(unpaired);
        unpaired.erase(std::unique(unpaired.begin(), unpaired.end()), unpaired.end());
        std::ranges::sort(moved, [](const MovedMember& a, const MovedMember& b) { return a.key < b.key; });
        return std::unexpected(import_error::IncompletePairing{std::move(unpaired), std::move(moved)});
    }
    std::vector<Pairing> pairings;
    for (const Participant& p : request.receiving) {
        if (std::ranges::find(request.selected, p.key) == request.selected.end()) continue;
        // The result follows the order of request.receiving, not of the selection. The lookup with
        // at cannot fail: every selected key is in receiving, and the checks above have returned
        // if a member or the selected root is absent from the source.
        pairings.push_back({p.path, source.at(p.key)->path, p.key});
    }
    return pairings;
}

void correct_effect(std::vector<ImportEffect>& effects, const RepoKey& key, const std::optional<ObjectId>& received) {
    const auto found = std::ranges::find_if(effects, [&](const ImportEffect& e) { return e.key == key; });
    if (found == effects.end()) return;
    if (received) {
        found->commit = *received;
    } else {
        effects.erase(found);
    }
}

// Cancellation is asked once after the pairing and again before each fetch, not during the
// resolving, collision or verification passes.
std::expected<ImportedSource, ImportError> prepare_import(const ImportRequest& request, LocalTransport& transport,
                                                          const Cancellation& cancellation) {
    auto paired = pair_participants(request);
    if (!paired) return std::unexpected(std::move(paired.error()));
    const std::vector<Pairing>& pairings = *paired;
    const std::string import_ref = request.transfer.import_ref();
    if (cancellation.is_cancelled()) return std::unexpected(import_error::Cancelled{});

    std::vector<ImportedCommit> captured;
    std::vector<SourceProblem> problems;
    for (const Pairing& pairing : pairings) {
        auto resolved = transport.resolve_source(pairing.source, request.source_ref);
        if (resolved) {
            captured.push_back({*resolved, pairing.key});
        } else {
            // Collects the problem and goes on, so that one report names every source that fails
            // to resolve.
            problems.push_back({display(resolved.error()), pairing.key});
        }
    }
    if (!problems.empty()) return std::unexpected(import_error::SourceMissing{std::move(problems)});

    for (const Pairing& pairing : pairings) {
        const auto exists = transport.ref_exists(pairing.receiving, import_ref);
        // Two questions are kept apart: an empty expected means the check itself failed, while a
        // held true means the ref is already there. Both stop the import before any fetch.
        if (!exists) {
            return std::unexpected(import_error::TransferFailed{
                "import ref collision check failed: " + display(exists.error()), {}, pairing.key});
        }
        if (*exists) return std::unexpected(import_error::ImportRefExists{import_ref, pairing.key});
    }

    // The fetch writes only the import ref, never a branch: a fetch into a non-bare repository
    // does not refuse its checked-out branch, so nothing else may be named as a destination.
    const std::string refspec = fmt::format("+{}:{}", request.source_ref.value_or("HEAD"), import_ref);
    std::vector<ImportEffect> effects;
    for (std::size_t i = 0; i < pairings.size(); ++i) {
        const Pairing& pairing = pairings[i];
        // Refs fetched so far stay in place and are handed over as effects: a cancellation seen
        // before the third fetch reports two.
        if (cancellation.is_cancelled()) return std::unexpected(import_error::Cancelled{std::move(effects)});
        auto fetched = transport.fetch_anonymous(pairing.receiving, pairing.source, {refspec});
        if (!fetched) {
            // A failed fetch may still have written the ref, so it is read back and reported if it
            // resolves. If the reading fails too, no effect is added, since nothing is known of
            // the ref.
            if (const auto written = transport.read_ref(pairing.receiving, import_ref); written && *written) {
                effects.push_back({import_ref, **written, pairing.key});
            }
            return std::unexpected(
                import_error::TransferFailed{display(fetched.error()), std::move(effects), pairing.key});
        }
        // Records the captured commit as an assumption that the pass below confirms or corrects.
        effects.push_back({import_ref, captured[i].commit, pairing.key});
    }

    for (std::size_t i = 0; i < pairings.size(); ++i) {
        const Pairing& pairing = pairings[i];
        const auto received = transport.read_ref(pairing.receiving, import_ref);
        if (!received) {
            return std::unexpected(import_error::TransferFailed{
                "import ref verification failed: " + display(received.error()), std::move(effects), pairing.key});
        }
        // An empty received value also differs from any commit, so a ref that vanished lands here
        // as well. The effect is corrected before the list is moved into the error: captured A but
        // received B reports B, and nothing received drops the entry.
        if (*received != captured[i].commit) {
            correct_effect(effects, pairing.key, *received);
            return std::unexpected(
                import_error::ReceivedDiffers{captured[i].commit, std::move(effects), pairing.key, *received});
        }
    }
    return ImportedSource{import_ref, std::move(captured)};
}

}  // namespace qov_local_import
