/*
 * Reads a BIRD file from disk, or takes its bytes from memory, and turns it into a list of typed
 * objects that can be inspected and edited. loadContent reads the six header bytes and hands the
 * zlib stream after them to inflate. inflate decompresses into one owned buffer, capped at eight
 * times the compressed size and at 64 MiB, then parseObjects walks it and readOffsets takes the
 * serial and descriptor addresses from the first offsets object. Every BirdObject's data points
 * into that buffer, so the serial-number and scrambling edits change the inflated image in place
 * and never touch the file.
 */
#include "BirdFile.h"

#include "Messages.h"

#include <quillmark/vFile.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <zlib.h>

namespace {

constexpr size_t kHeaderSize = 6;       // "bird" and the two header bytes
constexpr size_t kObjectHeaderSize = 5; // type byte and 32-bit length
constexpr size_t kWordSize = 4;
constexpr size_t kFieldSize = 16; // one descriptor text field
constexpr int kDescriptorFields = 4;
// The most the inflated image may be, as a multiple of the compressed size; an image that would
// inflate further is refused, not truncated.
constexpr uint64_t kInflationFactor = 8;
// Firmware for the family's devices is well under a megabyte; these bounds keep a damaged or
// hostile file (one that claims or inflates to gigabytes) from taking the machine's memory, with
// ample room for growth.
constexpr uint64_t kMaxBirdFileBytes = 16u << 20;
constexpr uint64_t kMaxInflatedBytes = 64u << 20;
// The serial number as text: eight hexadecimal digits, for example 0x12AB as "000012AB".
constexpr uint32_t kSerialDigits = 8;

// Words of the header and object stream are stored most significant byte first.
uint32_t bigEndian32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

// Fields inside a firmware image, such as the serial number, are stored least significant byte
// first.
uint32_t littleEndian32(const uint8_t *bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 |
           uint32_t{bytes[0]};
}

void putLittleEndian32(uint8_t *bytes, uint32_t value) {
    for (size_t i = 0; i < kWordSize; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The fewest data bytes an object of each type needs for the fields read from it.
uint32_t minimumLength(uint8_t type) {
    // Checked before any field is read, so an object too short for its fields ends the parse. A
    // descriptor needs 64 bytes, and an offsets object needs 8 for its two addresses.
    switch (type) {
    case BIRD_OBJ_LOADER:
    case BIRD_OBJ_FIRMWARE:
    case BIRD_OBJ_ENTRY:
        return kWordSize;
    case BIRD_OBJ_OFFSETS:
        return 2 * kWordSize;
    case BIRD_OBJ_DESCRIPTOR:
        return kDescriptorFields * kFieldSize;
    default:
        return 0;
    }
}

// A 16-character field ends early at a terminator, as a C text would.
std::string fieldText(const char *field) {
    return std::string(field, strnlen(field, kFieldSize));
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The most a stream of this many compressed bytes may inflate to and still load.
uint64_t inflationCapacity(uint64_t compressedLength) {
    // For example, 100000 compressed bytes may inflate to 800000, while 10 MiB would allow 80 MiB
    // and is held to the 64 MiB cap.
    return std::min<uint64_t>(kInflationFactor * compressedLength, kMaxInflatedBytes);
}

// The zlib stream after the file's header; none when the file is no longer than the header.
std::pair<const uint8_t *, uint64_t> compressedPart(const uint8_t *content, uint64_t size) {
    // A file of six bytes or fewer yields a zero-length stream, which zlib does not accept as
    // complete, so loading it fails.
    return size > kHeaderSize ? std::pair(content + kHeaderSize, size - kHeaderSize)
                              : std::pair(content, uint64_t{0});
}

// Whether the stream, whole and unbroken, inflates to no more than capacity bytes: what
// uncompress answers into a buffer of that size, with the output thrown away as it comes.
bool inflatesWithin(const uint8_t *compressed, uint64_t length, uint64_t capacity) {
    constexpr uInt kPieceSize = 256u << 10;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceSize]);
    z_stream stream{};
    if (piece == nullptr || inflateInit(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<uint8_t *>(compressed);
    int result = Z_OK;
    // Stops as soon as the output passes capacity, so an oversized stream is refused without
    // inflating the rest of it.
    while (result == Z_OK && stream.total_out <= capacity) {
        if (stream.avail_in == 0) {
            // zlib's input count is a uInt, so longer input is fed in pieces of at most UINT_MAX
            // bytes whenever the previous piece is used up.
            stream.avail_in = static_cast<uInt>(std::min<uint64_t>(length, UINT_MAX));
            length -= stream.avail_in;
        }
        stream.next_out = piece.get();
        stream.avail_out = kPieceSize;
        result = ::inflate(&stream, Z_NO_FLUSH);
    }
    // A stream that runs out of input before its end marker leaves result at an error, not
    // Z_STREAM_END, so it is refused as uncompress would refuse it.
    const bool whole = result == Z_STREAM_END && stream.total_out <= capacity;
    inflateEnd(&stream);
    return whole;
}

// Whether the span [start, start + size) lies inside the image [base, base + imageSize).
bool spanInside(uint32_t start, uint64_t size, uint32_t base, uint64_t imageSize) {
    // The end is summed in 64 bits so that a start near 4 GiB cannot wrap round and pass the test.
    return start >= base && uint64_t{start} + size <= uint64_t{base} + imageSize;
}

} // namespace

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const std::string &name) : filename(name) {
    assert(this->filename.length() > 0);
    if (!load()) {
        throw std::runtime_error("Failed to load bird data");
    }
}

// Delegates to the move assignment, which leaves other empty.
BirdFile::BirdFile(BirdFile &&other) noexcept {
    *this = std::move(other);
}

BirdFile &BirdFile::operator=(BirdFile &&other) noexcept {
    if (this != &other) {
        filename = std::exchange(other.filename, {});
        magicWord = std::exchange(other.magicWord, 0);
        headerWord = std::exchange(other.headerWord, 0);
        checksum = std::exchange(other.checksum, 0);
        parsedObjects = std::exchange(other.parsedObjects, 0);
        objectList = std::exchange(other.objectList, {});
        offsetsPresent = std::exchange(other.offsetsPresent, false);
        serialAddress = std::exchange(other.serialAddress, 0);
        descriptorTextAddress = std::exchange(other.descriptorTextAddress, 0);
        // Moving the unique_ptr hands over the same heap block, so the data pointers in the moved
        // objectList still point into the buffer this object now owns.
        inflated = std::move(other.inflated);
        inflatedSize = std::exchange(other.inflatedSize, 0);
    }
    return *this;
}

bool BirdFile::isBirdFile(const std::string &path) {
    vFileHandle file = vFile_Open(path.c_str(), vFileModeRead);
    if (file == nullptr) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    uint8_t header[kHeaderSize];
    size_t count = 0;
    vFile_Read(file, header, sizeof header, &count);
    vFile_Close(&file);
    // Only the header is checked; the zlib stream is not opened here.
    return count == kHeaderSize && std::memcmp(header, "bird", 4) == 0 && header[4] != 0 &&
           header[5] != 0;
}

bool BirdFile::load() {
    const char *name = filename.c_str();
    debugPrint(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    if (!vFile_Exists(name)) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        return false;
    }
    vFileHandle file = vFile_Open(name, vFileModeRead);
    if (file == nullptr) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
        return false;
    }
    bool loaded = readAndInflate(file);
    // offsetsPresent follows the parsed objects even when loading failed.
    if (firstObject(BIRD_OBJ_OFFSETS) != nullptr) {
        offsetsPresent = true;
        readOffsets();
    }
    vFile_Close(&file);
    return loaded;
}

bool BirdFile::readAndInflate(vFileHandle file) {
    const char *name = filename.c_str();
    uint64_t size = 0;
    if (vErr error = vFile_GetSize(file, &size); error != vErrNone) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", error,
                   name);
        return false;
    }
    // Checked before allocating, so a file that is too large never gets a buffer of its size.
    if (size > kMaxBirdFileBytes) {
        debugPrint(DEBUG_BirdFile,
                   "BIRDFILE: Error - %s holds %llu bytes, more than the %llu a "
                   "BIRD file may have\n",
                   name, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(kMaxBirdFileBytes));
        return false;
    }
    // The request is at least one byte, so an empty file still gets a buffer pointer.
    std::unique_ptr<uint8_t[]> content(new (std::nothrow) uint8_t[std::max<uint64_t>(size, 1)]);
    if (content == nullptr) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", vErrMemory, name);
        return false;
    }
    size_t count = 0;
    if (vErr error = vFile_Read(file, content.get(), size, &count); error != vErrNone) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", error, name);
        return false;
    }
    // A short read is refused rather than parsed as a truncated file.
    if (count < size) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                   name, count, static_cast<size_t>(size));
        return false;
    }
    return loadContent(content.get(), size);
}

bool BirdFile::loadContent(const uint8_t *content, uint64_t size) {
    // Without a stream after the header, the magic and header words stay as they were.
    if (size > kHeaderSize) {
        magicWord = bigEndian32(content);
        headerWord = uint32_t{content[4]} << 8 | content[5];
    }
    auto [compressed, length] = compressedPart(content, size);
    return inflate(compressed, length);
}

bool BirdFile::isLoadable(const uint8_t *content, uint64_t size) {
    auto [compressed, length] = compressedPart(content, size);
    return inflatesWithin(compressed, length, inflationCapacity(length));
}

bool BirdFile::inflate(const uint8_t *compressed, size_t length) {
    // uncompress takes the buffer size in capacity and writes back the count it produced. An image
    // larger than the cap makes it fail rather than cut the image short.
    uLongf capacity = inflationCapacity(length);
    inflated.reset(new (std::nothrow) uint8_t[std::max<uLongf>(capacity, 1)]);
    // Reset before the attempt, so a failed inflate leaves no stale size.
    inflatedSize = 0;
    int result = inflated == nullptr ? Z_MEM_ERROR
                                     : uncompress(inflated.get(), &capacity, compressed, length);
    if (result != Z_OK) {
        debugPrint(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        return false;
    }
    // At most 64 MiB, so the count fits in 32 bits.
    inflatedSize = static_cast<uint32_t>(capacity);
    // Objects must be parsed before offsets, because readOffsets looks the offsets object up in
    // objectList.
    parseObjects();
    readOffsets();
    return true;
}

// Every object must lie wholly inside the inflated data and hold the fields read from it; the
// first one that does not ends the walk, and the bytes left over show in the size mismatch.
bool BirdFile::parseObjects() {
    const uint8_t *data = inflated.get();
    const auto length = static_cast<int64_t>(inflatedSize);
    parsedObjects = 0;
    objectList.clear();
    // The stream opens with the count of objects it declares, and parsing starts after that word.
    uint32_t declared = length >= static_cast<int64_t>(kWordSize) ? bigEndian32(data) : 0;
    debugPrint(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", declared);
    debugPrint(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    debugPrint(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    int64_t position = kWordSize;
    // The loop stops once four bytes or fewer remain, since a stream ends with its 4-byte checksum
    // word.
    while (length - position > static_cast<int64_t>(kWordSize)) {
        const uint8_t *header = data + position;
        BirdObject object;
        // The type byte packs the type in its low five bits and the flags in its high three.
        object.type = header[0] & 0x1F;
        object.flags = header[0] >> 5;
        object.length = bigEndian32(header + 1);
        object.data = const_cast<uint8_t *>(header + kObjectHeaderSize);
        // Signed, so that a header running past the end makes room negative and any length fails
        // the test, instead of wrapping round.
        int64_t room = length - position - static_cast<int64_t>(kObjectHeaderSize);
        if (object.length > room || object.length < minimumLength(object.type)) {
            break;
        }
        if (object.type == BIRD_OBJ_LOADER || object.type == BIRD_OBJ_FIRMWARE) {
            // Loader and firmware objects open with their load address, most significant byte
            // first; the image bytes follow it.
            object.address = bigEndian32(object.data);
        }
        debugPrint(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", object.type, object.flags,
                   object.length);
        if (object.type == BIRD_OBJ_DESCRIPTOR) {
            for (int field = 0; field < kDescriptorFields; ++field) {
                debugPrint(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                           reinterpret_cast<const char *>(object.data) + field * kFieldSize);
            }
        }
        objectList.push_back(object);
        ++parsedObjects;
        // For example, an object of length 4 advances the position by 9, its 5 header bytes plus
        // its data.
        position += static_cast<int64_t>(kObjectHeaderSize) + object.length;
    }

    int64_t remaining = length - position;
    // Read only when a whole word remains; otherwise 0.
    checksum = remaining >= static_cast<int64_t>(kWordSize) ? bigEndian32(data + position) : 0;
    debugPrint(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    bool consistent = true;
    // Anything but exactly the checksum word left means the walk stopped early or the stream
    // carries extra bytes.
    if (remaining != static_cast<int64_t>(kWordSize)) {
        debugPrint(DEBUG_BirdFile,
                   "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                   static_cast<int>(remaining - static_cast<int64_t>(kWordSize)));
        consistent = false;
    }
    if (parsedObjects != declared) {
        debugPrint(DEBUG_BirdFile,
                   "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                   parsedObjects, declared);
        consistent = false;
    }
    return consistent;
}

void BirdFile::readOffsets() {
    // Only the first offsets object is used; parseObjects has already ensured it holds both 4-byte
    // addresses.
    if (parsedObjects == 0) {
        return;
    }
    const BirdObject *offsets = firstObject(BIRD_OBJ_OFFSETS);
    if (offsets == nullptr) {
        return;
    }
    serialAddress = bigEndian32(offsets->data);
    descriptorTextAddress = bigEndian32(offsets->data + kWordSize);
    debugPrint(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
               static_cast<int32_t>(serialAddress), static_cast<int32_t>(descriptorTextAddress));
}

const BirdObject *BirdFile::firstObject(uint8_t type) const {
    auto found = std::find_if(objectList.begin(), objectList.end(),
                              [type](const BirdObject &object) { return object.type == type; });
    // The pointer is into objectList and stays valid only until the list is cleared or moved.
    return found == objectList.end() ? nullptr : &*found;
}

const char *BirdFile::descriptorField(int index) const {
    const BirdObject *descriptor = firstObject(BIRD_OBJ_DESCRIPTOR);
    // parseObjects required 64 bytes of descriptor data, so fields 0 to 3 lie inside it.
    return descriptor == nullptr
               ? nullptr
               : reinterpret_cast<const char *>(descriptor->data) + index * kFieldSize;
}

std::vector<BirdObject> BirdFile::getObjects(uint8_t type) const {
    std::vector<BirdObject> matching;
    std::copy_if(objectList.begin(), objectList.end(), std::back_inserter(matching),
                 [type](const BirdObject &object) { return object.type == type; });
    return matching;
}

std::string BirdFile::getVersion() const {
    const char *field = descriptorField(1);
    if (field == nullptr) {
        return {};
    }
    std::string version = fieldText(field);
    // For example, "1.02 beta" gives "1.02".
    return version.substr(0, version.find(' '));
}

uint32_t BirdFile::getDescriptorSerial() const {
    const char *field = descriptorField(2);
    uint32_t serial = 0;
    // Reads at most eight digits and stops at the first one that is not hexadecimal. "0012AB34"
    // gives 0x0012AB34, and "12G" gives 0x12.
    for (uint32_t i = 0; field != nullptr && i < kSerialDigits; ++i) {
        int digit = hexDigitValue(field[i]);
        if (digit < 0) {
            break;
        }
        serial = serial << 4 | static_cast<uint32_t>(digit);
    }
    return serial;
}

bool BirdFile::serialNumberMatches(uint32_t serial) const {
    return getDescriptorSerial() == serial;
}

std::string BirdFile::descriptorText(int index) const {
    const char *field = descriptorField(index);
    if (field == nullptr) {
        return {};
    }
    std::string text = fieldText(field);
    // For a field of nothing but spaces, find_last_not_of gives npos, and npos + 1 wraps round to
    // 0, so the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string BirdFile::getName() const {
    return descriptorText(0);
}

std::string BirdFile::getModel() const {
    return descriptorText(3);
}

bool BirdFile::modelMatches(const char *modelName) const {
    if (firstObject(BIRD_OBJ_DESCRIPTOR) == nullptr || modelName == nullptr) {
        return false;
    }
    std::string stored = getModel();
    size_t wanted = std::strlen(modelName);
    // A prefix test: a stored "XR-200" matches "XR-2" but not "XR-2000".
    if (stored.size() < wanted || stored.compare(0, wanted, modelName) != 0) {
        return false;
    }
    debugPrint(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored.c_str(),
               modelName);
    return true;
}

bool BirdFile::holdsSerialField(const BirdObject &image) const {
    // The image spans the object's length less its 4-byte address word, starting at its load
    // address, and the whole 4-byte field must lie inside it.
    return image.type == BIRD_OBJ_FIRMWARE && serialAddress != 0 &&
           spanInside(serialAddress, kWordSize, image.address, image.length - kWordSize);
}

bool BirdFile::holdsDescriptorText(const BirdObject &image) const {
    return image.type == BIRD_OBJ_FIRMWARE && descriptorTextAddress != 0 &&
           spanInside(descriptorTextAddress, kFieldSize, image.address, image.length - kWordSize);
}

bool BirdFile::takesSerialNumber() const {
    return std::any_of(objectList.begin(), objectList.end(), [this](const BirdObject &object) {
        return holdsSerialField(object) || holdsDescriptorText(object);
    });
}

// The same two tests as the parse's mismatch diagnostics: every declared object found, and
// nothing but the checksum word after the last one.
bool BirdFile::isConsistent() const {
    // Less than the object-count word and the checksum word cannot be a consistent stream.
    if (inflatedSize < 2 * kWordSize) {
        return false;
    }
    // For example, two objects of lengths 4 and 64 use 8 + 9 + 69 = 86 bytes, which must equal the
    // inflated size.
    uint64_t used = 2 * kWordSize;
    for (const BirdObject &object : objectList) {
        used += kObjectHeaderSize + uint64_t{object.length};
    }
    return parsedObjects == bigEndian32(inflated.get()) && used == inflatedSize;
}

bool BirdFile::setSerialNumber(uint32_t serial) {
    char digits[kSerialDigits + 1];
    // Eight digits and the terminator fill the buffer exactly.
    std::snprintf(digits, sizeof digits, "%08X", serial);
    bool written = false;
    for (const BirdObject &object : objectList) {
        if (object.type != BIRD_OBJ_FIRMWARE) {
            continue;
        }
        // The image bytes begin after the object's 4-byte load address.
        uint8_t *image = object.data + kWordSize;
        if (holdsSerialField(object)) {
            // The field's load address less the image's gives its place in memory. With an image
            // at 0x1000 and the serial number at 0x1010, the field is 0x10 bytes in.
            uint8_t *field = image + (serialAddress - object.address);
            debugPrint(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                       littleEndian32(field), serial);
            // Written least significant byte first, as littleEndian32 reads it back.
            putLittleEndian32(field, serial);
            written = true;
        }
        if (holdsDescriptorText(object)) {
            // The image keeps its descriptor as 16-bit characters: only the low bytes change.
            uint8_t *text = image + (descriptorTextAddress - object.address);
            // Eight characters at every second byte cover 16 bytes, the span holdsDescriptorText
            // checked.
            for (uint32_t i = 0; i < kSerialDigits; ++i) {
                text[2 * i] = static_cast<uint8_t>(digits[i]);
            }
            written = true;
        }
    }
    return written;
}

bool BirdFile::scrambleImages(const std::array<uint32_t, 4> &key) {
    uint8_t stream[kFieldSize];
    // Each key word is laid out most significant byte first, so a key word 0x01020304 yields the
    // stream bytes 01 02 03 04.
    for (size_t word = 0; word < key.size(); ++word) {
        for (size_t byte = 0; byte < kWordSize; ++byte) {
            stream[word * kWordSize + byte] =
                static_cast<uint8_t>(key[word] >> (8 * (kWordSize - 1 - byte)));
        }
    }
    for (const BirdObject &object : objectList) {
        if (object.type != BIRD_OBJ_FIRMWARE) {
            continue;
        }
        uint8_t *image = object.data + kWordSize;
        // The chain restarts at each firmware image.
        uint8_t previous = 0;
        for (uint32_t i = 0; i < object.length - kWordSize; ++i) {
            // Each output byte is the input byte XORed with the key byte and the previous output
            // byte. Unscrambling therefore XORs each scrambled byte with the key byte and the
            // scrambled byte before it.
            previous = image[i] ^ stream[i % kFieldSize] ^ previous;
            image[i] = previous;
        }
    }
    return true;
}
