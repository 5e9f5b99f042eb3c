/*
 * Expands into inline member functions that forward to EntityClass's typed UEI helpers, so an
 * entity class body is a list of macro calls. G shapes read through getUEI8/16/32, S shapes write
 * through setUEI8/16/32, _SUB shapes add a subindex argument, CALL sends no value, and the buffer
 * shapes pass byte or word buffers. QM_ENTITY_CLASS leaves the access level at public, so the
 * shapes that follow it are public members. The expansions call unqualified EntityClass members,
 * so they only compile inside a class derived from EntityClass.
 */
#pragma once
// The shapes of the entity classes' option methods. Each entity class lists its options one per
// line as SHAPE(methodName, optionCode); the shape fixes the arguments and the UEI exchange.
#include <quillmark/EntityClass.h>

// Binds the class's entities to a module with the class's own code.
#define QM_ENTITY_CLASS(code)                                                                      \
  public:                                                                                          \
    static constexpr uint8_t kClassCode = code;                                                    \
    vErr init(Module *module, uint8_t index) {                                                     \
        return EntityClass::init(module, kClassCode, index);                                       \
    }

// The value is stored only when getUEI8 stores one, on vErrNone or vErrStreamStale. The caller
// must check the code before reading *value.
#define QM_G8(name, option)                                                                        \
    vErr name(uint8_t *value) {                                                                    \
        return getUEI8(option, value);                                                             \
    }
#define QM_G16(name, option)                                                                       \
    vErr name(uint16_t *value) {                                                                   \
        return getUEI16(option, value);                                                            \
    }
#define QM_G32(name, option)                                                                       \
    vErr name(uint32_t *value) {                                                                   \
        return getUEI32(option, value);                                                            \
    }
// The signed read reuses the unsigned helper through a reinterpreted pointer and keeps the bits
// unchanged, so a reply of 0xFFFFFFFF reads as -1.
#define QM_GI32(name, option)                                                                      \
    vErr name(int32_t *value) {                                                                    \
        return getUEI32(option, reinterpret_cast<uint32_t *>(value));                              \
    }

// The subindex picks one element within the option. For example, EqualizerClass
// getReceiverConfig(2, &v) reads option 1, subindex 2.
#define QM_G8_SUB(name, option)                                                                    \
    vErr name(uint8_t subindex, uint8_t *value) {                                                  \
        return getUEI8(option, subindex, value);                                                   \
    }
#define QM_G32_SUB(name, option)                                                                   \
    vErr name(uint8_t subindex, uint32_t *value) {                                                 \
        return getUEI32(option, subindex, value);                                                  \
    }
// This uses the same bit-preserving reinterpretation as QM_GI32, with a subindex added.
#define QM_GI32_SUB(name, option)                                                                  \
    vErr name(uint8_t subindex, int32_t *value) {                                                  \
        return getUEI32(option, subindex, reinterpret_cast<uint32_t *>(value));                    \
    }

// The byte is sent exactly as given. Compare QM_S8_BOOL, which normalizes it.
#define QM_S8(name, option)                                                                        \
    vErr name(uint8_t value) {                                                                     \
        return setUEI8(option, value);                                                             \
    }
// Any nonzero value is sent as 1, so 5 sends 1 and 0 sends 0. The device only ever sees 0 or 1.
#define QM_S8_BOOL(name, option)                                                                   \
    vErr name(uint8_t value) {                                                                     \
        return setUEI8(option, value != 0 ? 1 : 0);                                                \
    }
#define QM_S16(name, option)                                                                       \
    vErr name(uint16_t value) {                                                                    \
        return setUEI16(option, value);                                                            \
    }
// AppClass uses this to declare execute(uint32_t). That overload sits beside its own
// three-argument execute, which waits for an answer.
#define QM_S32(name, option)                                                                       \
    vErr name(uint32_t value) {                                                                    \
        return setUEI32(option, value);                                                            \
    }
// static_cast keeps the two's-complement bits, so -1 goes out as 0xFFFFFFFF, the inverse of
// QM_GI32.
#define QM_SI32(name, option)                                                                      \
    vErr name(int32_t value) {                                                                     \
        return setUEI32(option, static_cast<uint32_t>(value));                                     \
    }

// The subindex and value are forwarded to the subindex overload of setUEI8.
#define QM_S8_SUB(name, option)                                                                    \
    vErr name(uint8_t subindex, uint8_t value) {                                                   \
        return setUEI8(option, subindex, value);                                                   \
    }
#define QM_S32_SUB(name, option)                                                                   \
    vErr name(uint8_t subindex, uint32_t value) {                                                  \
        return setUEI32(option, subindex, value);                                                  \
    }

// This sends a call to the option with no value, through callUEI. The return code is the only
// result.
#define QM_CALL(name, option)                                                                      \
    vErr name() {                                                                                  \
        return callUEI(option);                                                                    \
    }

// Byte sequences, read into or sent from a buffer of bytes or of 32-bit words.
#define QM_GET_BUFFER(name, option, element, read)                                                 \
    vErr name(element *buffer, uint32_t capacity, uint32_t *count) {                               \
        return read(option, buffer, capacity, count);                                              \
    }
// The length counts elements of `element`, so for word buffers it is a number of 32-bit words, not
// bytes.
#define QM_SET_BUFFER(name, option, element, write)                                                \
    vErr name(const element *data, uint32_t length) {                                              \
        return write(option, data, length);                                                        \
    }
// If the read fails part way, the bytes received so far stay in the buffer and in *count.
#define QM_GBYTES(name, option) QM_GET_BUFFER(name, option, uint8_t, getUEIBytes)
// This writes `length` bytes from data to the option through setUEIBytes.
#define QM_SBYTES(name, option) QM_SET_BUFFER(name, option, uint8_t, setUEIBytes)
// The capacity counts uint32_t elements of the buffer, not bytes.
#define QM_GWORDS(name, option) QM_GET_BUFFER(name, option, uint32_t, getUEIWords)
// The words are written through setUEIWords, with `length` counting 32-bit words.
#define QM_SWORDS(name, option) QM_SET_BUFFER(name, option, uint32_t, setUEIWords)
