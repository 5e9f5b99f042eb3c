// Every option of every entity class against the simulated device: the request bytes each
// method sends, and the value it makes of the device's reply. The expected bytes are built here
// from the packet layout (command, option with the get 0x40 or set 0x80 flag, index with 0x20,
// then subindex and big-endian value), not from the classes' own tables.
#include "support/SimModule.h"

#include <quillmark/AnalogClass.h>
#include <quillmark/AppClass.h>
#include <quillmark/ClockClass.h>
#include <quillmark/DigitalClass.h>
#include <quillmark/EqualizerClass.h>
#include <quillmark/EthernetClass.h>
#include <quillmark/I2CClass.h>
#include <quillmark/MuxClass.h>
#include <quillmark/PointerClass.h>
#include <quillmark/PortClass.h>
#include <quillmark/PowerDeliveryClass.h>
#include <quillmark/RCServoClass.h>
#include <quillmark/RailClass.h>
#include <quillmark/RelayClass.h>
#include <quillmark/SignalClass.h>
#include <quillmark/StoreClass.h>
#include <quillmark/SystemClass.h>
#include <quillmark/TemperatureClass.h>
#include <quillmark/TimerClass.h>
#include <quillmark/UARTClass.h>
#include <quillmark/USBClass.h>
#include <quillmark/USBSystemClass.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace Veltrona::Quillmark;
using Bytes = std::vector<uint8_t>;

// Shape names each method form a row can have, and expectedRequests, deviceOption and
// expectedValue all switch on it. A G shape sends the bare get head and reads a value. An S shape
// sends the set head followed by its value. Sub shapes put kSubindex right after the index byte.
// Call sends the set head with nothing after it. Bytes and Words shapes move sequences cut into
// 24-byte packets. A shape a switch does not name falls to that switch's default case.
enum class Shape {
    G8,
    G16,
    G32,
    // A signed 32-bit get: the device holds an unsigned bit pattern, and the method must
    // sign-extend it into the probe, so 0xFFFFFF85 must come back as -123.
    GI32,
    G8Sub,
    G32Sub,
    GI32Sub,
    S8,
    // The adapter passes kSet8 (0xA7), but expectedRequests wants the value byte 1. A method of
    // this shape must therefore turn any nonzero argument into 1 on the wire.
    S8Bool,
    S16,
    S32,
    SI32,
    S8Sub,
    S32Sub,
    // No value travels either way. The request is only the set head, for example {3, 0x8A, 0x22}
    // for option 10 of the system class at index 2.
    Call,
    GBytes,
    SBytes,
    // Word gets report a count of 32-bit words plus those words' bytes in memory order. Word sets
    // send the two kSetWords as one byte sequence.
    GWords,
    SWords,
};

// Every entity under test is bound to this index. In a request it appears as kIndex | 0x20, which
// is 0x22.
constexpr uint8_t kIndex = 2;
// Every Sub-shaped adapter passes this subindex. The expectations place it as the first byte after
// the index, ahead of any value.
constexpr uint8_t kSubindex = 3;
// What the tests set.
constexpr uint8_t kSet8 = 0xA7;
// Through bigEndian(kSet16, 2) this value is expected on the wire as 0xBE then 0xE5.
constexpr uint16_t kSet16 = 0xBEE5;
// This value is expected on the wire most significant byte first: 0x87, 0x65, 0x43, 0x21. S32Sub
// spells out the same four bytes literally.
constexpr uint32_t kSet32 = 0x87654321;
// In 32-bit two's complement, -5 is 0xFFFFFFFB, so SI32 expects the bytes FF FF FF FB.
constexpr int32_t kSetSigned = -5;
// SWords expectations copy these words with memcpy, so the expected payload is the host's
// in-memory byte order rather than a big-endian encoding. On a little-endian host that is 04 03 02
// 01 08 07 06 05. The 8 bytes fit in one packet, so one request with sequence byte 0 is expected.
const uint32_t kSetWords[2] = {0x01020304, 0x05060708};

// Builds the bytes 0x30, 0x31, and so on, one per position. Byte sets send them, and byte gets
// must return them. For length 30 this runs 0x30 to 0x4D, the same bytes deviceOption writes as
// hex for GBytes. The cast keeps only the low 8 bits, so position 208 would wrap to 0.
Bytes sequence(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(0x30 + i);
    }
    return bytes;
}

// What a method read or was given, for comparison.
struct Probe {
    // A 64-bit signed field holds both kinds of read unchanged: an unsigned 0xDEADBEEF stays
    // positive and a signed -123 stays negative. For byte and word gets it holds the reported
    // count instead.
    int64_t value = 0;
    // Only the byte-get and word-get adapters fill this field. checkRows looks at it only for the
    // GBytes and GWords shapes.
    Bytes bytes;
};

// Erases each method's signature behind one call form, (entity, probe) -> vErr, so rows of
// different shapes fit one vector<Row<E>>.
template <typename E> using Invoke = std::function<vErr(E &, Probe &)>;

// One adapter per method form: gets record the value they read, sets send the test's values.
template <typename E, typename T> Invoke<E> call(vErr (E::*method)(T *)) {
    // T starts value-initialised and is copied into probe.value whatever the result. The widening
    // to int64_t keeps unsigned values positive and sign-extends signed ones, so uint32_t
    // 0xDEADBEEF and int32_t -123 both compare exactly against expectedValue.
    return [method](E &entity, Probe &probe) {
        T value{};
        vErr result = (entity.*method)(&value);
        probe.value = value;
        return result;
    };
}
// kSubindex is passed first, so the request carries that byte after the index. The read value is
// widened into the probe the same way as in the plain get.
template <typename E, typename T> Invoke<E> call(vErr (E::*method)(uint8_t, T *)) {
    return [method](E &entity, Probe &probe) {
        T value{};
        vErr result = (entity.*method)(kSubindex, &value);
        probe.value = value;
        return result;
    };
}
// Which adapter a row gets depends only on the member pointer's exact parameter list. A method
// whose parameters match none of these overloads fails to compile. This one-byte set always passes
// kSet8; the S8 and S8Bool shapes differ only in the byte the device is expected to receive.
template <typename E> Invoke<E> call(vErr (E::*method)(uint8_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSet8); };
}
// A 16-bit setter resolves here and sends kSet16, which matches the S16 expectation.
template <typename E> Invoke<E> call(vErr (E::*method)(uint16_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSet16); };
}
// uint32_t and int32_t are distinct parameter types, so unsigned 32-bit setters land here with
// kSet32 and signed ones land in the next overload with kSetSigned.
template <typename E> Invoke<E> call(vErr (E::*method)(uint32_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSet32); };
}
// Signed setters send -5, which SI32 expects as FF FF FF FB.
template <typename E> Invoke<E> call(vErr (E::*method)(int32_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSetSigned); };
}
// The subindex is passed first and then the byte, matching S8Sub's {kSubindex, kSet8} tail.
template <typename E> Invoke<E> call(vErr (E::*method)(uint8_t, uint8_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSubindex, kSet8); };
}
// The subindex comes before the word, so S32Sub expects the tail 3, 0x87, 0x65, 0x43, 0x21.
template <typename E> Invoke<E> call(vErr (E::*method)(uint8_t, uint32_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSubindex, kSet32); };
}
// Methods with no parameters are the Call shape. The adapter leaves the probe untouched, so
// expectedValue's 0 holds.
template <typename E> Invoke<E> call(vErr (E::*method)()) {
    return [method](E &entity, Probe &) { return (entity.*method)(); };
}
// A 64-byte buffer takes the 30 bytes a GBytes option holds. The copy is bounded by min(count,
// 64), so a count larger than the buffer cannot read past it, while probe.value keeps the count
// exactly as reported.
template <typename E> Invoke<E> call(vErr (E::*method)(uint8_t *, uint32_t, uint32_t *)) {
    return [method](E &entity, Probe &probe) {
        uint8_t buffer[64] = {};
        uint32_t count = 0;
        vErr result = (entity.*method)(buffer, sizeof buffer, &count);
        probe.value = count;
        probe.bytes.assign(buffer, buffer + std::min<uint32_t>(count, sizeof buffer));
        return result;
    };
}
// Thirty bytes of sequence() are sent. They exceed one packet's 24, so the device must receive two
// requests, with sequence bytes 0x80 and then 0x01.
template <typename E> Invoke<E> call(vErr (E::*method)(const uint8_t *, uint32_t)) {
    return [method](E &entity, Probe &) {
        Bytes data = sequence(30);
        return (entity.*method)(data.data(), static_cast<uint32_t>(data.size()));
    };
}
// The capacity is given in words (8), and the count is read back in words. The bytes are then
// taken from the array's memory, count * 4 of them, so two words give 8 bytes compared in memory
// order.
template <typename E> Invoke<E> call(vErr (E::*method)(uint32_t *, uint32_t, uint32_t *)) {
    return [method](E &entity, Probe &probe) {
        uint32_t words[8] = {};
        uint32_t count = 0;
        vErr result = (entity.*method)(words, 8, &count);
        probe.value = count;
        const auto *bytes = reinterpret_cast<const uint8_t *>(words);
        probe.bytes.assign(bytes, bytes + count * 4);
        return result;
    };
}
// Sends the two kSetWords with a count of 2, a count in words and not in bytes.
template <typename E> Invoke<E> call(vErr (E::*method)(const uint32_t *, uint32_t)) {
    return [method](E &entity, Probe &) { return (entity.*method)(kSetWords, 2); };
}

// Emits the most significant byte first. For example, bigEndian(0xBEE5, 2) shifts by 8 to give
// 0xBE, then by 0 to give 0xE5. Any bits above size * 8 are dropped.
Bytes bigEndian(uint32_t value, int size) {
    Bytes bytes;
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    return bytes;
}

// A byte sequence as the layout cuts it: 24 value bytes a packet, then the sequence byte with
// bit 7 on every packet but the last.
std::vector<Bytes> sequencePackets(const Bytes &head, const Bytes &payload) {
    std::vector<Bytes> packets;
    // The packet count rounds up, with a floor of 1: 30 bytes give (30 + 23) / 24 = 2 packets. An
    // empty payload still gives one packet holding only the head and sequence byte 0.
    size_t count = std::max<size_t>(1, (payload.size() + 23) / 24);
    for (size_t n = 0; n < count; ++n) {
        Bytes packet = head;
        // Each packet takes the slice [n * 24, min(size, n * 24 + 24)). For 30 bytes that is bytes
        // 0 to 23, then bytes 24 to 29.
        size_t from = n * 24, to = std::min(payload.size(), from + 24);
        packet.insert(packet.end(), payload.begin() + from, payload.begin() + to);
        // The low bits carry the packet number, and 0x80 marks that more packets follow. Two
        // packets therefore end in 0x80 and 0x01, and a single packet ends in 0x00.
        packet.push_back(static_cast<uint8_t>((n + 1 < count ? 0x80 : 0) | n));
        packets.push_back(packet);
    }
    return packets;
}

// What the device must receive for one method of the shape.
std::vector<Bytes> expectedRequests(uint8_t code, uint8_t option, Shape shape) {
    // The get head carries the code, the option with 0x40 and the index with 0x20; for example,
    // code 3 with option 9 gives {3, 0x49, 0x22}.
    Bytes get = {code, static_cast<uint8_t>(option | 0x40), kIndex | 0x20};
    // The set head is the same with 0x80 in place of 0x40; for example, option 4 of code 3 gives
    // {3, 0x84, 0x22}.
    Bytes set = {code, static_cast<uint8_t>(option | 0x80), kIndex | 0x20};
    // The head is taken by value, so appending a tail never alters get or set for another case.
    // The result is always a single request.
    auto with = [](Bytes head, const Bytes &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return std::vector<Bytes>{head};
    };
    switch (shape) {
    case Shape::G8Sub:
    case Shape::G32Sub:
    case Shape::GI32Sub:
        return with(get, {kSubindex});
    case Shape::S8:
        return with(set, {kSet8});
    case Shape::S8Bool:
        // The device must see 1 here even though the adapter passed 0xA7.
        return with(set, {1});
    case Shape::S16:
        return with(set, bigEndian(kSet16, 2));
    case Shape::S32:
        return with(set, bigEndian(kSet32, 4));
    case Shape::SI32:
        // This is -5 as big-endian two's complement, written out literally rather than through
        // bigEndian.
        return with(set, {0xFF, 0xFF, 0xFF, 0xFB});
    case Shape::S8Sub:
        return with(set, {kSubindex, kSet8});
    case Shape::S32Sub:
        return with(set, {kSubindex, 0x87, 0x65, 0x43, 0x21});
    case Shape::Call:
        // A call carries no value and no subindex, only the set head.
        return {set};
    case Shape::SBytes:
        // The same 30 bytes the SBytes adapter sends, cut into the same two packets.
        return sequencePackets(set, sequence(30));
    // The words are copied as they lie in memory, so this expectation follows the host's byte
    // order just as the adapter's argument does.
    case Shape::SWords: {
        Bytes memory(8);
        std::memcpy(memory.data(), kSetWords, 8);
        return sequencePackets(set, memory);
    }
    // The remaining shapes, G8, G16, G32, GI32, GBytes and GWords, send the bare get head. The
    // size of the reply is not part of the request.
    default:
        return {get};
    }
}

// How the device is set up for the shape: kind, value and whether a set may change it.
struct DeviceOption {
    // The option type handed to the simulated device's define, for example "byte/sub" for an
    // option taking a subindex.
    const char *kind;
    // The option's starting value, given as text. Gets read it back; sets overwrite it.
    const char *value;
    // Whether the device accepts a set of the option. Every case of deviceOption returns true.
    bool writable;
};

// Each get shape defines the value expectedValue later demands, for example "0xCAFEF00D" for
// G32Sub. Set shapes start at zero, and checkRows checks only their request bytes, never the value
// left on the device.
DeviceOption deviceOption(Shape shape) {
    switch (shape) {
    case Shape::G8:
        return {"byte", "0xA5", true};
    case Shape::G16:
        return {"short", "0xBEEF", true};
    case Shape::G32:
        return {"int", "0xDEADBEEF", true};
    case Shape::GI32:
        // Read as int32, 0xFFFFFF85 is 0x85 - 0x100 = -123, which is what expectedValue wants for
        // GI32.
        return {"int", "0xFFFFFF85", true};
    case Shape::G8Sub:
        return {"byte/sub", "0x5A", true};
    case Shape::G32Sub:
        return {"int/sub", "0xCAFEF00D", true};
    case Shape::GI32Sub:
        // Read as int32, 0xFFFFFFFE is -2, the value GI32Sub must deliver.
        return {"int/sub", "0xFFFFFFFE", true};
    case Shape::S8:
    case Shape::S8Bool:
        return {"byte", "0", true};
    case Shape::S16:
        return {"short", "0", true};
    case Shape::S32:
    case Shape::SI32:
        return {"int", "0", true};
    case Shape::S8Sub:
        return {"byte/sub", "0", true};
    case Shape::S32Sub:
        return {"int/sub", "0", true};
    case Shape::Call:
        return {"void", "0", true};
    case Shape::GBytes:
        // These 30 bytes are exactly sequence(30), so the reply spans two packets and must be
        // joined before it is compared.
        return {"bytes", "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D", true};
    case Shape::GWords:
        // Eight bytes, two whole words. checkRows expects these bytes back in this order in the
        // words' memory.
        return {"bytes", "0A0B0C0D01020304", true};
    default:
        // SBytes and SWords land here and start with an empty byte value.
        return {"bytes", "", true};
    }
}

// The value a get must deliver, by shape; sets deliver none.
int64_t expectedValue(Shape shape) {
    switch (shape) {
    case Shape::G8:
        return 0xA5;
    case Shape::G16:
        return 0xBEEF;
    case Shape::G32:
        return 0xDEADBEEF;
    case Shape::GI32:
        // The sign-extended reading of "0xFFFFFF85".
        return -123;
    case Shape::G8Sub:
        return 0x5A;
    case Shape::G32Sub:
        return 0xCAFEF00D;
    case Shape::GI32Sub:
        return -2;
    case Shape::GBytes:
        // For byte gets this is the count of bytes received, not a value.
        return 30;
    case Shape::GWords:
        // The 8-byte device value counted as words: 8 / 4 = 2.
        return 2;
    default:
        return 0;
    }
}

// The name labels failures through SCOPED_TRACE. The option is both defined on the device and used
// in the expected request. The shape selects the device setup, the expected frames and the
// expected value.
template <typename E> struct Row {
    const char *name;
    uint8_t option;
    Shape shape;
    Invoke<E> invoke;
};

class EntityOptionsTest : public SimModuleSuite {
  protected:
    // One entity, bound at kIndex, serves all rows of a class. Each row redefines its option
    // before calling, so a get row following a set of the same option still reads the value
    // deviceOption gives.
    template <typename E> void checkRows(uint8_t code, const std::vector<Row<E>> &rows) {
        // The expected frames do not contain the module address, but the requests must go to the
        // simulated device; otherwise nothing would answer.
        ASSERT_EQ(sim_->module().getModuleAddress(), SimModule::kDeviceAddress);
        E entity;
        entity.init(&sim_->module(), kIndex);
        // Ties the test's code to the class's own constant. That code is the first byte of every
        // expected request, so a mismatch would fail every row anyway.
        ASSERT_EQ(E::kClassCode, code);
        for (const Row<E> &row : rows) {
            SCOPED_TRACE(row.name);
            DeviceOption setup = deviceOption(row.shape);
            // The ASSERT stops the class's remaining rows if the device refuses a definition,
            // since later replies would then not be the defined ones.
            ASSERT_TRUE(
                sim_->define(code, kIndex, row.option, setup.kind, setup.value, setup.writable));
            // Clears earlier frames so requests() holds only this row's frames. Without this, each
            // row would be compared against every request sent before it.
            sim_->clearFrames();
            Probe probe;
            EXPECT_EQ(row.invoke(entity, probe), vErrNone);
            // The comparison includes the number of frames, so a byte set must arrive as exactly
            // the packets sequencePackets cuts, in order.
            EXPECT_EQ(sim_->requests(), expectedRequests(code, row.option, row.shape));
            EXPECT_EQ(probe.value, expectedValue(row.shape));
            // Byte gets are also checked for content: the two reply packets must be joined into
            // the original 30 bytes.
            if (row.shape == Shape::GBytes) {
                EXPECT_EQ(probe.bytes, sequence(30));
            }
            // The words' memory must hold the device's bytes in arrival order.
            if (row.shape == Shape::GWords) {
                EXPECT_EQ(probe.bytes, (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4}));
            }
        }
    }
};

// Class code 3 at index 2: each expected request starts {3, option | 0x40 or 0x80, 0x22}. The LED
// set is the only S8Bool row.
TEST_F(EntityOptionsTest, SystemClass) {
    checkRows<SystemClass>(
        3,
        {
            {"getModule", 1, Shape::G8, call(&SystemClass::getModule)},
            {"getRouter", 2, Shape::G8, call(&SystemClass::getRouter)},
            {"setRouter", 2, Shape::S8, call(&SystemClass::setRouter)},
            {"getHBInterval", 3, Shape::G8, call(&SystemClass::getHBInterval)},
            {"setHBInterval", 3, Shape::S8, call(&SystemClass::setHBInterval)},
            {"getLED", 4, Shape::G8, call(&SystemClass::getLED)},
            {"setLED", 4, Shape::S8Bool, call(&SystemClass::setLED)},
            {"getBootSlot", 6, Shape::G8, call(&SystemClass::getBootSlot)},
            {"setBootSlot", 6, Shape::S8, call(&SystemClass::setBootSlot)},
            {"getVersion", 7, Shape::G32, call(&SystemClass::getVersion)},
            {"getModel", 8, Shape::G8, call(&SystemClass::getModel)},
            {"getSerialNumber", 9, Shape::G32, call(&SystemClass::getSerialNumber)},
            {"save", 10, Shape::Call, call(&SystemClass::save)},
            {"reset", 11, Shape::Call, call(&SystemClass::reset)},
            {"getInputVoltage", 12, Shape::G32, call(&SystemClass::getInputVoltage)},
            {"getModuleHardwareOffset", 13, Shape::G8, call(&SystemClass::getModuleHardwareOffset)},
            {"getModuleBaseAddress", 14, Shape::G8, call(&SystemClass::getModuleBaseAddress)},
            {"getModuleSoftwareOffset", 15, Shape::G8, call(&SystemClass::getModuleSoftwareOffset)},
            {"setModuleSoftwareOffset", 15, Shape::S8, call(&SystemClass::setModuleSoftwareOffset)},
            {"getRouterAddressSetting", 16, Shape::G8, call(&SystemClass::getRouterAddressSetting)},
            {"routeToMe", 20, Shape::S8, call(&SystemClass::routeToMe)},
            {"getInputCurrent", 21, Shape::G32, call(&SystemClass::getInputCurrent)},
            {"getUptime", 22, Shape::G32, call(&SystemClass::getUptime)},
            {"getMaximumTemperature", 23, Shape::GI32, call(&SystemClass::getMaximumTemperature)},
            {"logEvents", 24, Shape::Call, call(&SystemClass::logEvents)},
            {"getUnregulatedVoltage", 25, Shape::GI32, call(&SystemClass::getUnregulatedVoltage)},
            {"getUnregulatedCurrent", 26, Shape::GI32, call(&SystemClass::getUnregulatedCurrent)},
            {"getTemperature", 27, Shape::GI32, call(&SystemClass::getTemperature)},
            {"getMinimumTemperature", 28, Shape::GI32, call(&SystemClass::getMinimumTemperature)},
            {"getInputPowerSource", 29, Shape::G8, call(&SystemClass::getInputPowerSource)},
            {"getInputPowerBehavior", 30, Shape::G8, call(&SystemClass::getInputPowerBehavior)},
            {"setInputPowerBehavior", 30, Shape::S8, call(&SystemClass::setInputPowerBehavior)},
            {"getInputPowerBehaviorConfig", 31, Shape::GWords,
             call(&SystemClass::getInputPowerBehaviorConfig)},
            {"setInputPowerBehaviorConfig", 31, Shape::SWords,
             call(&SystemClass::setInputPowerBehaviorConfig)},
            {"getName", 32, Shape::GBytes, call(&SystemClass::getName)},
            {"setName", 32, Shape::SBytes, call(&SystemClass::setName)},
            {"getPowerLimit", 33, Shape::G32, call(&SystemClass::getPowerLimit)},
            {"getPowerLimitMax", 34, Shape::G32, call(&SystemClass::getPowerLimitMax)},
            {"setPowerLimitMax", 34, Shape::S32, call(&SystemClass::setPowerLimitMax)},
            {"getPowerLimitState", 35, Shape::G32, call(&SystemClass::getPowerLimitState)},
            {"resetEntityToFactoryDefaults", 36, Shape::Call,
             call(&SystemClass::resetEntityToFactoryDefaults)},
            {"resetDeviceToFactoryDefaults", 37, Shape::Call,
             call(&SystemClass::resetDeviceToFactoryDefaults)},
            {"getLinkInterface", 38, Shape::G8, call(&SystemClass::getLinkInterface)},
            {"setLinkInterface", 38, Shape::S8, call(&SystemClass::setLinkInterface)},
            {"getHardwareVersion", 40, Shape::G32, call(&SystemClass::getHardwareVersion)},
            {"getErrors", 41, Shape::G32, call(&SystemClass::getErrors)},
            {"getLEDMaxBrightness", 42, Shape::G8, call(&SystemClass::getLEDMaxBrightness)},
            {"setLEDMaxBrightness", 42, Shape::S8, call(&SystemClass::setLEDMaxBrightness)},
            {"getBuild", 43, Shape::G32, call(&SystemClass::getBuild)},
        });
}

// execute is called with three arguments in the exchange tests, so the static_cast picks the
// overload taking one uint32_t. That overload is expected as a 32-bit set of option 1.
TEST_F(EntityOptionsTest, AppClass) {
    checkRows<AppClass>(5,
                        {
                            {"execute", 1, Shape::S32,
                             call(static_cast<vErr (AppClass::*)(uint32_t)>(&AppClass::execute))},
                        });
}

// The configuration and split mode options travel as signed 32-bit values in both directions.
TEST_F(EntityOptionsTest, MuxClass) {
    checkRows<MuxClass>(
        6, {
               {"getEnable", 1, Shape::G8, call(&MuxClass::getEnable)},
               {"setEnable", 1, Shape::S8, call(&MuxClass::setEnable)},
               {"getChannel", 2, Shape::G8, call(&MuxClass::getChannel)},
               {"setChannel", 2, Shape::S8, call(&MuxClass::setChannel)},
               {"getChannelVoltage", 3, Shape::GI32Sub, call(&MuxClass::getChannelVoltage)},
               {"getConfiguration", 4, Shape::GI32, call(&MuxClass::getConfiguration)},
               {"setConfiguration", 4, Shape::SI32, call(&MuxClass::setConfiguration)},
               {"getSplitMode", 5, Shape::GI32, call(&MuxClass::getSplitMode)},
               {"setSplitMode", 5, Shape::SI32, call(&MuxClass::setSplitMode)},
           });
}

// Options 7 and 8 appear only as one-byte sets.
TEST_F(EntityOptionsTest, PointerClass) {
    checkRows<PointerClass>(
        7,
        {
            {"getOffset", 1, Shape::G16, call(&PointerClass::getOffset)},
            {"setOffset", 1, Shape::S16, call(&PointerClass::setOffset)},
            {"getMode", 2, Shape::G8, call(&PointerClass::getMode)},
            {"setMode", 2, Shape::S8, call(&PointerClass::setMode)},
            {"getTransferStore", 3, Shape::G8, call(&PointerClass::getTransferStore)},
            {"setTransferStore", 3, Shape::S8, call(&PointerClass::setTransferStore)},
            {"getChar", 4, Shape::G8, call(&PointerClass::getChar)},
            {"setChar", 4, Shape::S8, call(&PointerClass::setChar)},
            {"getShort", 5, Shape::G16, call(&PointerClass::getShort)},
            {"setShort", 5, Shape::S16, call(&PointerClass::setShort)},
            {"getInt", 6, Shape::G32, call(&PointerClass::getInt)},
            {"setInt", 6, Shape::S32, call(&PointerClass::setInt)},
            {"initiateTransferToStore", 7, Shape::S8, call(&PointerClass::initiateTransferToStore)},
            {"initiateTransferFromStore", 8, Shape::S8,
             call(&PointerClass::initiateTransferFromStore)},
        });
}

// With no rows, this checks only the module address and the class code 8. The I2C transfers are
// exercised in the exchange tests.
TEST_F(EntityOptionsTest, I2CClass) {
    checkRows<I2CClass>(8, {

                           });
}

// Three options of class 13, each a one-byte get and set pair.
TEST_F(EntityOptionsTest, RCServoClass) {
    checkRows<RCServoClass>(13, {
                                    {"getEnable", 1, Shape::G8, call(&RCServoClass::getEnable)},
                                    {"setEnable", 1, Shape::S8, call(&RCServoClass::setEnable)},
                                    {"getPosition", 2, Shape::G8, call(&RCServoClass::getPosition)},
                                    {"setPosition", 2, Shape::S8, call(&RCServoClass::setPosition)},
                                    {"getReverse", 3, Shape::G8, call(&RCServoClass::getReverse)},
                                    {"setReverse", 3, Shape::S8, call(&RCServoClass::setReverse)},
                                });
}

// The two time options are unsigned 32-bit values; the enable and invert options are one byte.
TEST_F(EntityOptionsTest, SignalClass) {
    checkRows<SignalClass>(14, {
                                   {"getEnable", 1, Shape::G8, call(&SignalClass::getEnable)},
                                   {"setEnable", 1, Shape::S8, call(&SignalClass::setEnable)},
                                   {"getInvert", 2, Shape::G8, call(&SignalClass::getInvert)},
                                   {"setInvert", 2, Shape::S8, call(&SignalClass::setInvert)},
                                   {"getT3Time", 3, Shape::G32, call(&SignalClass::getT3Time)},
                                   {"setT3Time", 3, Shape::S32, call(&SignalClass::setT3Time)},
                                   {"getT2Time", 4, Shape::G32, call(&SignalClass::getT2Time)},
                                   {"setT2Time", 4, Shape::S32, call(&SignalClass::setT2Time)},
                               });
}

// The receiver configuration takes a subindex and the transmitter configuration does not, so the
// two options put different tails on the same head.
TEST_F(EntityOptionsTest, EqualizerClass) {
    checkRows<EqualizerClass>(
        15, {
                {"getReceiverConfig", 1, Shape::G8Sub, call(&EqualizerClass::getReceiverConfig)},
                {"setReceiverConfig", 1, Shape::S8Sub, call(&EqualizerClass::setReceiverConfig)},
                {"getTransmitterConfig", 2, Shape::G8, call(&EqualizerClass::getTransmitterConfig)},
                {"setTransmitterConfig", 2, Shape::S8, call(&EqualizerClass::setTransmitterConfig)},
            });
}

// Each enable and disable pair uses two separate set-only options carrying one byte. The port
// measurements are signed gets that take a subindex.
TEST_F(EntityOptionsTest, USBClass) {
    checkRows<USBClass>(
        18,
        {
            {"setPortEnable", 1, Shape::S8, call(&USBClass::setPortEnable)},
            {"setPortDisable", 2, Shape::S8, call(&USBClass::setPortDisable)},
            {"setDataEnable", 3, Shape::S8, call(&USBClass::setDataEnable)},
            {"setDataDisable", 4, Shape::S8, call(&USBClass::setDataDisable)},
            {"setPowerEnable", 5, Shape::S8, call(&USBClass::setPowerEnable)},
            {"setPowerDisable", 6, Shape::S8, call(&USBClass::setPowerDisable)},
            {"getPortCurrent", 7, Shape::GI32Sub, call(&USBClass::getPortCurrent)},
            {"getPortVoltage", 8, Shape::GI32Sub, call(&USBClass::getPortVoltage)},
            {"getHubMode", 9, Shape::G32, call(&USBClass::getHubMode)},
            {"setHubMode", 9, Shape::S32, call(&USBClass::setHubMode)},
            {"clearPortErrorStatus", 12, Shape::S8, call(&USBClass::clearPortErrorStatus)},
            {"getUpstreamMode", 14, Shape::G8, call(&USBClass::getUpstreamMode)},
            {"setUpstreamMode", 14, Shape::S8, call(&USBClass::setUpstreamMode)},
            {"getUpstreamState", 15, Shape::G8, call(&USBClass::getUpstreamState)},
            {"getEnumerationDelay", 16, Shape::G32, call(&USBClass::getEnumerationDelay)},
            {"setEnumerationDelay", 16, Shape::S32, call(&USBClass::setEnumerationDelay)},
            {"getPortCurrentLimit", 17, Shape::G32Sub, call(&USBClass::getPortCurrentLimit)},
            {"setPortCurrentLimit", 17, Shape::S32Sub, call(&USBClass::setPortCurrentLimit)},
            {"getUpstreamBoostMode", 18, Shape::G8, call(&USBClass::getUpstreamBoostMode)},
            {"setUpstreamBoostMode", 18, Shape::S8, call(&USBClass::setUpstreamBoostMode)},
            {"getDownstreamBoostMode", 19, Shape::G8, call(&USBClass::getDownstreamBoostMode)},
            {"setDownstreamBoostMode", 19, Shape::S8, call(&USBClass::setDownstreamBoostMode)},
            {"getPortMode", 20, Shape::G32Sub, call(&USBClass::getPortMode)},
            {"setPortMode", 20, Shape::S32Sub, call(&USBClass::setPortMode)},
            {"setHiSpeedDataEnable", 21, Shape::S8, call(&USBClass::setHiSpeedDataEnable)},
            {"setHiSpeedDataDisable", 22, Shape::S8, call(&USBClass::setHiSpeedDataDisable)},
            {"setSuperSpeedDataEnable", 23, Shape::S8, call(&USBClass::setSuperSpeedDataEnable)},
            {"setSuperSpeedDataDisable", 24, Shape::S8, call(&USBClass::setSuperSpeedDataDisable)},
            {"getDownstreamDataSpeed", 25, Shape::G8Sub, call(&USBClass::getDownstreamDataSpeed)},
            {"getConnectMode", 26, Shape::G8Sub, call(&USBClass::getConnectMode)},
            {"setConnectMode", 26, Shape::S8Sub, call(&USBClass::setConnectMode)},
            {"getCC1Enable", 27, Shape::G8Sub, call(&USBClass::getCC1Enable)},
            {"setCC1Enable", 27, Shape::S8Sub, call(&USBClass::setCC1Enable)},
            {"getCC2Enable", 28, Shape::G8Sub, call(&USBClass::getCC2Enable)},
            {"setCC2Enable", 28, Shape::S8Sub, call(&USBClass::setCC2Enable)},
            {"getSBUEnable", 29, Shape::G8Sub, call(&USBClass::getSBUEnable)},
            {"setSBUEnable", 29, Shape::S8Sub, call(&USBClass::setSBUEnable)},
            {"getCC1Current", 30, Shape::GI32Sub, call(&USBClass::getCC1Current)},
            {"getCC2Current", 31, Shape::GI32Sub, call(&USBClass::getCC2Current)},
            {"getCC1Voltage", 32, Shape::GI32Sub, call(&USBClass::getCC1Voltage)},
            {"getCC2Voltage", 33, Shape::GI32Sub, call(&USBClass::getCC2Voltage)},
            {"getPortState", 34, Shape::G32Sub, call(&USBClass::getPortState)},
            {"getPortError", 35, Shape::G32Sub, call(&USBClass::getPortError)},
            {"getCableFlip", 36, Shape::G8Sub, call(&USBClass::getCableFlip)},
            {"setCableFlip", 36, Shape::S8Sub, call(&USBClass::setCableFlip)},
            {"getAltModeConfig", 37, Shape::G32Sub, call(&USBClass::getAltModeConfig)},
            {"setAltModeConfig", 37, Shape::S32Sub, call(&USBClass::setAltModeConfig)},
            {"getSBU1Voltage", 38, Shape::GI32Sub, call(&USBClass::getSBU1Voltage)},
            {"getSBU2Voltage", 39, Shape::GI32Sub, call(&USBClass::getSBU2Voltage)},
        });
}

// The voltage option is signed in both directions, and the raw value is 16-bit.
TEST_F(EntityOptionsTest, AnalogClass) {
    checkRows<AnalogClass>(
        30, {
                {"getConfiguration", 1, Shape::G8, call(&AnalogClass::getConfiguration)},
                {"setConfiguration", 1, Shape::S8, call(&AnalogClass::setConfiguration)},
                {"getValue", 2, Shape::G16, call(&AnalogClass::getValue)},
                {"setValue", 2, Shape::S16, call(&AnalogClass::setValue)},
                {"getVoltage", 3, Shape::GI32, call(&AnalogClass::getVoltage)},
                {"setVoltage", 3, Shape::SI32, call(&AnalogClass::setVoltage)},
                {"getBulkCaptureSampleRate", 4, Shape::G32,
                 call(&AnalogClass::getBulkCaptureSampleRate)},
                {"setBulkCaptureSampleRate", 4, Shape::S32,
                 call(&AnalogClass::setBulkCaptureSampleRate)},
                {"getBulkCaptureNumberOfSamples", 5, Shape::G32,
                 call(&AnalogClass::getBulkCaptureNumberOfSamples)},
                {"setBulkCaptureNumberOfSamples", 5, Shape::S32,
                 call(&AnalogClass::setBulkCaptureNumberOfSamples)},
                {"initiateBulkCapture", 6, Shape::Call, call(&AnalogClass::initiateBulkCapture)},
                {"getBulkCaptureState", 7, Shape::G8, call(&AnalogClass::getBulkCaptureState)},
                {"getRange", 8, Shape::G8, call(&AnalogClass::getRange)},
                {"setRange", 8, Shape::S8, call(&AnalogClass::setRange)},
                {"getEnable", 9, Shape::G8, call(&AnalogClass::getEnable)},
                {"setEnable", 9, Shape::S8, call(&AnalogClass::setEnable)},
            });
}

// The per-pin state is one byte; the all-pins state is a 32-bit word.
TEST_F(EntityOptionsTest, DigitalClass) {
    checkRows<DigitalClass>(
        31, {
                {"getConfiguration", 1, Shape::G8, call(&DigitalClass::getConfiguration)},
                {"setConfiguration", 1, Shape::S8, call(&DigitalClass::setConfiguration)},
                {"getState", 2, Shape::G8, call(&DigitalClass::getState)},
                {"setState", 2, Shape::S8, call(&DigitalClass::setState)},
                {"getStateAll", 3, Shape::G32, call(&DigitalClass::getStateAll)},
                {"setStateAll", 3, Shape::S32, call(&DigitalClass::setStateAll)},
            });
}

// Almost every rail measurement and setpoint is a signed 32-bit value. clearFaults is a Call.
TEST_F(EntityOptionsTest, RailClass) {
    checkRows<RailClass>(
        32, {
                {"getVoltage", 1, Shape::GI32, call(&RailClass::getVoltage)},
                {"getCurrent", 2, Shape::GI32, call(&RailClass::getCurrent)},
                {"getCurrentLimit", 3, Shape::GI32, call(&RailClass::getCurrentLimit)},
                {"setCurrentLimit", 3, Shape::SI32, call(&RailClass::setCurrentLimit)},
                {"getTemperature", 4, Shape::GI32, call(&RailClass::getTemperature)},
                {"getEnable", 5, Shape::G8, call(&RailClass::getEnable)},
                {"setEnable", 5, Shape::S8, call(&RailClass::setEnable)},
                {"getKelvinSensingEnable", 7, Shape::G8, call(&RailClass::getKelvinSensingEnable)},
                {"setKelvinSensingEnable", 7, Shape::S8, call(&RailClass::setKelvinSensingEnable)},
                {"getKelvinSensingState", 8, Shape::G8, call(&RailClass::getKelvinSensingState)},
                {"getOperationalMode", 9, Shape::G8, call(&RailClass::getOperationalMode)},
                {"setOperationalMode", 9, Shape::S8, call(&RailClass::setOperationalMode)},
                {"getOperationalState", 10, Shape::G32, call(&RailClass::getOperationalState)},
                {"getVoltageSetpoint", 11, Shape::GI32, call(&RailClass::getVoltageSetpoint)},
                {"setVoltageSetpoint", 11, Shape::SI32, call(&RailClass::setVoltageSetpoint)},
                {"getCurrentSetpoint", 12, Shape::GI32, call(&RailClass::getCurrentSetpoint)},
                {"setCurrentSetpoint", 12, Shape::SI32, call(&RailClass::setCurrentSetpoint)},
                {"getVoltageMinLimit", 13, Shape::GI32, call(&RailClass::getVoltageMinLimit)},
                {"setVoltageMinLimit", 13, Shape::SI32, call(&RailClass::setVoltageMinLimit)},
                {"getVoltageMaxLimit", 14, Shape::GI32, call(&RailClass::getVoltageMaxLimit)},
                {"setVoltageMaxLimit", 14, Shape::SI32, call(&RailClass::setVoltageMaxLimit)},
                {"getPower", 15, Shape::GI32, call(&RailClass::getPower)},
                {"getPowerSetpoint", 16, Shape::GI32, call(&RailClass::getPowerSetpoint)},
                {"setPowerSetpoint", 16, Shape::SI32, call(&RailClass::setPowerSetpoint)},
                {"getPowerLimit", 17, Shape::GI32, call(&RailClass::getPowerLimit)},
                {"setPowerLimit", 17, Shape::SI32, call(&RailClass::setPowerLimit)},
                {"getResistance", 18, Shape::GI32, call(&RailClass::getResistance)},
                {"getResistanceSetpoint", 19, Shape::GI32, call(&RailClass::getResistanceSetpoint)},
                {"setResistanceSetpoint", 19, Shape::SI32, call(&RailClass::setResistanceSetpoint)},
                {"clearFaults", 20, Shape::Call, call(&RailClass::clearFaults)},
            });
}

// The three readings are signed. Option 4 is a call with no value.
TEST_F(EntityOptionsTest, TemperatureClass) {
    checkRows<TemperatureClass>(
        33, {
                {"getValue", 1, Shape::GI32, call(&TemperatureClass::getValue)},
                {"getValueMin", 2, Shape::GI32, call(&TemperatureClass::getValueMin)},
                {"getValueMax", 3, Shape::GI32, call(&TemperatureClass::getValueMax)},
                {"resetEntityToFactoryDefaults", 4, Shape::Call,
                 call(&TemperatureClass::resetEntityToFactoryDefaults)},
            });
}

// The enable is one byte and the voltage is signed.
TEST_F(EntityOptionsTest, RelayClass) {
    checkRows<RelayClass>(34, {
                                  {"getEnable", 1, Shape::G8, call(&RelayClass::getEnable)},
                                  {"setEnable", 1, Shape::S8, call(&RelayClass::setEnable)},
                                  {"getVoltage", 2, Shape::GI32, call(&RelayClass::getVoltage)},
                              });
}

// The baud rate is the only 32-bit option of the class.
TEST_F(EntityOptionsTest, UARTClass) {
    checkRows<UARTClass>(35, {
                                 {"getEnable", 1, Shape::G8, call(&UARTClass::getEnable)},
                                 {"setEnable", 1, Shape::S8, call(&UARTClass::setEnable)},
                                 {"getBaudRate", 2, Shape::G32, call(&UARTClass::getBaudRate)},
                                 {"setBaudRate", 2, Shape::S32, call(&UARTClass::setBaudRate)},
                                 {"getProtocol", 3, Shape::G8, call(&UARTClass::getProtocol)},
                                 {"setProtocol", 3, Shape::S8, call(&UARTClass::setProtocol)},
                             });
}

// Only the forms that fit a shape are listed here. The data-object accessors that pack an
// attribute byte are checked in the exchange tests.
TEST_F(EntityOptionsTest, PowerDeliveryClass) {
    checkRows<PowerDeliveryClass>(
        36,
        {
            {"getPowerDataObjectList", 2, Shape::GWords,
             call(&PowerDeliveryClass::getPowerDataObjectList)},
            {"getPowerDataObjectEnabledList", 4, Shape::G8Sub,
             call(&PowerDeliveryClass::getPowerDataObjectEnabledList)},
            {"getConnectionState", 7, Shape::G8, call(&PowerDeliveryClass::getConnectionState)},
            {"getCableVoltageMax", 16, Shape::G8, call(&PowerDeliveryClass::getCableVoltageMax)},
            {"getCableCurrentMax", 17, Shape::G8, call(&PowerDeliveryClass::getCableCurrentMax)},
            {"getCableSpeedMax", 18, Shape::G8, call(&PowerDeliveryClass::getCableSpeedMax)},
            {"getCableType", 19, Shape::G8, call(&PowerDeliveryClass::getCableType)},
            {"getCableOrientation", 20, Shape::G8, call(&PowerDeliveryClass::getCableOrientation)},
            {"getPowerRole", 22, Shape::G8, call(&PowerDeliveryClass::getPowerRole)},
            {"setPowerRole", 22, Shape::S8, call(&PowerDeliveryClass::setPowerRole)},
            {"getPowerRolePreferred", 23, Shape::G8,
             call(&PowerDeliveryClass::getPowerRolePreferred)},
            {"setPowerRolePreferred", 23, Shape::S8,
             call(&PowerDeliveryClass::setPowerRolePreferred)},
            {"getPeakCurrentConfiguration", 24, Shape::G8,
             call(&PowerDeliveryClass::getPeakCurrentConfiguration)},
            {"setPeakCurrentConfiguration", 24, Shape::S8,
             call(&PowerDeliveryClass::setPeakCurrentConfiguration)},
            {"getFastRoleSwapCurrent", 25, Shape::G8,
             call(&PowerDeliveryClass::getFastRoleSwapCurrent)},
            {"setFastRoleSwapCurrent", 25, Shape::S8,
             call(&PowerDeliveryClass::setFastRoleSwapCurrent)},
            {"getOverride", 41, Shape::G32, call(&PowerDeliveryClass::getOverride)},
            {"setOverride", 41, Shape::S32, call(&PowerDeliveryClass::setOverride)},
            {"request", 42, Shape::S8, call(&PowerDeliveryClass::request)},
            {"requestStatus", 43, Shape::G32, call(&PowerDeliveryClass::requestStatus)},
            {"getFlagMode", 44, Shape::G8Sub, call(&PowerDeliveryClass::getFlagMode)},
            {"setFlagMode", 44, Shape::S8Sub, call(&PowerDeliveryClass::setFlagMode)},
            {"resetEntityToFactoryDefaults", 54, Shape::Call,
             call(&PowerDeliveryClass::resetEntityToFactoryDefaults)},
        });
}

// Class 37. The name option is a byte sequence, and the two CC states are 16-bit gets.
TEST_F(EntityOptionsTest, PortClass) {
    checkRows<PortClass>(
        37,
        {
            {"getVbusVoltage", 1, Shape::GI32, call(&PortClass::getVbusVoltage)},
            {"getVbusCurrent", 2, Shape::GI32, call(&PortClass::getVbusCurrent)},
            {"getVconnVoltage", 3, Shape::GI32, call(&PortClass::getVconnVoltage)},
            {"getVconnCurrent", 4, Shape::GI32, call(&PortClass::getVconnCurrent)},
            {"getEnabled", 5, Shape::G8, call(&PortClass::getEnabled)},
            {"setEnabled", 5, Shape::S8, call(&PortClass::setEnabled)},
            {"getPowerEnabled", 6, Shape::G8, call(&PortClass::getPowerEnabled)},
            {"setPowerEnabled", 6, Shape::S8, call(&PortClass::setPowerEnabled)},
            {"getDataEnabled", 7, Shape::G8, call(&PortClass::getDataEnabled)},
            {"setDataEnabled", 7, Shape::S8, call(&PortClass::setDataEnabled)},
            {"getDataHSEnabled", 8, Shape::G8, call(&PortClass::getDataHSEnabled)},
            {"setDataHSEnabled", 8, Shape::S8, call(&PortClass::setDataHSEnabled)},
            {"getDataHS1Enabled", 9, Shape::G8, call(&PortClass::getDataHS1Enabled)},
            {"setDataHS1Enabled", 9, Shape::S8, call(&PortClass::setDataHS1Enabled)},
            {"getDataHS2Enabled", 10, Shape::G8, call(&PortClass::getDataHS2Enabled)},
            {"setDataHS2Enabled", 10, Shape::S8, call(&PortClass::setDataHS2Enabled)},
            {"getDataSSEnabled", 11, Shape::G8, call(&PortClass::getDataSSEnabled)},
            {"setDataSSEnabled", 11, Shape::S8, call(&PortClass::setDataSSEnabled)},
            {"getDataSS1Enabled", 12, Shape::G8, call(&PortClass::getDataSS1Enabled)},
            {"setDataSS1Enabled", 12, Shape::S8, call(&PortClass::setDataSS1Enabled)},
            {"getDataSS2Enabled", 13, Shape::G8, call(&PortClass::getDataSS2Enabled)},
            {"setDataSS2Enabled", 13, Shape::S8, call(&PortClass::setDataSS2Enabled)},
            {"getCCEnabled", 14, Shape::G8, call(&PortClass::getCCEnabled)},
            {"setCCEnabled", 14, Shape::S8, call(&PortClass::setCCEnabled)},
            {"getCC1Enabled", 15, Shape::G8, call(&PortClass::getCC1Enabled)},
            {"setCC1Enabled", 15, Shape::S8, call(&PortClass::setCC1Enabled)},
            {"getCC2Enabled", 16, Shape::G8, call(&PortClass::getCC2Enabled)},
            {"setCC2Enabled", 16, Shape::S8, call(&PortClass::setCC2Enabled)},
            {"getVconnEnabled", 17, Shape::G8, call(&PortClass::getVconnEnabled)},
            {"setVconnEnabled", 17, Shape::S8, call(&PortClass::setVconnEnabled)},
            {"getVconn1Enabled", 18, Shape::G8, call(&PortClass::getVconn1Enabled)},
            {"setVconn1Enabled", 18, Shape::S8, call(&PortClass::setVconn1Enabled)},
            {"getVconn2Enabled", 19, Shape::G8, call(&PortClass::getVconn2Enabled)},
            {"setVconn2Enabled", 19, Shape::S8, call(&PortClass::setVconn2Enabled)},
            {"getState", 20, Shape::G32, call(&PortClass::getState)},
            {"getErrors", 21, Shape::G32, call(&PortClass::getErrors)},
            {"getCurrentLimit", 22, Shape::G32, call(&PortClass::getCurrentLimit)},
            {"setCurrentLimit", 22, Shape::S32, call(&PortClass::setCurrentLimit)},
            {"getCurrentLimitMode", 23, Shape::G8, call(&PortClass::getCurrentLimitMode)},
            {"setCurrentLimitMode", 23, Shape::S8, call(&PortClass::setCurrentLimitMode)},
            {"getPowerLimit", 24, Shape::G32, call(&PortClass::getPowerLimit)},
            {"setPowerLimit", 24, Shape::S32, call(&PortClass::setPowerLimit)},
            {"getPowerLimitMode", 25, Shape::G8, call(&PortClass::getPowerLimitMode)},
            {"setPowerLimitMode", 25, Shape::S8, call(&PortClass::setPowerLimitMode)},
            {"getAvailablePower", 26, Shape::G32, call(&PortClass::getAvailablePower)},
            {"getName", 27, Shape::GBytes, call(&PortClass::getName)},
            {"setName", 27, Shape::SBytes, call(&PortClass::setName)},
            {"getCCCurrentLimit", 28, Shape::G8, call(&PortClass::getCCCurrentLimit)},
            {"setCCCurrentLimit", 28, Shape::S8, call(&PortClass::setCCCurrentLimit)},
            {"getPowerMode", 30, Shape::G8, call(&PortClass::getPowerMode)},
            {"setPowerMode", 30, Shape::S8, call(&PortClass::setPowerMode)},
            {"getDataRole", 31, Shape::G8, call(&PortClass::getDataRole)},
            {"getDataSpeed", 32, Shape::G8, call(&PortClass::getDataSpeed)},
            {"getMode", 33, Shape::G32, call(&PortClass::getMode)},
            {"setMode", 33, Shape::S32, call(&PortClass::setMode)},
            {"getVoltageSetpoint", 34, Shape::G32, call(&PortClass::getVoltageSetpoint)},
            {"setVoltageSetpoint", 34, Shape::S32, call(&PortClass::setVoltageSetpoint)},
            {"getAllocatedPower", 35, Shape::GI32, call(&PortClass::getAllocatedPower)},
            {"getDataHSRoutingBehavior", 36, Shape::G8, call(&PortClass::getDataHSRoutingBehavior)},
            {"setDataHSRoutingBehavior", 36, Shape::S8, call(&PortClass::setDataHSRoutingBehavior)},
            {"getDataSSRoutingBehavior", 37, Shape::G8, call(&PortClass::getDataSSRoutingBehavior)},
            {"setDataSSRoutingBehavior", 37, Shape::S8, call(&PortClass::setDataSSRoutingBehavior)},
            {"getVbusAccumulatedPower", 38, Shape::GI32, call(&PortClass::getVbusAccumulatedPower)},
            {"resetVbusAccumulatedPower", 39, Shape::Call,
             call(&PortClass::resetVbusAccumulatedPower)},
            {"getVconnAccumulatedPower", 40, Shape::GI32,
             call(&PortClass::getVconnAccumulatedPower)},
            {"resetVconnAccumulatedPower", 41, Shape::Call,
             call(&PortClass::resetVconnAccumulatedPower)},
            {"getHSBoost", 42, Shape::G8, call(&PortClass::getHSBoost)},
            {"setHSBoost", 42, Shape::S8, call(&PortClass::setHSBoost)},
            {"resetEntityToFactoryDefaults", 44, Shape::Call,
             call(&PortClass::resetEntityToFactoryDefaults)},
            {"getCC1State", 45, Shape::G16, call(&PortClass::getCC1State)},
            {"getCC2State", 46, Shape::G16, call(&PortClass::getCC2State)},
        });
}

// The mode, state and behaviour-config lists are word sequences, which rests on the same
// memory-order rule as the system class's word option.
TEST_F(EntityOptionsTest, USBSystemClass) {
    checkRows<USBSystemClass>(
        38,
        {
            {"getUpstream", 2, Shape::G8, call(&USBSystemClass::getUpstream)},
            {"setUpstream", 2, Shape::S8, call(&USBSystemClass::setUpstream)},
            {"getEnumerationDelay", 3, Shape::G32, call(&USBSystemClass::getEnumerationDelay)},
            {"setEnumerationDelay", 3, Shape::S32, call(&USBSystemClass::setEnumerationDelay)},
            {"getDataRoleList", 4, Shape::G32, call(&USBSystemClass::getDataRoleList)},
            {"getEnabledList", 5, Shape::G32, call(&USBSystemClass::getEnabledList)},
            {"setEnabledList", 5, Shape::S32, call(&USBSystemClass::setEnabledList)},
            {"getModeList", 6, Shape::GWords, call(&USBSystemClass::getModeList)},
            {"setModeList", 6, Shape::SWords, call(&USBSystemClass::setModeList)},
            {"getStateList", 7, Shape::GWords, call(&USBSystemClass::getStateList)},
            {"getPowerBehavior", 8, Shape::G8, call(&USBSystemClass::getPowerBehavior)},
            {"setPowerBehavior", 8, Shape::S8, call(&USBSystemClass::setPowerBehavior)},
            {"getPowerBehaviorConfig", 9, Shape::GWords,
             call(&USBSystemClass::getPowerBehaviorConfig)},
            {"setPowerBehaviorConfig", 9, Shape::SWords,
             call(&USBSystemClass::setPowerBehaviorConfig)},
            {"getDataRoleBehavior", 10, Shape::G8, call(&USBSystemClass::getDataRoleBehavior)},
            {"setDataRoleBehavior", 10, Shape::S8, call(&USBSystemClass::setDataRoleBehavior)},
            {"getDataRoleBehaviorConfig", 11, Shape::GWords,
             call(&USBSystemClass::getDataRoleBehaviorConfig)},
            {"setDataRoleBehaviorConfig", 11, Shape::SWords,
             call(&USBSystemClass::setDataRoleBehaviorConfig)},
            {"getSelectorMode", 12, Shape::G8, call(&USBSystemClass::getSelectorMode)},
            {"setSelectorMode", 12, Shape::S8, call(&USBSystemClass::setSelectorMode)},
            {"resetEntityToFactoryDefaults", 13, Shape::Call,
             call(&USBSystemClass::resetEntityToFactoryDefaults)},
            {"getOverride", 14, Shape::G32, call(&USBSystemClass::getOverride)},
            {"setOverride", 14, Shape::S32, call(&USBSystemClass::setOverride)},
            {"getUpstreamHS", 15, Shape::G8, call(&USBSystemClass::getUpstreamHS)},
            {"setUpstreamHS", 15, Shape::S8, call(&USBSystemClass::setUpstreamHS)},
            {"getUpstreamSS", 16, Shape::G8, call(&USBSystemClass::getUpstreamSS)},
            {"setUpstreamSS", 16, Shape::S8, call(&USBSystemClass::setUpstreamSS)},
            {"getDataHSMaxDatarate", 17, Shape::G32, call(&USBSystemClass::getDataHSMaxDatarate)},
            {"setDataHSMaxDatarate", 17, Shape::S32, call(&USBSystemClass::setDataHSMaxDatarate)},
            {"getDataSSMaxDatarate", 18, Shape::G32, call(&USBSystemClass::getDataSSMaxDatarate)},
            {"setDataSSMaxDatarate", 18, Shape::S32, call(&USBSystemClass::setDataSSMaxDatarate)},
        });
}

// The IPv4 and hostname getters are byte gets, so each one takes the 30-byte device value in full
// through the 64-byte buffer.
TEST_F(EntityOptionsTest, EthernetClass) {
    checkRows<EthernetClass>(
        39,
        {
            {"getEnabled", 1, Shape::G8, call(&EthernetClass::getEnabled)},
            {"setEnabled", 1, Shape::S8, call(&EthernetClass::setEnabled)},
            {"getNetworkConfiguration", 2, Shape::G8,
             call(&EthernetClass::getNetworkConfiguration)},
            {"setNetworkConfiguration", 2, Shape::S8,
             call(&EthernetClass::setNetworkConfiguration)},
            {"getStaticIPv4Address", 3, Shape::GBytes, call(&EthernetClass::getStaticIPv4Address)},
            {"getStaticIPv4Netmask", 4, Shape::GBytes, call(&EthernetClass::getStaticIPv4Netmask)},
            {"getStaticIPv4Gateway", 5, Shape::GBytes, call(&EthernetClass::getStaticIPv4Gateway)},
            {"getIPv4Address", 6, Shape::GBytes, call(&EthernetClass::getIPv4Address)},
            {"getIPv4Netmask", 7, Shape::GBytes, call(&EthernetClass::getIPv4Netmask)},
            {"getIPv4Gateway", 8, Shape::GBytes, call(&EthernetClass::getIPv4Gateway)},
            {"getStaticIPv4DNSAddress", 9, Shape::GBytes,
             call(&EthernetClass::getStaticIPv4DNSAddress)},
            {"getIPv4DNSAddress", 10, Shape::GBytes, call(&EthernetClass::getIPv4DNSAddress)},
            {"getHostname", 11, Shape::GBytes, call(&EthernetClass::getHostname)},
            {"setHostname", 11, Shape::SBytes, call(&EthernetClass::setHostname)},
            {"getMACAddress", 5, Shape::GBytes, call(&EthernetClass::getMACAddress)},
            {"getQuilldPort", 13, Shape::G16, call(&EthernetClass::getQuilldPort)},
            {"setQuilldPort", 13, Shape::S16, call(&EthernetClass::setQuilldPort)},
        });
}

// The slot state and lock options take a subindex; enable and disable are one-byte sets.
TEST_F(EntityOptionsTest, StoreClass) {
    checkRows<StoreClass>(77,
                          {
                              {"slotEnable", 1, Shape::S8, call(&StoreClass::slotEnable)},
                              {"slotDisable", 2, Shape::S8, call(&StoreClass::slotDisable)},
                              {"getSlotState", 3, Shape::G8Sub, call(&StoreClass::getSlotState)},
                              {"getSlotLocked", 7, Shape::G8Sub, call(&StoreClass::getSlotLocked)},
                              {"setSlotLocked", 7, Shape::S8Sub, call(&StoreClass::setSlotLocked)},
                          });
}

// The expiration is 32-bit and the mode is one byte.
TEST_F(EntityOptionsTest, TimerClass) {
    checkRows<TimerClass>(79,
                          {
                              {"getExpiration", 1, Shape::G32, call(&TimerClass::getExpiration)},
                              {"setExpiration", 1, Shape::S32, call(&TimerClass::setExpiration)},
                              {"getMode", 2, Shape::G8, call(&TimerClass::getMode)},
                              {"setMode", 2, Shape::S8, call(&TimerClass::setMode)},
                          });
}

// The year is the only 16-bit option; every other field is one byte.
TEST_F(EntityOptionsTest, ClockClass) {
    checkRows<ClockClass>(83, {
                                  {"getYear", 1, Shape::G16, call(&ClockClass::getYear)},
                                  {"setYear", 1, Shape::S16, call(&ClockClass::setYear)},
                                  {"getMonth", 2, Shape::G8, call(&ClockClass::getMonth)},
                                  {"setMonth", 2, Shape::S8, call(&ClockClass::setMonth)},
                                  {"getDay", 3, Shape::G8, call(&ClockClass::getDay)},
                                  {"setDay", 3, Shape::S8, call(&ClockClass::setDay)},
                                  {"getHour", 4, Shape::G8, call(&ClockClass::getHour)},
                                  {"setHour", 4, Shape::S8, call(&ClockClass::setHour)},
                                  {"getMinute", 5, Shape::G8, call(&ClockClass::getMinute)},
                                  {"setMinute", 5, Shape::S8, call(&ClockClass::setMinute)},
                                  {"getSecond", 6, Shape::G8, call(&ClockClass::getSecond)},
                                  {"setSecond", 6, Shape::S8, call(&ClockClass::setSecond)},
                              });
}

} // namespace
