#pragma once
// The library's one window onto the operating system. Every system call of the device library
// goes through the functions declared here; each backend folder (posix/, win32/) implements all
// of them, so callers never change when a backend is added.
//
// Conventions: functions return vErr (or a plain value where failure cannot happen), take and
// give zero-terminated 8-bit texts (UTF-8 on Windows, where paths and names are converted at each
// call), and never throw.

#include <quillmark/vErr.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// The path separator of this platform, as a one-character text.
extern const char *const kPathSeparator;

// ---- directories and process ----

// The outcome of creating one directory.
enum class DirectoryCreation { created, existedAlready, failed };

// One entry met while listing a directory. The name is valid only during the visit.
struct DirectoryItem {
    const char *name;
    uint64_t size;
    bool isDirectory; // a symbolic link counts as what it is, never as its target
};

// Returns false to stop the listing.
using DirectoryVisitor = bool (*)(const DirectoryItem &item, void *reference);

// True when the path names an existing directory (following symbolic links).
bool isDirectory(const char *path);
DirectoryCreation createDirectory(const char *path, uint32_t mode);
// Removes an empty directory.
bool removeDirectory(const char *path);
// Removes one non-directory entry: vErrNotFound, vErrPermission or vErrIO on failure.
vErr removeFileEntry(const char *path);
// Visits every entry in the order the system lists them, "." and ".." included. False when the
// directory cannot be opened.
bool listDirectory(const char *path, DirectoryVisitor visitor, void *reference);
// Both fail when the text does not fit into size bytes, terminator included.
bool currentDirectory(char *buffer, size_t size);
bool executableFilePath(char *buffer, size_t size);
// The value of an environment variable, or null when it is not set. The text stays valid at least
// until the variable is changed.
const char *environmentValue(const char *name);
// Where the environment puts the user's home directory, as one or two parts that join into its
// path (on Windows the drive and the path on it); an unused second part is null. False when the
// environment names no home directory.
bool homeDirectoryParts(const char **first, const char **second);

// ---- files ----

// The operating system's handle of an open file: wide enough for a descriptor number and for a
// Windows handle alike.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFileHandle = -1;

// How openFile opens a file. Sharing follows what Linux offers: advisory locks that keep two
// exclusive writers (or an exclusive writer and a shared writer) apart, never readers (Windows
// locks a byte past any file's end, so that its mandatory locks never reach the data).
enum class FileOpenMode {
    ReadShared,     // existing file only, read
    WriteExclusive, // created or truncated, written through to the disk
    AppendShared,   // opened or created, read and written through, positioned at the end
};

// On failure errno tells why (the callers' diagnostics print it). A directory is refused with
// EISDIR.
vErr openFile(const char *path, FileOpenMode mode, FileHandle *handle);
// Creates a new, empty file beside path (same directory, a name beginning with "." so that
// listings that skip hidden entries pass over it), opened for writing without write-through.
// The created path goes into created. Where the file system allows, the file has no name yet
// and takes it only from nameCreatedFile, so that one whose writer dies vanishes with it.
// errno tells why on failure.
vErr createFileBeside(const char *path, char *created, std::size_t size, FileHandle *handle);
// Gives a file from createFileBeside its created path, when it has none yet.
vErr nameCreatedFile(FileHandle handle, const char *created);
vErr closeFile(FileHandle handle);
// Reads until length bytes arrived or the file ended; vErrRead on a system failure.
vErr readFile(FileHandle handle, void *buffer, std::size_t length, std::size_t *count);
// Writes all bytes or fails with vErrWrite; count holds what reached the file either way.
vErr writeFile(FileHandle handle, const void *data, std::size_t length, std::size_t *count);
// Waits until the file's data is on the disk.
vErr flushFileData(FileHandle handle);
vErr fileSize(FileHandle handle, std::uint64_t *size);
vErr filePosition(FileHandle handle, std::uint64_t *position);
vErr setFilePosition(FileHandle handle, std::uint64_t position);
// True when path names an existing entry that is not a directory.
bool isNonDirectory(const char *path);
// Renames from over to in one step and makes the new directory entry durable; to keeps its old
// content when this fails.
vErr replaceFile(const char *from, const char *to);

// ---- clock and sleeping ----

// Milliseconds of a clock that never jumps (not the wall clock).
std::uint64_t monotonicMilliseconds();
// Sleeps the whole time, resuming after signals.
void sleepMilliseconds(std::uint32_t milliseconds);

// ---- terminals ----

// True when the C stream is attached to an interactive terminal.
bool isTerminal(std::FILE *stream);

// ---- TCP sockets and readiness ----

// An open socket or device descriptor; kNoDescriptor when none.
using Descriptor = std::intptr_t;
constexpr Descriptor kNoDescriptor = -1;

// What a socket call met, in the terms the streams decide on.
enum class SocketResult {
    ok,
    wouldBlock,   // nothing can be moved now
    peerClosed,   // the peer ended the connection in order
    refused,      // no one listens at the address
    reset,        // the connection was reset, aborted or broken
    notConnected, // the socket has no connection
    timedOut,     // the connection timed out
    failed,       // any other failure
};

// Connects a new TCP socket to an IPv4 address (network byte order) and port (host order). On
// failure the socket is closed again and *socket is kNoDescriptor.
SocketResult tcpConnect(std::uint32_t ipAddress, std::uint16_t port, Descriptor *socket);
// Sets what a device link wants: no send delay, linger on with time 0 (a close resets). Sends
// and tcpReceive never wait; only tcpReceiveWaiting does.
bool tcpConfigureForLink(Descriptor socket);
// Receives what is there now, up to capacity bytes, without waiting.
SocketResult tcpReceive(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                        std::size_t *received);
// How long tcpReceiveWaiting waits on this socket from now on (at least 1 ms).
bool tcpSetReceiveWait(Descriptor socket, std::uint32_t timeoutMs);
// Receives up to capacity bytes, waiting for the first as long as tcpSetReceiveWait said
// (wouldBlock when none came): one call where a wait and a receive would take two.
SocketResult tcpReceiveWaiting(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                               std::size_t *received);
// Ends a tcpReceiveWaiting of another thread at once (it finds the connection ended), sending
// nothing to the peer.
void tcpStopReceiving(Descriptor socket);
// Sends without waiting and without raising a signal when the peer has gone.
SocketResult tcpSend(Descriptor socket, const std::uint8_t *data, std::size_t length,
                     std::size_t *sent);
// Ends this side's sending in order: the peer's receives find the end once they took the rest.
void tcpStopSending(Descriptor socket);
void closeDescriptor(Descriptor descriptor);

// Connects a new stream socket to the local (Unix) socket at path; tcpReceive, tcpSend,
// tcpStopSending and the waits serve it as they serve a TCP socket. refused when nobody listens
// there; failed when the path does not fit, and always where the system has no such sockets
// (Windows).
SocketResult localSocketConnect(const char *path, Descriptor *socket);

// Waits at most timeoutMs for the descriptor to become readable (data, an end or an error count
// as readable): vErrNone when it is, vErrTimeout when the time ran out, vErrIO when it cannot be
// watched.
vErr waitReadable(Descriptor descriptor, std::uint32_t timeoutMs);
// The same for room to send.
vErr waitWritable(Descriptor descriptor, std::uint32_t timeoutMs);

// ---- serial ports ----

// An open serial port with the line settings it had when opened.
struct SerialPort;

// The line settings a stream asks for. The rate is in bit/s and must be one the port supports.
struct SerialLineSettings {
    std::uint32_t bitsPerSecond;
    bool parityCheck; // check received parity
    bool oddParity;   // odd parity; false: no parity bit
    bool sevenDataBits;
    bool twoStopBits;
};

// Opens the port at path for exclusive reading and writing and saves its line settings. vErrIO
// when the path is no serial port or cannot be opened, vErrMemory when memory is short.
vErr serialOpen(const char *path, SerialPort **port);
// Raw byte mode with the given settings; reads return at once with what is there.
vErr serialConfigure(SerialPort *port, const SerialLineSettings &settings);
// Reads at most one byte without waiting; *count is 0 when none is there.
vErr serialRead(SerialPort *port, std::uint8_t *byte, std::size_t *count);
// Waits until every byte is handed to the port; vErrTimeout when the port took no byte for
// 3 s (nobody drains the line), with an unknown part of the data sent.
vErr serialWrite(SerialPort *port, const std::uint8_t *data, std::size_t length);
// Writes what the port takes within timeoutMs; *written counts it. vErrTimeout when the time ran
// out before every byte went, vErrIO on a failure.
vErr serialWriteWithin(SerialPort *port, const std::uint8_t *data, std::size_t length,
                       std::uint32_t timeoutMs, std::size_t *written);
vErr serialWaitReadable(SerialPort *port, std::uint32_t timeoutMs);
// Restores the saved line settings and closes the port (vErrIO when restoring failed); the
// port is closed and freed in every case.
vErr serialClose(SerialPort *port);

// ---- USB bus (real or simulated backend, see usb_bus.h) ----

// The interface is the same over real USB (libusb-1.0 on Linux, SetupAPI and WinUSB on Windows)
// and the simulated bus. The environment variable QM_USB_SIM, when set, chooses the simulated
// bus instead: either the path of its Unix socket, or "tcp:127.0.0.1:PORT", a loopback TCP
// address (the only form on Windows).

constexpr std::size_t kUsbMaxInterfaces = 8;
constexpr std::size_t kUsbMaxEndpoints = 8;
constexpr std::size_t kUsbSerialCapacity = 128;

enum class UsbEndpointType : std::uint8_t { control = 0, isochronous = 1, bulk = 2, interrupt = 3 };

struct UsbEndpointInfo {
    std::uint8_t address; // bit 7 set for IN endpoints
    UsbEndpointType type;
    std::uint16_t maxPacketSize;
};

// Alternate setting 0 of one interface.
struct UsbInterfaceInfo {
    std::uint8_t number;
    std::uint8_t interfaceClass;
    std::uint8_t interfaceSubclass;
    std::uint8_t interfaceProtocol;
    std::uint8_t endpointCount;
    UsbEndpointInfo endpoints[kUsbMaxEndpoints];
};

struct UsbDeviceInfo {
    std::uint64_t location; // names the device on its bus until it is unplugged
    std::uint16_t vendorId;
    std::uint16_t productId;
    char serialNumber[kUsbSerialCapacity]; // the serial-number string; empty when unreadable
    // The serial-number string could not be read because this user may not open the device.
    bool accessDenied;
    std::uint8_t interfaceCount;
    UsbInterfaceInfo interfaces[kUsbMaxInterfaces];
};

// Returns false to end the enumeration.
using UsbEnumerateCallback = bool (*)(const UsbDeviceInfo &device, void *reference);

// An opened device with one claimed interface.
struct UsbHandle;

// Hands every present device with this vendor id (0: every device) to the callback.
vErr usbEnumerate(std::uint16_t vendorId, UsbEnumerateCallback callback, void *reference);
// Opens the device and claims the interface: vErrNotFound when the device is gone, vErrBusy when
// the interface is claimed elsewhere, vErrPermission when the device may not be opened.
vErr usbOpen(std::uint64_t location, std::uint8_t interfaceNumber, UsbHandle **handle);
// One bulk IN transfer of at most capacity bytes, waiting at most timeoutMs. vErrTimeout when
// nothing came in time, vErrNotFound when the device is gone, vErrCancel when the transfer was
// cancelled, vErrIO for other failures; a stalled pipe is cleared and reported as vErrTimeout.
vErr usbBulkRead(UsbHandle *handle, std::uint8_t endpoint, std::uint8_t *buffer,
                 std::size_t capacity, std::size_t *received, std::uint32_t timeoutMs);
// One bulk OUT transfer, waiting at most timeoutMs; *sent counts the bytes that went.
vErr usbBulkWrite(UsbHandle *handle, std::uint8_t endpoint, const std::uint8_t *data,
                  std::size_t length, std::size_t *sent, std::uint32_t timeoutMs);
// Clears a halt on the endpoint and resets its data toggle.
vErr usbResetPipe(UsbHandle *handle, std::uint8_t endpoint);
// Releases the interface and closes the device.
void usbClose(UsbHandle *handle);

// ---- HID devices (real or simulated backend, see hid.h) ----

// Over real USB (hidapi on Linux, the HID class driver on Windows), or, when QM_USB_SIM names a
// simulated bus, a HID interface of a device on that bus. Reports travel whole, report id first.

struct HidDevice;

// The first device with these ids: vErrNotFound when there is none, vErrPermission when it may
// not be opened.
vErr hidOpen(std::uint16_t vendorId, std::uint16_t productId, HidDevice **device);
vErr hidWrite(HidDevice *device, const std::uint8_t *report, std::size_t length,
              std::size_t *written);
// One input report of at most capacity bytes, waiting at most timeoutMs: vErrTimeout when none
// came, vErrNotFound when the device is gone.
vErr hidRead(HidDevice *device, std::uint8_t *buffer, std::size_t capacity, std::size_t *received,
             std::uint32_t timeoutMs);
void hidClose(HidDevice *device);

// ---- network interfaces and UDP sockets ----

// Addresses are IPv4 in network byte order, ports in host order.

// The IPv4 address of every interface of the host, in the order the system lists them, at most
// capacity; false when the table cannot be read.
bool hostIPv4Addresses(std::uint32_t *addresses, std::size_t capacity, std::size_t *count);

// What a new UDP socket is set up with before it is handed out.
struct UdpSocketSettings {
    bool bind; // bound to bindPort on all addresses
    std::uint16_t bindPort;
    bool broadcast;                   // may send to broadcast addresses
    std::uint32_t receiveTimeoutMs;   // 0: receives wait for ever
    std::uint32_t multicastInterface; // sends multicast through this interface; 0: the default
    bool joinGroup;                   // receives the group's datagrams on multicastInterface
    std::uint32_t group;
    int multicastTtl;   // 0: the system's default
    bool multicastLoop; // own multicast datagrams come back to this host's sockets
};

// A UDP socket set up as asked, or kNoDescriptor when any step fails (nothing is left open).
Descriptor udpOpen(const UdpSocketSettings &settings);
// Bytes sent, or -1.
long udpSendTo(Descriptor socket, std::uint32_t address, std::uint16_t port, const void *data,
               std::size_t length);
// Bytes of the next datagram (cut to size), or -1 on failure and when the receive time-out
// passed; the sender's address goes to *sender when it is not null.
long udpReceiveFrom(Descriptor socket, void *buffer, std::size_t size, std::uint32_t *sender);

} // namespace platform
