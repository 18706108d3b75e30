/*
 * Rewrites one path component so that names differing only in ways the volume ignores become the
 * same string. Text goes from strictly checked UTF-8 to UTF-16, through ICU and back. The macOS
 * rule decomposes and then lower-cases, while the Linux rule folds case and then decomposes;
 * changing that order or the mapping would change the identities produced.
 */
#include "filesystem/native/legacy_identity.hpp"

#include <optional>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace qov_core::filesystem::native::legacy_identity::platform {

namespace {

// The component as UTF-16 when it is well-formed UTF-8 (no overlong forms, no surrogates).
std::optional<icu::UnicodeString> strict_utf16(std::string_view utf8) {
    // The limit keeps length + 1 within int32_t.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
    const auto length = static_cast<int32_t>(utf8.size());
    icu::UnicodeString out;
    // UTF-16 never needs more units than UTF-8 has bytes, so length + 1 leaves room for the text
    // and its terminator.
    UChar* buffer = out.getBuffer(length + 1);
    if (buffer == nullptr) throw std::bad_alloc();
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = 0;
    u_strFromUTF8(buffer, length + 1, &written, utf8.data(), length, &status);
    // The string is unusable until its buffer is released, so this also runs on failure, with
    // length 0.
    out.releaseBuffer(U_SUCCESS(status) ? written : 0);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

IoResult<icu::UnicodeString> nfd(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return io_fail(IoError::with_message(IoErrorKind::Other, "Unicode decomposition data is unavailable"));
    icu::UnicodeString out = normalizer->normalize(text, status);
    if (U_FAILURE(status)) {
        return io_fail(IoError::with_message(IoErrorKind::Other,
                                             std::string("Unicode decomposition failed: ") + u_errorName(status)));
    }
    return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

IoError non_utf8(std::string_view platform) {
    return IoError::with_message(IoErrorKind::Unsupported, std::string("non-UTF-8 ") + std::string(platform) +
                                                               " path identity is unsupported");
}

}  // namespace

IoResult<std::string> component_identity(std::string_view component, bool case_sensitive) {
    auto text = strict_utf16(component);
    if (!text) return io_fail(non_utf8("macOS"));
    auto decomposed = nfd(*text);
    if (!decomposed) return std::unexpected(std::move(decomposed).error());
    // The root locale keeps the result independent of the user's language; Turkish rules, for
    // instance, would map "I" differently.
    if (!case_sensitive) decomposed->toLower(icu::Locale::getRoot());
    return to_utf8(*decomposed);
}

IoResult<std::string> linux_component_identity(std::string_view component, bool case_sensitive) {
    if (case_sensitive) return std::string(component);
    auto text = strict_utf16(component);
    if (!text) return io_fail(non_utf8("Linux"));
    // Full folding can lengthen text: "Straße" becomes "strasse", whereas lower-casing would keep
    // the "ß".
    text->foldCase(U_FOLD_CASE_DEFAULT);
    auto decomposed = nfd(*text);
    if (!decomposed) return std::unexpected(std::move(decomposed).error());
    return to_utf8(*decomposed);
}

}  // namespace qov_core::filesystem::native::legacy_identity::platform
