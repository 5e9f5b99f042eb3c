/*
 * Checks the two error-code lookups against the vErr table. Each known code maps to a fixed name
 * and a fixed description, and codes outside the table fall back to the unknown entry. The
 * returned pointers stay the same from one call to the next. The last test walks every enumerator
 * in order, tying each enum value to its integer and to both strings, so adding or reordering a
 * code without updating both lookups makes it fail.
 */
#include <gtest/gtest.h>
#include <quillmark/vErr.h>

#include <string>

// Spot-checks a few codes from the start, middle and end of the table before the full walk below.
TEST(ErrorTexts, KnownCodesGiveTheirNameAndDescription) {
    struct Case {
        int32_t code;
        const char *name;
        const char *description;
    } cases[] = {
        {0, "vErrNone", "Success, no error"},
        {18, "vErrTimeout", "Timeout occurred"},
        {27, "vErrShortCommand", "Quillmark command to short"},
        {33, "vErrStreamStale", "Stream value is stale"},
    };
    for (const auto &c : cases) {
        // Streaming the code into the failure message shows which row broke, since the strings
        // alone may look alike.
        EXPECT_STREQ(vError_GetErrorText(c.code), c.name) << c.code;
        EXPECT_STREQ(vError_GetErrorDescription(c.code), c.description) << c.code;
    }
}

TEST(ErrorTexts, CodesOutsideTheTableAreUnknown) {
    // 34 is vErrUnknown's own value and 35 is just past it; the negative and extreme values show
    // that the lookup bounds both ends of the range instead of indexing with them.
    for (int32_t code : {34, 35, 1000, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(vError_GetErrorText(code), "vErrUnknown") << code;
        EXPECT_STREQ(vError_GetErrorDescription(code), "Unknown error") << code;
    }
}

TEST(ErrorTexts, TextsAreStatic) {
    // EXPECT_EQ on const char pointers compares addresses, not text, so two calls must hand back
    // the very same storage.
    EXPECT_EQ(vError_GetErrorText(5), vError_GetErrorText(5));
    EXPECT_EQ(vError_GetErrorDescription(5), vError_GetErrorDescription(5));
}

TEST(ErrorTexts, EveryCodeInOrder) {
    struct Row {
        int32_t code;
        vErr value;
        const char *name;
        const char *description;
    } rows[] = {
        {0, vErrNone, "vErrNone", "Success, no error"},
        {1, vErrMemory, "vErrMemory", "Memory allocation"},
        {2, vErrParam, "vErrParam", "Invalid parameter"},
        {3, vErrNotFound, "vErrNotFound", "Not found"},
        {4, vErrFileNameLength, "vErrFileNameLength", "File name too long"},
        {5, vErrBusy, "vErrBusy", "Resource busy"},
        {6, vErrIO, "vErrIO", "Input/Output error"},
        {7, vErrMode, "vErrMode", "Invalid Mode"},
        {8, vErrWrite, "vErrWrite", "Write error"},
        {9, vErrRead, "vErrRead", "Read error"},
        {10, vErrEOF, "vErrEOF", "End of file"},
        {11, vErrNotReady, "vErrNotReady", "Not ready, no bytes available"},
        {12, vErrPermission, "vErrPermission", "Insufficient permissions"},
        {13, vErrRange, "vErrRange", "Value out of range"},
        {14, vErrSize, "vErrSize", "Invalid Size"},
        {15, vErrOverrun, "vErrOverrun", "Buffer/queue overrun"},
        {16, vErrParse, "vErrParse", "Parse error"},
        {17, vErrConfiguration, "vErrConfiguration", "Configuration error"},
        {18, vErrTimeout, "vErrTimeout", "Timeout occurred"},
        {19, vErrInitialization, "vErrInitialization", "Initialization error"},
        {20, vErrVersion, "vErrVersion", "Invalid version"},
        {21, vErrUnimplemented, "vErrUnimplemented", "Functionality unimplemented"},
        {22, vErrDuplicate, "vErrDuplicate", "Duplicate request"},
        {23, vErrCancel, "vErrCancel", "Cancellation occurred, or did not complete"},
        {24, vErrPacket, "vErrPacket", "Packet byte invalid"},
        {25, vErrConnection, "vErrConnection", "Connection error"},
        {26, vErrIndexRange, "vErrIndexRange", "Index out of range"},
        {27, vErrShortCommand, "vErrShortCommand", "Quillmark command to short"},
        {28, vErrInvalidEntity, "vErrInvalidEntity", "Invalid entity error"},
        {29, vErrInvalidOption, "vErrInvalidOption", "Invalid option code"},
        {30, vErrResource, "vErrResource", "Resource unavailable"},
        {31, vErrMedia, "vErrMedia", "Media error"},
        {32, vErrAsyncReturn, "vErrAsyncReturn", "Asynchronous return error"},
        {33, vErrStreamStale, "vErrStreamStale", "Stream value is stale"},
        {34, vErrUnknown, "vErrUnknown", "Unknown error"},
    };
    for (const Row &row : rows) {
        // The cast ties each enumerator to its row index, so a gap or a reordering in the enum
        // shows up here even when the strings still match.
        EXPECT_EQ(static_cast<int32_t>(row.value), row.code) << row.name;
        EXPECT_STREQ(vError_GetErrorText(row.code), row.name) << row.code;
        EXPECT_STREQ(vError_GetErrorDescription(row.code), row.description) << row.code;
    }
}
