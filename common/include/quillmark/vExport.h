#pragma once
// Every public header of the library compiles alone as C11 and as C++. The shared library is
// built with hidden visibility: only what these macros mark is exported.

// Marks a function of the flat interface: exported from the shared library under its plain,
// unmangled name.
#ifdef __cplusplus
#define V_API extern "C" __attribute__((visibility("default")))
#else
#define V_API __attribute__((visibility("default")))
#endif

// Marks a public class of the class layer (`class QM_CLASS_API Link { ... };`): its members,
// type information and virtual table are exported from the shared library.
#define QM_CLASS_API __attribute__((visibility("default")))

// The underlying type of an enumeration that crosses the interface. C++ fixes it; C11 has no
// syntax for it, so there the enumeration's size is checked instead with V_STATIC_ASSERT.
#ifdef __cplusplus
#define V_ENUM_TYPE(type) : type
#define V_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define V_ENUM_TYPE(type)
#define V_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
