#pragma once
// Marks a function of the flat interface: exported from the shared library under its plain,
// unmangled name.
#ifdef __cplusplus
#define V_API extern "C" __attribute__((visibility("default")))
#else
#define V_API __attribute__((visibility("default")))
#endif

// Gives an enumeration a fixed underlying type in C++; a C enumeration is an int, which has the
// same size and layout on every platform the library supports. V_ENUM names the enumeration.
#ifdef __cplusplus
#define V_ENUM_TYPE(type) : type
#else
#define V_ENUM_TYPE(type)
#endif
#define V_ENUM(name, type) name V_ENUM_TYPE(type)
