#pragma once
// Every public header of the library compiles alone as C11 and as C++. The shared library is
// built with hidden visibility: only what these macros mark is exported.

// What exports a name from the shared library. On Windows the library marks its names for export
// while it is built (QM_BUILDING_LIBRARY); programs that use it need no mark, as the import
// library resolves their calls.
#if defined(_WIN32) && defined(QM_BUILDING_LIBRARY)
#define V_EXPORTED __declspec(dllexport)
#elif defined(_WIN32)
#define V_EXPORTED
#else
#define V_EXPORTED __attribute__((visibility("default")))
#endif

// Marks a function of the flat interface: exported from the shared library under its plain,
// unmangled name.
#ifdef __cplusplus
#define V_API extern "C" V_EXPORTED
#else
#define V_API V_EXPORTED
#endif

// Marks a public class of the class layer (`class QM_CLASS_API Link { ... };`): its members,
// type information and virtual table are exported from the shared library.
#define QM_CLASS_API V_EXPORTED

// Marks a printf-like function whose format text is argument formatIndex and whose values begin
// at argument firstValue, so that the compiler checks every call. Windows builds use the C99
// printf family (__USE_MINGW_ANSI_STDIO), not the system's older one.
#ifdef _WIN32
#define V_PRINTF_LIKE(formatIndex, firstValue)                                                     \
    __attribute__((format(gnu_printf, formatIndex, firstValue)))
#else
#define V_PRINTF_LIKE(formatIndex, firstValue)                                                     \
    __attribute__((format(printf, formatIndex, firstValue)))
#endif

// The underlying type of an enumeration that crosses the interface. C++ fixes it; C11 has no
// syntax for it, so there the enumeration's size is checked instead with V_STATIC_ASSERT.
#ifdef __cplusplus
#define V_ENUM_TYPE(type) : type
#define V_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define V_ENUM_TYPE(type)
#define V_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
