/*
 * Reports the library's own version and features, and converts version words to and from their
 * parts. A word uses one of two layouts. The legacy layout keeps major and minor in the top two
 * nibbles and the patch in the low 24 bits. The current layout is marked by 0x2F in the top byte
 * and holds one byte each for major, minor and patch. Pack picks the layout from the parts, and
 * the Parse functions pick it from the word.
 */
#include <quillmark/vVersion.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

namespace {

// The package version, set once in the build.
constexpr uint8_t kLibraryMajor = QM_VERSION_MAJOR;
constexpr uint8_t kLibraryMinor = QM_VERSION_MINOR;
constexpr uint8_t kLibraryPatch = QM_VERSION_PATCH;

constexpr uint32_t kCurrentLayoutMark = 0x2F000000;

struct Feature {
    const char *key;
    const char *description;
};

constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

uint32_t topNibble(uint32_t word) {
    return word >> 28;
}

uint32_t secondNibble(uint32_t word) {
    return (word >> 24) & 0x0F;
}

} // namespace

bool vVersion_IsLegacyFormat(uint32_t word) {
    // The mark 0x2F has top nibble 2 and second nibble 15, so current words never read as legacy;
    // the legacy layout covers majors below 2 and 2.0 through 2.14.
    return topNibble(word) < 2 || (topNibble(word) == 2 && secondNibble(word) < 15);
}

uint8_t vVersion_ParseMajor(uint32_t word) {
    return static_cast<uint8_t>(vVersion_IsLegacyFormat(word) ? topNibble(word) : word >> 16);
}

uint8_t vVersion_ParseMinor(uint32_t word) {
    return static_cast<uint8_t>(vVersion_IsLegacyFormat(word) ? secondNibble(word) : word >> 8);
}

uint32_t vVersion_ParsePatch(uint32_t word) {
    return vVersion_IsLegacyFormat(word) ? word & 0x00FFFFFF : word & 0xFF;
}

int vVersion_ParseString(uint32_t word, char *buffer, size_t size) {
    if (buffer == nullptr) {
        return -1;
    }
    int length = std::snprintf(buffer, size, "%d.%d.%d", vVersion_ParseMajor(word),
                               vVersion_ParseMinor(word), vVersion_ParsePatch(word));
    // Returns -1 when the text plus its terminator would not fit, so a truncated version string is
    // never reported as success.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return -1;
    }
    return length;
}

uint32_t vVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // For example, (1, 4, 7) packs in the legacy layout as 0x14000007, and (3, 0, 1) packs in the
    // current layout as 0x2F030001; both parse back to the same parts.
    if (major > 2 || (major == 2 && minor >= 15)) {
        return kCurrentLayoutMark | uint32_t{major} << 16 | uint32_t{minor} << 8 | patch;
    }
    return (uint32_t{major} << 4 | (minor & 0x0Fu)) << 24 | patch;
}

uint8_t vVersion_GetMajor(void) {
    return kLibraryMajor;
}

uint8_t vVersion_GetMinor(void) {
    return kLibraryMinor;
}

uint8_t vVersion_GetPatch(void) {
    return kLibraryPatch;
}

const char *vVersion_GetString(void) {
    // Built once; the initialisation of a function-local static is thread-safe.
    static const std::string text = [] {
        char buffer[15];
        std::snprintf(buffer, sizeof buffer, "%d.%d%s%d", kLibraryMajor, kLibraryMinor, ".",
                      kLibraryPatch);
        return std::string(buffer);
    }();
    return text.c_str();
}

bool vVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return vVersion_IsAtLeastCompare(kLibraryMajor, kLibraryMinor, kLibraryPatch, major, minor,
                                     patch);
}

bool vVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t major2,
                               uint8_t minor2, uint8_t patch2) {
    // Compares lexicographically, so 1.2.0 is at least 1.1.9, and the major outranks any minor or
    // patch.
    return std::tie(major, minor, patch) >= std::tie(major2, minor2, patch2);
}

bool vVersion_HasFeature(const char *key) {
    if (key == nullptr) {
        return false;
    }
    for (const Feature &feature : kFeatures) {
        if (std::strcmp(feature.key, key) == 0) {
            return true;
        }
    }
    return false;
}

// Each line is "KEY - description", joined by newlines. The caller owns the result and frees it
// with vVersion_DestroyFeatureList. The result is null if allocation failed.
char *vVersion_GetFeatureList(void) {
    std::string list;
    for (const Feature &feature : kFeatures) {
        if (!list.empty()) {
            list += '\n';
        }
        list.append(feature.key).append(" - ").append(feature.description);
    }
    // malloc, so that C callers and the destroyer agree on how it is released.
    char *copy = static_cast<char *>(std::calloc(list.size() + 1, 1));
    if (copy != nullptr) {
        std::memcpy(copy, list.data(), list.size());
    }
    return copy;
}

void vVersion_DestroyFeatureList(char **list) {
    if (list == nullptr) {
        return;
    }
    std::free(*list);
    *list = nullptr;
}
