// SPDX-License-Identifier: MIT
// The D2XX subset on libftdi1 and libusb: the USB provider behind the seam for a real FT2232H.
//
// libftdi reads only when asked and has no read time-out of its own that keeps data (its USB
// time-out throws away the transfer in flight), so the D2XX read semantics are built here: each
// handle keeps its own receive queue, reads ask libftdi only for what is still missing, and the
// read time-out is a deadline kept by this file. Status codes are mapped per call, because
// libftdi's negative codes mean different things in different functions.
#include <fcntl.h>
#include <ftdi.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/d2xx.h"
#include "platform/d2xx_listing.h"
#include "platform/ftdi/usb_id.h"
#include "platform/printable_text.h"

namespace {

// Another vendor and product id, for a bridge whose EEPROM sets them (platform/ftdi/usb_id.h).
constexpr const char* kUsbIdVariable = "HSFLASH_USB_ID";

// libftdi caps the read chunk at 16 KiB on Linux; a bulk-IN request must be a whole number of
// 512-byte high-speed packets, each starting with the chip's two status bytes.
constexpr unsigned kMaxReadChunk = 16384;
constexpr unsigned kPacketSize = 512;
constexpr unsigned kDefaultChunk = 4096;

// A bulk read's USB time-out never fails a read: it only ends one transfer, with no bytes (an
// idle chip answers with a status packet each latency period, but some hubs and virtual
// machines pass nothing on). Its floor is a latency period and a margin, because a transfer cut
// short while it holds full packets would lose them. Reads without a deadline wait this long per
// transfer.
constexpr int kUsbTransferMarginMs = 50;
constexpr int kNoDeadlineTransferMs = 5000;
// Control requests keep a limit even when writes have none.
constexpr int kControlTimeoutMs = 5000;
// A read that found nothing waits this long before asking again, so a device that answers an
// empty read at once does not make us spin.
constexpr auto kEmptyPollPause = std::chrono::microseconds(250);
// A failed transfer returns only after this pause: callers that poll without a pause (the
// headstage wait) would otherwise spin on a device that is gone.
constexpr auto kFailedTransferPause = std::chrono::milliseconds(10);
// Between the bit-mode reset and the new mode.
constexpr auto kModeSettle = std::chrono::milliseconds(10);
// The receive queue is topped up by queue-status polls only while it holds less than this.
constexpr size_t kMaxQueued = 1u << 20;

constexpr const char* kSeeReadme = "see README, Real hardware";

// A write without a time-out (D2XX's 0) goes out in USB transfers of about this long, each
// keeping what it sent, so that a device that stops taking data can still be left on a stop
// request; the wait itself has no limit. After kWriteLongWait without progress one line says so.
constexpr int kWriteSliceMs = 1000;
constexpr auto kWriteLongWait = std::chrono::seconds(10);

// Set by Platform_RequestStop (from a signal handler), cleared by each open.
volatile std::sig_atomic_t g_stop_requested = 0;

using Clock = std::chrono::steady_clock;

struct Device {
    ftdi_context* ctx = nullptr;
    std::deque<uint8_t> rx;         // received bytes already taken from libftdi, oldest first
    uint32_t read_timeout_ms = 0;   // 0: wait until every byte asked for has arrived
    uint32_t write_timeout_ms = 0;  // 0: no limit
    unsigned write_chunk = kDefaultChunk;
    int latency_ms = 16;  // the chip's power-up value
};

std::set<Device*>& open_devices() {
    static std::set<Device*> devices;
    return devices;
}

Device* find(FT_HANDLE handle) {
    auto* device = static_cast<Device*>(handle);
    return open_devices().count(device) != 0 ? device : nullptr;
}

void report(const char* what, ftdi_context* ctx) {
    std::fprintf(stderr, "hsflash: %s (libftdi: %s); %s\n", what, ftdi_get_error_string(ctx),
                 kSeeReadme);
}

// Bytes libftdi has already received but not handed out.
size_t libftdi_pending(const Device& device) {
    return device.ctx->readbuffer_remaining;
}

// Moves what libftdi is holding into our own queue. It only copies from libftdi's buffer:
// with the request no larger than what is held, libftdi makes no USB transfer.
void drain_libftdi(Device& device) {
    uint8_t tmp[kMaxReadChunk];
    while (libftdi_pending(device) > 0) {
        int want = static_cast<int>(std::min<size_t>(libftdi_pending(device), sizeof tmp));
        int got = ftdi_read_data(device.ctx, tmp, want);
        if (got <= 0)
            break;
        device.rx.insert(device.rx.end(), tmp, tmp + got);
    }
}

// One read from libftdi into `out`, at most `max` (at least 1) bytes, and at most one USB
// transfer of at most `usb_timeout_ms`. Bytes libftdi already holds are served alone, with no
// transfer. Otherwise one byte is asked for: libftdi keeps transferring until a request is met
// (while a device trickles, for as long as it trickles), and a transfer failing after earlier
// ones would lose what they brought; with one byte asked it makes exactly one transfer and keeps
// the rest. A transfer that times out brought nothing: 0, not an error.
int read_some(Device& device, uint8_t* out, size_t max, int usb_timeout_ms) {
    size_t held = libftdi_pending(device);
    if (held > 0)
        return ftdi_read_data(device.ctx, out, static_cast<int>(std::min(held, max)));
    device.ctx->usb_read_timeout = usb_timeout_ms;
    int rc = ftdi_read_data(device.ctx, out, 1);
    device.ctx->usb_read_timeout = kControlTimeoutMs;  // control reads use it too
    return rc == LIBUSB_ERROR_TIMEOUT ? 0 : rc;
}

// The shortest USB time-out a bulk read may have (see kUsbTransferMarginMs).
int transfer_floor_ms(const Device& device) {
    return device.latency_ms + kUsbTransferMarginMs;
}

void pause_after_failure() {
    std::this_thread::sleep_for(kFailedTransferPause);
}

size_t take_queued(Device& device, uint8_t* out, size_t max) {
    size_t n = std::min(max, device.rx.size());
    std::copy_n(device.rx.begin(), n, out);
    device.rx.erase(device.rx.begin(), device.rx.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// The EEPROM decides whether channel A can run synchronous FIFO at all; libftdi does not check
// it, and a wrong setting shows only as a headstage that never answers. Warn, do not refuse:
// the chip is still the one asked for.
void check_fifo_eeprom(ftdi_context* ctx, int channel) {
    if (channel != INTERFACE_A)
        return;
    if (ctx->type != TYPE_2232H) {
        std::fprintf(stderr,
                     "hsflash: the device is not an FT2232H, so it has no synchronous FIFO "
                     "mode; %s\n",
                     kSeeReadme);
        return;
    }
    uint8_t eeprom[256];  // the largest EEPROM libftdi reads
    if (ftdi_read_eeprom(ctx) != 0 ||
        ftdi_get_eeprom_buf(ctx, eeprom, static_cast<int>(sizeof eeprom)) != 0) {
        report("can't read the FT2232H EEPROM to check channel A's mode", ctx);
        return;
    }
    // FT2232H EEPROM word 0: channel A's type in the low byte's low bits, channel B's in the
    // high byte's.
    if ((eeprom[0] & 0x07) != CHANNEL_IS_FIFO) {
        std::fprintf(stderr,
                     "hsflash: channel A of the FT2232H is not set to 245 FIFO in its EEPROM "
                     "(cha_type=FIFO), so synchronous FIFO mode will not work; %s\n",
                     kSeeReadme);
    }
    // Sources on the FT2232H's synchronous FIFO mode set both channels to 245 FIFO; whether a
    // serial channel B stops it is not known, so this is a warning of its own.
    if ((eeprom[1] & 0x07) != CHANNEL_IS_FIFO) {
        std::fprintf(stderr,
                     "hsflash: channel B of the FT2232H is not set to 245 FIFO in its EEPROM "
                     "(chb_type=FIFO), which synchronous FIFO mode may need; %s\n",
                     kSeeReadme);
    }
}

// A full-speed link carries a fraction of what the bridge's FIFO can move; the run works, only
// slowly, so the user is told once why.
void check_link_speed(ftdi_context* ctx) {
    if (ctx->usb_dev == nullptr)
        return;
    const int speed = libusb_get_device_speed(libusb_get_device(ctx->usb_dev));
    if (speed == LIBUSB_SPEED_FULL || speed == LIBUSB_SPEED_LOW) {
        std::fprintf(stderr,
                     "hsflash: the FT2232H is on a full-speed (USB 1.1) link, which is much "
                     "slower than high speed: plug it into a USB 2.0 port or hub; %s\n",
                     kSeeReadme);
    }
}

// The USB ids to look for: the FT2232H's own unless the environment names others. False, after
// one line on standard error, when the variable holds something else.
bool usb_id(UsbId* id) {
    *id = UsbId{};
    const char* text = std::getenv(kUsbIdVariable);
    if (parse_usb_id(text, id))
        return true;
    // Once for one value: the open and the listing after it both ask.
    static std::string told;
    if (told != text) {
        std::fprintf(stderr,
                     "hsflash: %s: '%s' is not a USB vendor and product id such as 0403:6010; "
                     "%s\n",
                     kUsbIdVariable, printable_text(text).c_str(), kSeeReadme);
    }
    told = text;
    return false;
}

// " A" .. " D" at the end of a D2XX description names the channel; the rest is the USB product
// string. The FT2232H has channels A and B only.
bool split_description(const std::string& description, std::string* product, int* channel) {
    size_t n = description.size();
    if (n < 3 || description[n - 2] != ' ')
        return false;
    switch (description[n - 1]) {
        case 'A':
            *channel = INTERFACE_A;
            break;
        case 'B':
            *channel = INTERFACE_B;
            break;
        default:
            return false;
    }
    *product = description.substr(0, n - 2);
    return true;
}

// What a device's strings say, read without claiming it.
struct DeviceStrings {
    bool readable = false;
    std::string product;
    std::string serial;
};

DeviceStrings read_strings(ftdi_context* ctx, libusb_device* dev) {
    char product[256] = {};
    char serial[256] = {};
    DeviceStrings out;
    out.readable = ftdi_usb_get_strings2(ctx, dev, nullptr, 0, product, sizeof product, serial,
                                         sizeof serial) == 0;
    if (out.readable) {
        out.product = product;
        out.serial = serial;
    }
    return out;
}

// Opens the first FT2232H whose product string is `product` (or, given `serial`, whose
// EEPROM serial is that). libftdi's own open by description gives up at the first candidate it
// cannot read (an unrelated FT2232H-based adapter without permissions, say); here such a device
// is skipped and counted, and named only when nothing matched. Where several bridges answer to
// one description, which one is taken depends on the bus order, so a line says which.
FT_STATUS open_matching(ftdi_context* ctx, const std::string& product, const std::string* serial,
                        const UsbId& id) {
    ftdi_device_list* list = nullptr;
    int found = ftdi_usb_find_all(ctx, &list, id.vendor, id.product);
    if (found < 0) {
        report("can't list the USB devices", ctx);
        return FT_IO_ERROR;
    }
    libusb_device* match = nullptr;
    std::string match_serial;
    size_t matches = 0;
    bool unreadable = false;
    for (ftdi_device_list* d = list; d != nullptr; d = d->next) {
        const DeviceStrings strings = read_strings(ctx, d->dev);
        if (!strings.readable) {
            unreadable = true;
        } else if (serial != nullptr ? strings.serial == *serial : strings.product == product) {
            ++matches;
            if (match == nullptr) {
                match = d->dev;
                match_serial = strings.serial;
            }
        }
    }
    if (match == nullptr) {
        ftdi_list_free(&list);
        if (!unreadable)
            return FT_DEVICE_NOT_FOUND;
        report("can't read an FT2232H's product string: no permission on its USB device?", ctx);
        return FT_DEVICE_NOT_OPENED;
    }
    if (serial == nullptr && matches > 1) {
        std::fprintf(stderr,
                     "hsflash: %zu bridges \"%s A\" are attached; opening the one with serial "
                     "number %s (--serial chooses)\n",
                     matches, printable_text(product).c_str(),
                     printable_text(match_serial).c_str());
    }
    int rc = ftdi_usb_open_dev(ctx, match);
    ftdi_list_free(&list);
    switch (rc) {
        case 0:
            return FT_OK;
        case -4:
            report("can't open the FT2232H: no permission on its USB device?", ctx);
            return FT_DEVICE_NOT_OPENED;
        case -5:
            report("can't claim the FT2232H interface: another program or a kernel driver holds it",
                   ctx);
            return FT_DEVICE_NOT_OPENED;
        case -8:
            report("can't detach the kernel driver from the FT2232H: no permission", ctx);
            return FT_DEVICE_NOT_OPENED;
        default:
            report("can't set up the FT2232H", ctx);
            return FT_IO_ERROR;
    }
}

// One entry of the D2XX listing: a channel of an attached two-channel chip.
struct ListedChannel {
    std::string serial;
    std::string description;
    DWORD flags = 0;
    DWORD type = 0;
    DWORD id = 0;  // VID << 16 | PID
    DWORD location = 0;
    FT_HANDLE handle = nullptr;
};

std::vector<ListedChannel>& listing() {
    static std::vector<ListedChannel> entries;
    return entries;
}

constexpr uint16_t kBcdFt2232h = 0x0700;
constexpr uint16_t kBcdFt2232c = 0x0500;
constexpr char kChannelLetters[] = {'A', 'B'};

// The seam's location word: bus in the top byte, then one nibble per port; a path that does
// not fit is left out.
DWORD location_of(libusb_device* dev) {
    uint8_t ports[7];
    const int depth = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
    DWORD location = static_cast<DWORD>(libusb_get_bus_number(dev)) << 24;
    if (depth < 0 || depth > 6)
        return location;
    for (int i = 0; i < depth; ++i) {
        if (ports[i] == 0 || ports[i] > 0xF)
            return static_cast<DWORD>(libusb_get_bus_number(dev)) << 24;
        location |= static_cast<DWORD>(ports[i]) << (20 - 4 * i);
    }
    return location;
}

// Whether a process has claimed the interface: usbfs names itself as its driver then. Asked
// of the device node directly, since libusb reports usbfs as no driver at all; asking claims
// nothing, so a listing never stands in the way of another run's open.
bool claimed(libusb_device* dev, unsigned interface) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(dev),
                  libusb_get_device_address(dev));
    int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    usbdevfs_getdriver driver{};
    driver.interface = interface;
    const bool held = ::ioctl(fd, USBDEVFS_GETDRIVER, &driver) == 0 &&
                      std::strncmp(driver.driver, "usbfs", sizeof driver.driver) == 0;
    ::close(fd);
    return held;
}

// This process's own handle on that channel, if it has one open.
FT_HANDLE own_handle(libusb_device* dev, unsigned interface) {
    for (Device* device : open_devices()) {
        if (device->ctx->usb_dev == nullptr)
            continue;
        libusb_device* mine = libusb_get_device(device->ctx->usb_dev);
        if (libusb_get_bus_number(mine) == libusb_get_bus_number(dev) &&
            libusb_get_device_address(mine) == libusb_get_device_address(dev) &&
            static_cast<unsigned>(device->ctx->interface) == interface) {
            return device;
        }
    }
    return nullptr;
}

// libftdi's "USB device unavailable": -666 from the data transfers, -2 from most control
// requests, -3 from the latency timer and the flush of both queues (their -2 is a failure of
// their own).
constexpr int kTransferUnavailable = -666;
constexpr int kControlUnavailable = -2;
constexpr int kLateControlUnavailable = -3;

FT_STATUS map_control(int rc, int unavailable = kControlUnavailable) {
    if (rc == 0)
        return FT_OK;
    return rc == unavailable ? FT_INVALID_HANDLE : FT_IO_ERROR;
}

// For a negative return of ftdi_read_data or ftdi_write_data.
FT_STATUS map_transfer_error(int rc) {
    return rc == kTransferUnavailable ? FT_INVALID_HANDLE : FT_IO_ERROR;
}

// A write with no time-out, as D2XX's 0 asks: bulk transfers straight through libusb, which
// (unlike libftdi's write) tell how much of a transfer went out before it timed out. Each lasts
// at most a slice; one that timed out is followed by the next from where it stopped.
FT_STATUS write_without_limit(Device& device, const uint8_t* data, DWORD size, DWORD* written) {
    ftdi_context* ctx = device.ctx;
    if (ctx->usb_dev == nullptr)
        return FT_INVALID_HANDLE;
    Clock::time_point progress = Clock::now();
    bool told = false;
    FT_STATUS status = FT_OK;
    while (*written < size) {
        int len = static_cast<int>(std::min<DWORD>(size - *written, device.write_chunk));
        int sent = 0;
        const int rc =
            libusb_bulk_transfer(ctx->usb_dev, static_cast<unsigned char>(ctx->in_ep),
                                 const_cast<uint8_t*>(data + *written), len, &sent, kWriteSliceMs);
        *written += static_cast<DWORD>(std::max(sent, 0));
        if (sent > 0)
            progress = Clock::now();
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
            status = FT_IO_ERROR;
            break;
        }
        if (*written == size)
            break;
        if (g_stop_requested) {
            status = FT_OTHER_ERROR;
            break;
        }
        if (!told && Clock::now() - progress >= kWriteLongWait) {
            told = true;
            std::fprintf(stderr,
                         "hsflash: the headstage has not taken data for %lld s (%u of %u bytes "
                         "of this write sent); still waiting: Ctrl-C stops\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    Clock::now() - progress)
                                                    .count()),
                         static_cast<unsigned>(*written), static_cast<unsigned>(size));
        }
    }
    if (status != FT_OK)
        pause_after_failure();
    return status;
}

// A millisecond count as libftdi's int fields hold it.
int clamp_ms(uint64_t ms) {
    return static_cast<int>(std::min<uint64_t>(ms, INT32_MAX));
}

}  // namespace

extern "C" {

FT_STATUS FT_OpenEx(void* pArg1, DWORD Flags, FT_HANDLE* pHandle) {
    if (pHandle == nullptr)
        return FT_INVALID_PARAMETER;
    *pHandle = nullptr;
    g_stop_requested = 0;
    const bool by_serial = Flags == FT_OPEN_BY_SERIAL_NUMBER;
    if ((Flags != FT_OPEN_BY_DESCRIPTION && !by_serial) || pArg1 == nullptr)
        return FT_INVALID_PARAMETER;

    // Both names carry the channel letter: "<product> A", "<EEPROM serial>A".
    std::string product;
    std::string serial;
    int channel = INTERFACE_A;
    const std::string name = static_cast<const char*>(pArg1);
    if (by_serial) {
        if (name.size() < 2 || (name.back() != 'A' && name.back() != 'B'))
            return FT_DEVICE_NOT_FOUND;
        channel = name.back() == 'A' ? INTERFACE_A : INTERFACE_B;
        serial = name.substr(0, name.size() - 1);
    } else if (!split_description(name, &product, &channel)) {
        return FT_DEVICE_NOT_FOUND;  // a two-channel chip lists only "<product> A" and " B"
    }

    UsbId id;
    if (!usb_id(&id))
        return FT_DEVICE_NOT_FOUND;

    ftdi_context* ctx = ftdi_new();
    if (ctx == nullptr)
        return FT_INSUFFICIENT_RESOURCES;
    // The channel must be chosen before the open; libftdi refuses it on an open handle.
    if (ftdi_set_interface(ctx, static_cast<ftdi_interface>(channel)) != 0) {
        ftdi_free(ctx);
        return FT_OTHER_ERROR;
    }
    FT_STATUS status = open_matching(ctx, product, by_serial ? &serial : nullptr, id);
    if (status != FT_OK) {
        ftdi_free(ctx);
        return status;
    }

    check_fifo_eeprom(ctx, channel);
    check_link_speed(ctx);

    auto* device = new Device;
    device->ctx = ctx;
    ctx->usb_read_timeout = kControlTimeoutMs;
    ctx->usb_write_timeout = kControlTimeoutMs;
    ftdi_read_data_set_chunksize(ctx, kDefaultChunk);
    ftdi_write_data_set_chunksize(ctx, kDefaultChunk);
    open_devices().insert(device);
    *pHandle = device;
    return FT_OK;
}

FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucMode) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    // From one mode to another always through reset, as the chip expects, and with a pause
    // between the two: the chip switches its pins over after the reset request completes.
    int rc = ftdi_set_bitmode(device->ctx, ucMask, BITMODE_RESET);
    if (rc == 0 && ucMode != FT_BITMODE_RESET) {
        std::this_thread::sleep_for(kModeSettle);
        rc = ftdi_set_bitmode(device->ctx, ucMask, ucMode);
    }
    return map_control(rc);
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, ULONG ulInTransferSize, ULONG ulOutTransferSize) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    // D2XX: multiples of 64 from 64 bytes to 64 KiB.
    auto valid = [](ULONG size) { return size >= 64 && size <= 65536 && size % 64 == 0; };
    if (!valid(ulInTransferSize) || !valid(ulOutTransferSize))
        return FT_INVALID_PARAMETER;

    unsigned in = std::min<unsigned>(ulInTransferSize, kMaxReadChunk);
    in = std::max(kPacketSize, in / kPacketSize * kPacketSize);
    // Changing the read chunk throws away what libftdi holds: keep it first.
    drain_libftdi(*device);
    if (ftdi_read_data_set_chunksize(device->ctx, in) != 0)
        return FT_INSUFFICIENT_RESOURCES;
    if (ftdi_write_data_set_chunksize(device->ctx, ulOutTransferSize) != 0) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    device->write_chunk = ulOutTransferSize;
    return FT_OK;
}

FT_STATUS FT_SetFlowControl(FT_HANDLE ftHandle, USHORT usFlowControl, UCHAR uXon, UCHAR uXoff) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    int rc;
    switch (usFlowControl) {
        case FT_FLOW_NONE:
            rc = ftdi_setflowctrl(device->ctx, SIO_DISABLE_FLOW_CTRL);
            break;
        case FT_FLOW_RTS_CTS:
            rc = ftdi_setflowctrl(device->ctx, SIO_RTS_CTS_HS);
            break;
        case FT_FLOW_DTR_DSR:
            rc = ftdi_setflowctrl(device->ctx, SIO_DTR_DSR_HS);
            break;
        case FT_FLOW_XON_XOFF:
#if HSFLASH_FTDI_HAS_TCFLUSH
            rc = ftdi_setflowctrl_xonxoff(device->ctx, uXon, uXoff);
            break;
#else
            // Came with libftdi 1.5, as the tcflush calls did; hsflash never asks for it.
            (void)uXon;
            (void)uXoff;
            return FT_NOT_SUPPORTED;
#endif
        default:
            return FT_INVALID_PARAMETER;
    }
    return map_control(rc);
}

FT_STATUS FT_SetChars(FT_HANDLE ftHandle, UCHAR uEventCh, UCHAR uEventChEn, UCHAR uErrorCh,
                      UCHAR uErrorChEn) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    int rc = ftdi_set_event_char(device->ctx, uEventCh, uEventChEn);
    if (rc == 0)
        rc = ftdi_set_error_char(device->ctx, uErrorCh, uErrorChEn);
    return map_control(rc);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ulReadTimeout, ULONG ulWriteTimeout) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    device->read_timeout_ms = ulReadTimeout;
    device->write_timeout_ms = ulWriteTimeout;
    return FT_OK;
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    if (ucLatency < 2)
        return FT_INVALID_PARAMETER;  // D2XX: 2 to 255 ms
    int rc = ftdi_set_latency_timer(device->ctx, ucLatency);
    if (rc == 0)
        device->latency_ms = ucLatency;
    return map_control(rc, kLateControlUnavailable);
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, ULONG ulMask) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    if (ulMask == 0 || (ulMask & ~ULONG{FT_PURGE_RX | FT_PURGE_TX}) != 0) {
        return FT_INVALID_PARAMETER;
    }
    // What libftdi holds is kept by a transmit purge and dropped with ours by a receive purge,
    // whatever libftdi's own purge does with it.
    drain_libftdi(*device);
    int rc;
    int unavailable;
#if HSFLASH_FTDI_HAS_TCFLUSH
    if (ulMask == (FT_PURGE_RX | FT_PURGE_TX)) {
        rc = ftdi_tcioflush(device->ctx);
        unavailable = kLateControlUnavailable;
    } else if (ulMask == FT_PURGE_RX) {
        rc = ftdi_tciflush(device->ctx);
        unavailable = kControlUnavailable;
    } else {
        rc = ftdi_tcoflush(device->ctx);
        unavailable = kControlUnavailable;
    }
#else
    // libftdi before 1.5 has only the older purge calls, named from the chip's side: its "TX"
    // purge empties the chip's buffer towards the host, its "RX" purge the one from the host.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (ulMask == (FT_PURGE_RX | FT_PURGE_TX)) {
        rc = ftdi_usb_purge_buffers(device->ctx);
        unavailable = kLateControlUnavailable;
    } else if (ulMask == FT_PURGE_RX) {
        rc = ftdi_usb_purge_tx_buffer(device->ctx);
        unavailable = kControlUnavailable;
    } else {
        rc = ftdi_usb_purge_rx_buffer(device->ctx);
        unavailable = kControlUnavailable;
    }
#pragma GCC diagnostic pop
#endif
    // What the host already received is part of the receive buffer being purged.
    if (ulMask & FT_PURGE_RX)
        device->rx.clear();
    return map_control(rc, unavailable);
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    if (dwRxBytes == nullptr)
        return FT_INVALID_PARAMETER;
    FT_STATUS status = FT_OK;
    // At most one transfer, which an idle chip ends within a latency period, and only when
    // libftdi holds nothing: D2XX counts what is in host memory and returns at once.
    if (libftdi_pending(*device) == 0 && device->rx.size() < kMaxQueued) {
        uint8_t first = 0;
        int got = read_some(*device, &first, 1, transfer_floor_ms(*device));
        if (got > 0) {
            device->rx.push_back(first);
        } else if (got < 0) {
            status = map_transfer_error(got);
            pause_after_failure();
        }
    }
    drain_libftdi(*device);
    *dwRxBytes = static_cast<DWORD>(device->rx.size());
    return status;
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToWrite,
                   DWORD* lpBytesWritten) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    if (lpBytesWritten == nullptr || (lpBuffer == nullptr && dwBytesToWrite > 0)) {
        return FT_INVALID_PARAMETER;
    }
    *lpBytesWritten = 0;
    const auto* data = static_cast<const uint8_t*>(lpBuffer);
    if (device->write_timeout_ms == 0)
        return write_without_limit(*device, data, dwBytesToWrite, lpBytesWritten);
    // Only the bulk writes get the write time-out.
    device->ctx->usb_write_timeout = clamp_ms(device->write_timeout_ms);
    FT_STATUS status = FT_OK;
    DWORD written = 0;
    // Chunk by chunk, so that a failure still tells how much went out.
    while (written < dwBytesToWrite) {
        int len = static_cast<int>(std::min<DWORD>(dwBytesToWrite - written, device->write_chunk));
        int rc = ftdi_write_data(device->ctx, data + written, len);
        if (rc < 0) {
            status = map_transfer_error(rc);
            break;
        }
        written += static_cast<DWORD>(rc);
        if (rc < len) {
            status = FT_IO_ERROR;
            break;
        }
    }
    device->ctx->usb_write_timeout = kControlTimeoutMs;
    if (status != FT_OK)
        pause_after_failure();
    *lpBytesWritten = written;
    return status;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead, DWORD* lpBytesReturned) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    if (lpBytesReturned == nullptr || (lpBuffer == nullptr && dwBytesToRead > 0)) {
        return FT_INVALID_PARAMETER;
    }
    auto* out = static_cast<uint8_t*>(lpBuffer);
    size_t got = take_queued(*device, out, dwBytesToRead);
    const bool has_deadline = device->read_timeout_ms != 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(device->read_timeout_ms);
    FT_STATUS status = FT_OK;
    while (got < dwBytesToRead) {
        // The deadline is the read's only time-out: a transfer waits until it, but never less
        // than its floor. Any surplus stays with libftdi.
        int usb_timeout_ms = kNoDeadlineTransferMs;
        if (has_deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            usb_timeout_ms =
                std::max(transfer_floor_ms(*device), clamp_ms(std::max<int64_t>(left.count(), 0)));
        }
        int rc = read_some(*device, out + got, dwBytesToRead - got, usb_timeout_ms);
        if (rc < 0) {
            status = map_transfer_error(rc);
            pause_after_failure();
            break;
        }
        got += static_cast<size_t>(rc);
        // The transfer's other bytes are in host memory now: they are handed out with the
        // first one, whatever the deadline says, as D2XX hands out everything received. Else a
        // reply arriving in the read's last moments would be split, its first byte returned
        // and the rest left as the start of the next reply.
        while (got < dwBytesToRead && libftdi_pending(*device) > 0) {
            const int held = read_some(*device, out + got, dwBytesToRead - got, usb_timeout_ms);
            if (held <= 0)
                break;
            got += static_cast<size_t>(held);
        }
        if (got == dwBytesToRead)
            break;
        Clock::time_point now = Clock::now();
        if (has_deadline && now >= deadline)
            break;
        if (rc == 0) {
            auto pause = kEmptyPollPause;
            if (has_deadline) {
                pause = std::min(
                    pause, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
            }
            timespec ts{0, static_cast<long>(pause.count()) * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    *lpBytesReturned = static_cast<DWORD>(got);
    return status;
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* lpdwNumDevs) {
    if (lpdwNumDevs == nullptr)
        return FT_INVALID_PARAMETER;
    std::vector<ListedChannel>& entries = listing();
    entries.clear();
    UsbId id;
    if (!usb_id(&id))
        return FT_DEVICE_NOT_FOUND;
    ftdi_context* ctx = ftdi_new();
    if (ctx == nullptr)
        return FT_INSUFFICIENT_RESOURCES;
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(ctx, &list, id.vendor, id.product) < 0) {
        report("can't list the USB devices", ctx);
        ftdi_free(ctx);
        return FT_IO_ERROR;
    }
    bool unreadable = false;
    for (ftdi_device_list* d = list; d != nullptr; d = d->next) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(d->dev, &descriptor) != 0)
            continue;
        // A device whose strings cannot be read is listed with empty ones, as D2XX lists a
        // device it cannot ask.
        const DeviceStrings strings = read_strings(ctx, d->dev);
        unreadable = unreadable || !strings.readable;
        const DWORD type = descriptor.bcdDevice == kBcdFt2232h   ? FT_DEVICE_2232H
                           : descriptor.bcdDevice == kBcdFt2232c ? FT_DEVICE_2232C
                                                                 : 0;
        const bool high_speed = libusb_get_device_speed(d->dev) >= LIBUSB_SPEED_HIGH;
        for (unsigned interface = 0; interface < std::size(kChannelLetters); ++interface) {
            ListedChannel entry;
            if (strings.readable) {
                entry.serial = strings.serial + kChannelLetters[interface];
                entry.description = strings.product + ' ' + kChannelLetters[interface];
            }
            entry.type = type;
            entry.id = static_cast<DWORD>(descriptor.idVendor) << 16 | descriptor.idProduct;
            entry.location = location_of(d->dev);
            entry.handle = own_handle(d->dev, interface);
            if (high_speed)
                entry.flags |= FT_FLAGS_HISPEED;
            if (entry.handle != nullptr || claimed(d->dev, interface))
                entry.flags |= FT_FLAGS_OPENED;
            entries.push_back(entry);
        }
    }
    // Otherwise a bridge we may not read would simply be missing from the list.
    if (unreadable)
        report("can't read an FT2232H's strings: no permission on its USB device?", ctx);
    ftdi_list_free(&list);
    ftdi_free(ctx);
    *lpdwNumDevs = static_cast<DWORD>(entries.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType, DWORD* lpdwID,
                                 DWORD* lpdwLocId, void* lpSerialNumber, void* lpDescription,
                                 FT_HANDLE* pftHandle) {
    const std::vector<ListedChannel>& entries = listing();
    if (dwIndex >= entries.size())
        return FT_DEVICE_NOT_FOUND;
    const ListedChannel& entry = entries[dwIndex];
    if (lpdwFlags != nullptr)
        *lpdwFlags = entry.flags;
    if (lpdwType != nullptr)
        *lpdwType = entry.type;
    if (lpdwID != nullptr)
        *lpdwID = entry.id;
    if (lpdwLocId != nullptr)
        *lpdwLocId = entry.location;
    d2xx_listing::fill_string(lpSerialNumber, entry.serial, FT_SERIAL_NUMBER_SIZE);
    d2xx_listing::fill_string(lpDescription, entry.description, FT_DESCRIPTION_SIZE);
    if (pftHandle != nullptr)
        *pftHandle = entry.handle;
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
    Device* device = find(ftHandle);
    if (device == nullptr)
        return FT_INVALID_HANDLE;
    open_devices().erase(device);
    // Closing does not leave the bit mode by itself; callers reset it first, as D2XX callers do.
    int rc = ftdi_usb_close(device->ctx);
    ftdi_free(device->ctx);
    delete device;
    return rc == 0 ? FT_OK : FT_IO_ERROR;
}

void Platform_Sleep(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Platform_RequestStop(void) {
    g_stop_requested = 1;
}

uint64_t Platform_NowNs(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // extern "C"
