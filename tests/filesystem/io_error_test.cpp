/*
 * Checks how system error numbers become the error kinds that callers branch on, and how an error
 * is put into words: the system's text with its number, a given message, or the fixed phrase of a
 * bare kind.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "filesystem/io_error.hpp"

namespace {

using qov_core::filesystem::IoError;
using qov_core::filesystem::IoErrorKind;

TEST(IoErrorTest, OperatingSystemNumbersMapToTheKindsCallersTest) {
    const struct {
        int number;
        IoErrorKind kind;
    } cases[] = {
        {ENOENT, IoErrorKind::NotFound},       {EEXIST, IoErrorKind::AlreadyExists},
        {EAGAIN, IoErrorKind::WouldBlock},     {EWOULDBLOCK, IoErrorKind::WouldBlock},
        {EINTR, IoErrorKind::Interrupted},     {EINVAL, IoErrorKind::InvalidInput},
        {EOPNOTSUPP, IoErrorKind::Unsupported}, {EACCES, IoErrorKind::PermissionDenied},
        {ENOTDIR, IoErrorKind::NotADirectory}, {EXDEV, IoErrorKind::CrossesDevices},
        {EBADMSG, IoErrorKind::Other},
    };
    // The number survives the mapping even where the kind says little: EBADMSG becomes Other but
    // can still be told apart by os_error. EAGAIN and EWOULDBLOCK may be the same number, so both
    // must give WouldBlock.
    for (const auto& c : cases) {
        const IoError error = IoError::from_errno(c.number);
        EXPECT_EQ(error.kind, c.kind) << c.number;
        EXPECT_EQ(error.os_error, c.number);
    }
}

TEST(IoErrorTest, TextFollowsWhatTheErrorCarries) {
    EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::with_message(IoErrorKind::Other, "file lock poisoned").text(), "file lock poisoned");
    EXPECT_EQ(IoError::bare(IoErrorKind::InvalidInput).text(), "invalid input parameter");
    EXPECT_EQ(IoError::bare(IoErrorKind::WriteZero).text(), "write zero");
}

}  // namespace
