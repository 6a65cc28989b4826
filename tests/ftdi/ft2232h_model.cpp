// SPDX-License-Identifier: MIT
#include "tests/ftdi/ft2232h_model.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "tests/ftdi/bulk_in_engine.h"

namespace ftdi_test {
namespace {

using Clock = std::chrono::steady_clock;

// One testbed for every model alive at the same time.
UMockdevTestbed* g_testbed = nullptr;
int g_models = 0;

constexpr const char* kClaimedDriver = "usbfs";  // what the kernel names a claimed interface

// Endpoints: channel A 0x81 in / 0x02 out, channel B 0x83 / 0x04.
constexpr uint8_t kEpInA = 0x81;
constexpr uint8_t kEpOutA = 0x02;
constexpr size_t kChipBufferSize = 4096;  // the chip's buffer towards the host, per channel
constexpr uint8_t kModemStatus = BulkInEngine::kModemStatus;
constexpr uint8_t kLineStatus = BulkInEngine::kLineStatus;

// Standard and FTDI vendor requests.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kSioReset = 0x00;
constexpr uint8_t kSioPollModemStatus = 0x05;
constexpr uint8_t kSioSetLatency = 0x09;
constexpr uint8_t kSioGetLatency = 0x0A;
constexpr uint8_t kSioSetBitmode = 0x0B;
constexpr uint8_t kSioReadPins = 0x0C;
constexpr uint8_t kSioReadEeprom = 0x90;
constexpr uint16_t kPurgeToHost = 2;  // SIO_RESET value: the chip's buffer towards the host
constexpr uint8_t kBitmodeSyncFifo = 0x40;
constexpr uint8_t kChannelA = 1;  // wIndex of a vendor request for channel A

// Device descriptor (bcdDevice 0x0700: FT2232H; strings 1-3; the product id goes between the
// two halves, little-endian) and a configuration with two vendor-specific interfaces, each with
// a pair of 512-byte bulk endpoints.
constexpr const char* kDescriptorHead =
    "1201000200000040"
    "0304";
constexpr const char* kDescriptorTail =
    "00070102"
    "0301"
    "0902370002010080fa"
    "0904000002ffffff02"
    "0705810200020007050202000200"
    "0904010002ffffff02"
    "0705830200020007050402000200";
constexpr const char* kKernelDriver = "ftdi_sio";

std::vector<uint8_t> string_descriptor(const std::string& text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

struct Urb {
    UMockdevIoctlData* data = nullptr;    // the struct usbdevfs_urb, resolved (one reference)
    UMockdevIoctlData* buffer = nullptr;  // its buffer, a child of `data`; null when empty
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    int status = 0;
    int actual = 0;  // bytes filled so far (bulk IN: whole packets until it completes)
    std::chrono::steady_clock::time_point submitted{};

    usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    uint8_t* bytes() const { return buffer != nullptr ? buffer->data : nullptr; }
};

}  // namespace

struct Ft2232hModel::Impl {
    ModelConfig config;
    std::shared_ptr<FifoPeer> peer;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string dev_node;              // /dev/bus/usb/001/<address>
    std::string syspath;               // as umockdev made it
    bool claimed[2] = {false, false};  // by a client of this model

    mutable std::mutex mutex;
    std::deque<Urb> pending;    // submitted, not yet complete
    std::deque<Urb> completed;  // waiting to be reaped
    std::vector<VendorRequest> requests;
    uint8_t latency = 16;  // the chip's power-up value
    uint8_t bitmode_a = 0;
    size_t outside_fifo = 0;
    size_t out_accepted = 0;
    size_t fifo_in = 0;
    bool unplugged = false;
    bool driver_bound[2] = {true, true};
    uint8_t eeprom[256] = {};
    std::deque<uint8_t> to_host_a;  // channel A's buffer towards the host
    // Each channel's packets towards the host and its latency timer.
    BulkInEngine bulk_in[2];

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->handle(client);
    }

    gboolean handle(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> lock(mutex);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        gulong request = umockdev_ioctl_client_get_request(client);
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
                uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                std::memcpy(caps->data, &value, sizeof value);
                umockdev_ioctl_client_complete(client, 0, 0);
                umockdev_ioctl_data_unref(caps);
                return TRUE;
            }
            case USBDEVFS_CLAIMINTERFACE: {
                if (unplugged)
                    return fail(client, ENODEV);
                unsigned interface = 0;
                if (!read_arg(arg, &interface, sizeof interface) || interface > 1)
                    return fail(client, EINVAL);
                if (config.claim_busy || driver_bound[interface] || claimed[interface])
                    return fail(client, EBUSY);
                claimed[interface] = true;
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                if (unplugged)
                    return fail(client, ENODEV);
                unsigned interface = 0;
                if (read_arg(arg, &interface, sizeof interface) && interface <= 1)
                    claimed[interface] = false;
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_GETDRIVER:
                return get_driver(client, arg);
            case USBDEVFS_IOCTL:
                return driver_ioctl(client, arg);
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
                if (unplugged)
                    return fail(client, ENODEV);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            case USBDEVFS_SUBMITURB:
                return submit(client, arg);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                return reap(client, arg);
            case USBDEVFS_DISCARDURB:
                return discard(client, arg);
            default:
                return FALSE;
        }
    }

    // Copies the structure the ioctl's argument points to.
    static bool read_arg(UMockdevIoctlData* arg, void* out, size_t size) {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        if (data == nullptr)
            return false;
        std::memcpy(out, data->data, size);
        umockdev_ioctl_data_unref(data);
        return true;
    }

    gboolean get_driver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        if (unplugged)
            return fail(client, ENODEV);
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        if (data == nullptr)
            return fail(client, EFAULT);
        auto* request = reinterpret_cast<usbdevfs_getdriver*>(data->data);
        bool bound = request->interface <= 1 && driver_bound[request->interface];
        bool held = request->interface <= 1 && (claimed[request->interface] || config.claim_busy);
        if (bound || held) {
            std::snprintf(request->driver, sizeof request->driver, "%s",
                          bound ? kKernelDriver : kClaimedDriver);
            umockdev_ioctl_client_complete(client, 0, 0);
        } else {
            umockdev_ioctl_client_complete(client, -1, ENODATA);
        }
        umockdev_ioctl_data_unref(data);
        return TRUE;
    }

    // Only the detach of a kernel driver goes this way.
    gboolean driver_ioctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        if (unplugged)
            return fail(client, ENODEV);
        usbdevfs_ioctl request{};
        if (!read_arg(arg, &request, sizeof request))
            return fail(client, EFAULT);
        if (request.ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT))
            return fail(client, ENOTTY);
        if (request.ifno < 0 || request.ifno > 1 || !driver_bound[request.ifno])
            return fail(client, ENODATA);
        if (config.detach_denied)
            return fail(client, EPERM);
        driver_bound[request.ifno] = false;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    static void release(Urb& urb) {
        if (urb.buffer != nullptr)
            umockdev_ioctl_data_unref(urb.buffer);
        umockdev_ioctl_data_unref(urb.data);
    }

    static gboolean fail(UMockdevIoctlClient* client, int error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return TRUE;
    }

    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        if (unplugged)
            return fail(client, ENODEV);
        Urb urb;
        urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (urb.data == nullptr)
            return fail(client, EFAULT);
        const usbdevfs_urb* f = urb.fields();
        urb.type = f->type;
        urb.endpoint = f->endpoint;
        urb.length = f->buffer_length;
        urb.submitted = Clock::now();
        if (urb.length > 0) {
            urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(urb.length), nullptr);
        }
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
            control(urb);
            completed.push_back(urb);
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK && !(urb.endpoint & 0x80)) {
            if (out_accepted >= config.stall_out_after) {
                pending.push_back(urb);
            } else {
                bulk_out(urb);
                completed.push_back(urb);
            }
        } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
            pending.push_back(urb);
        } else {
            release(urb);
            return fail(client, EINVAL);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    void bulk_out(Urb& urb) {
        urb.actual = urb.length;
        out_accepted += static_cast<size_t>(urb.length);
        if (urb.endpoint != kEpOutA || urb.length == 0)
            return;
        if (bitmode_a == kBitmodeSyncFifo && peer) {
            peer->from_host({urb.bytes(), static_cast<size_t>(urb.length)});
            fifo_in += static_cast<size_t>(urb.length);
            if (peer->wants_unplug() || fifo_in >= config.unplug_after_fifo_bytes)
                unplug_locked();
        } else {
            outside_fifo += static_cast<size_t>(urb.length);
        }
    }

    void control(Urb& urb) {
        if (urb.length < 8) {
            urb.status = -EPIPE;
            return;
        }
        const uint8_t* setup = urb.bytes();
        uint8_t type = setup[0];
        uint8_t req = setup[1];
        uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
        uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
        uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
        std::vector<uint8_t> reply;
        bool stall = false;
        if (type == 0x80 && req == kGetDescriptor && (value >> 8) == 0x03) {
            switch (value & 0xFF) {
                case 0:
                    reply = {4, 0x03, 0x09, 0x04};  // English (US)
                    break;
                case 1:
                    reply = string_descriptor("FTDI");
                    break;
                case 2:
                    stall = config.product_unreadable;
                    reply = string_descriptor(config.product);
                    break;
                case 3:
                    reply = string_descriptor(config.serial);
                    break;
                default:
                    stall = true;
            }
        } else if (type == 0x80 && req == kGetStatus) {
            reply = {0, 0};
        } else if (type == 0x40) {
            requests.push_back({req, value, index, Clock::now()});
            vendor_out(req, value, index);
        } else if (type == 0xC0) {
            switch (req) {
                case kSioReadEeprom: {
                    size_t at = (index * 2u) % sizeof eeprom;
                    reply = {eeprom[at], eeprom[at + 1]};
                    break;
                }
                case kSioGetLatency:
                    reply = {latency};
                    break;
                case kSioPollModemStatus:
                    reply = {kModemStatus, kLineStatus};
                    break;
                case kSioReadPins:
                    reply = {0};
                    break;
                default:
                    stall = true;
            }
        } else if ((type & 0x80) != 0) {
            stall = true;  // no other descriptors are asked over the wire: sysfs has them
        }
        if (stall) {
            urb.status = -EPIPE;
            return;
        }
        size_t n = std::min<size_t>({reply.size(), length, static_cast<size_t>(urb.length - 8)});
        std::copy_n(reply.begin(), n, urb.bytes() + 8);
        urb.actual = static_cast<int>(n);
    }

    void vendor_out(uint8_t req, uint16_t value, uint16_t index) {
        bool channel_a = (index & 0xFF) == kChannelA;
        switch (req) {
            case kSioReset:
                if (value == kPurgeToHost && channel_a) {
                    to_host_a.clear();
                    if (peer)
                        peer->purge_to_host();
                }
                break;
            case kSioSetLatency:
                if (channel_a) {
                    latency = static_cast<uint8_t>(value & 0xFF);
                    for (BulkInEngine& engine : bulk_in)
                        engine.restart(since_epoch(Clock::now()), latency);
                }
                break;
            case kSioSetBitmode:
                if (channel_a)
                    bitmode_a = static_cast<uint8_t>(value >> 8);
                break;
            default:
                break;
        }
    }

    static BulkInEngine::Nanos since_epoch(Clock::time_point t) {
        return std::chrono::duration_cast<BulkInEngine::Nanos>(t.time_since_epoch());
    }

    // Bulk IN, for the oldest request of each endpoint: full packets go at once; at a latency
    // timer expiry the partial packet, or a status-only packet, ends the transfer. A transfer
    // also ends when its buffer is full.
    void serve_in() {
        Clock::time_point now = Clock::now();
        bool fifo = bitmode_a == kBitmodeSyncFifo && peer;
        if (fifo && to_host_a.size() < kChipBufferSize) {
            uint8_t buf[kChipBufferSize];
            size_t n = peer->to_host(buf, kChipBufferSize - to_host_a.size());
            to_host_a.insert(to_host_a.end(), buf, buf + n);
        }
        bool served[2] = {false, false};
        for (auto it = pending.begin(); it != pending.end();) {
            Urb& urb = *it;
            if (!(urb.endpoint & 0x80)) {
                ++it;
                continue;
            }
            int channel = urb.endpoint == kEpInA ? 0 : 1;
            if (served[channel]) {
                ++it;
                continue;
            }
            served[channel] = true;  // only the oldest URB of an endpoint gets packets
            std::deque<uint8_t>* data = channel == 0 && fifo ? &to_host_a : nullptr;
            const bool done =
                bulk_in[channel]
                    .serve(urb.bytes(), urb.length, &urb.actual, data, since_epoch(urb.submitted),
                           since_epoch(now), config.silent_when_idle)
                    .has_value();
            if (!done) {
                ++it;
                continue;
            }
            completed.push_back(urb);
            it = pending.erase(it);
        }
    }

    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        if (completed.empty() && !unplugged)
            serve_in();
        if (completed.empty())
            return fail(client, unplugged ? ENODEV : EAGAIN);
        Urb urb = completed.front();
        completed.pop_front();
        usbdevfs_urb* f = urb.fields();
        f->status = urb.status;
        f->actual_length = urb.actual;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
        umockdev_ioctl_client_complete(client, 0, 0);
        umockdev_ioctl_data_unref(slot);
        release(urb);
        return TRUE;
    }

    gboolean discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        gulong target = 0;
        std::memcpy(&target, arg->data, sizeof target);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->data->client_addr == target) {
                it->status = -ENOENT;  // what arrived so far stays in the buffer
                completed.push_back(*it);
                pending.erase(it);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
        }
        return fail(client, EINVAL);
    }

    void unplug_locked() {
        unplugged = true;
        for (Urb& urb : pending) {
            urb.status = -ESHUTDOWN;
            urb.actual = 0;
            completed.push_back(urb);
        }
        pending.clear();
    }
};

Ft2232hModel::Ft2232hModel(ModelConfig config, std::shared_ptr<FifoPeer> peer)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->peer = std::move(peer);
    impl_->eeprom[0] = impl_->config.channel_a_type;
    impl_->eeprom[1] = impl_->config.channel_b_type;
    for (BulkInEngine& engine : impl_->bulk_in)
        engine.restart(Impl::since_epoch(Clock::now()), impl_->latency);
    // A process that holds the interfaces has had ftdi_sio detached from them.
    if (impl_->config.claim_busy)
        impl_->driver_bound[0] = impl_->driver_bound[1] = false;
    if (g_testbed == nullptr)
        g_testbed = umockdev_testbed_new();
    ++g_models;
    impl_->testbed = g_testbed;
    const unsigned address = impl_->config.port + 1;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", address);
    impl_->dev_node = node;
    impl_->handler = umockdev_ioctl_base_new();
    g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(&Impl::on_ioctl), impl_.get());
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, node, impl_->handler, nullptr)) {
        throw std::runtime_error("umockdev: cannot attach the ioctl handler");
    }
    char product_hex[5];
    std::snprintf(product_hex, sizeof product_hex, "%02x%02x", impl_->config.product_id & 0xFF,
                  impl_->config.product_id >> 8);
    char product_attr[8];
    std::snprintf(product_attr, sizeof product_attr, "%04x", impl_->config.product_id);
    // Named as the kernel names a device on port N of bus 1's root hub, so libusb reads the
    // port path from the name.
    const std::string port = std::to_string(impl_->config.port);
    char devnum[8];
    std::snprintf(devnum, sizeof devnum, "%03u", address);
    std::string description = "P: /devices/usb1/1-" + port +
                              "\n"
                              "N: bus/usb/001/" +
                              devnum +
                              "\n"
                              "E: SUBSYSTEM=usb\n"
                              "E: DEVTYPE=usb_device\n"
                              "E: DRIVER=usb\n"
                              "E: BUSNUM=001\n"
                              "E: DEVNUM=" +
                              devnum +
                              "\n"
                              "E: DEVNAME=" +
                              impl_->dev_node +
                              "\n"
                              "A: busnum=1\\n\n"
                              "A: devnum=" +
                              std::to_string(address) +
                              "\\n\n"
                              "A: speed=" +
                              std::to_string(impl_->config.speed_mbps) +
                              "\\n\n"
                              "A: bConfigurationValue=1\\n\n"
                              "A: idVendor=0403\\n\n"
                              "A: idProduct=" +
                              product_attr +
                              "\\n\n"
                              "H: descriptors=" +
                              kDescriptorHead + product_hex + kDescriptorTail + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, description.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev: cannot add the device: " + message);
    }
    impl_->syspath = "/sys/devices/usb1/1-" + port;
}

Ft2232hModel::~Ft2232hModel() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (Urb& urb : impl_->pending)
            Impl::release(urb);
        for (Urb& urb : impl_->completed)
            Impl::release(urb);
        impl_->pending.clear();
        impl_->completed.clear();
    }
    umockdev_testbed_detach_ioctl(impl_->testbed, impl_->dev_node.c_str(), nullptr);
    g_object_unref(impl_->handler);
    if (!impl_->syspath.empty())
        umockdev_testbed_remove_device(impl_->testbed, impl_->syspath.c_str());
    if (--g_models == 0) {
        g_object_unref(g_testbed);
        g_testbed = nullptr;
    }
}

std::vector<VendorRequest> Ft2232hModel::vendor_requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

uint8_t Ft2232hModel::latency_ms() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->latency;
}

uint8_t Ft2232hModel::bitmode() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->bitmode_a;
}

bool Ft2232hModel::kernel_driver_bound(unsigned interface) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return interface <= 1 && impl_->driver_bound[interface];
}

size_t Ft2232hModel::bytes_outside_fifo() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->outside_fifo;
}

void Ft2232hModel::unplug() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->unplug_locked();
}

}  // namespace ftdi_test
