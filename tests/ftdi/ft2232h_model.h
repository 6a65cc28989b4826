// SPDX-License-Identifier: MIT
// An FT2232H at the USB level, for testing the provider through the real libftdi1 and libusb:
// umockdev's preload library turns the usbfs ioctls on /dev/bus/usb/001/002 into calls of this
// model (on umockdev's worker thread). It answers the descriptors, the FTDI vendor requests and
// the bulk endpoints with the chip's framing: two status bytes at the start of every 512-byte
// packet. As the chip does, it sends full packets at once and holds a partial one back until its
// latency timer runs out (see bulk_in_engine.h: the timer counts from the last packet sent, so a
// reply waits between nothing and one period); at an expiry with nothing to send, a status-only
// packet ends the transfer. The kernel's ftdi_sio is bound to
// both channels when the device appears. FIFO data flows only on channel A in synchronous FIFO
// mode, between the host and a FifoPeer (the "FPGA side").
#ifndef HSFLASH_TESTS_FTDI_FT2232H_MODEL_H
#define HSFLASH_TESTS_FTDI_FT2232H_MODEL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace ftdi_test {

// What sits behind channel A's FIFO. Called with the model's lock held, from the worker thread.
class FifoPeer {
  public:
    virtual ~FifoPeer() = default;
    virtual void from_host(std::span<const uint8_t> bytes) = 0;
    // Bytes ready for the host now, at most `max`.
    virtual size_t to_host(uint8_t* out, size_t max) = 0;
    // The chip's buffer towards the host was purged.
    virtual void purge_to_host() {}
    // Asked after each delivery from the host: true unplugs the device there and then.
    virtual bool wants_unplug() const { return false; }
};

struct ModelConfig {
    std::string product = "Morvalentics MCU";
    uint8_t channel_a_type = 0x01;  // EEPROM word 0 low bits: 1 = 245 FIFO, 0 = UART
    uint8_t channel_b_type = 0x01;  // EEPROM word 0 high byte's low bits, the same codes
    // The link speed the device reports, in Mbit/s (12: full speed, USB 1.1). Only the report:
    // descriptors and packets stay high-speed ones, so use it for what is said at the open.
    unsigned speed_mbps = 480;
    bool claim_busy = false;          // another process holds the interfaces
    bool product_unreadable = false;  // the product string request stalls
    // Bulk OUT stops completing once this many bytes went through (the FPGA stops taking data).
    size_t stall_out_after = SIZE_MAX;
    uint16_t product_id = 0x6010;
    bool detach_denied = false;  // ftdi_sio may not be detached (no permission)
    // No status-only packets while there is nothing to send: a request without data stays
    // pending (some hubs and virtual machines' USB pass-through behave like this).
    bool silent_when_idle = false;
    // The device disappears once this many bytes reached channel A's FIFO.
    size_t unplug_after_fifo_bytes = SIZE_MAX;
    // Where it sits and who it says it is: a second bridge takes another port (and with it
    // another device address) and, as a rule, another serial number.
    std::string serial = "HS000001";
    unsigned port = 1;  // on bus 1's root hub; the device address is port + 1
};

struct VendorRequest {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::chrono::steady_clock::time_point at;  // when the chip received it
};

class Ft2232hModel {
  public:
    // Adds the device to the process's umockdev testbed (made by the first model, shared by
    // the models alive at the same time, so several bridges can be plugged in); LD_PRELOAD must
    // hold umockdev's preload library. `peer` may be null (nothing behind the FIFO).
    Ft2232hModel(ModelConfig config, std::shared_ptr<FifoPeer> peer);
    ~Ft2232hModel();
    Ft2232hModel(const Ft2232hModel&) = delete;
    Ft2232hModel& operator=(const Ft2232hModel&) = delete;

    std::vector<VendorRequest> vendor_requests() const;
    uint8_t latency_ms() const;
    uint8_t bitmode() const;  // mode byte of the last SET_BITMODE on channel A
    // Whether ftdi_sio is still bound to channel A (0) or B (1).
    bool kernel_driver_bound(unsigned interface) const;
    // Bytes the host wrote to channel A's bulk OUT while not in synchronous FIFO mode.
    size_t bytes_outside_fifo() const;

    // The device disappears: transfers in flight end with ESHUTDOWN, everything after with
    // ENODEV, as usbfs does on an unplug.
    void unplug();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ftdi_test

#endif  // HSFLASH_TESTS_FTDI_FT2232H_MODEL_H
