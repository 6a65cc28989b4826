// SPDX-License-Identifier: MIT
// One SPI transfer through the headstage: frame the bytes, send, read the reply.
#ifndef HSFLASH_LINK_SPI_COMMAND_H
#define HSFLASH_LINK_SPI_COMMAND_H

#include <cstdint>

#include "link/seam_clock.h"

// The tunnel frame: 'Y', 0xA6, the SPI byte count (16 bits, high byte first), the SPI bytes.
constexpr uint32_t kFrameHeaderSize = 4;
// Writes the header of a frame of `len` SPI bytes (1..65535) into `out`'s first
// kFrameHeaderSize bytes; a single transfer and every frame of a batch start with it.
void Spi_FrameHeader(uint8_t* out, uint32_t len);

// Sends the `len` bytes of `cmd` as one chip-select cycle; `resp`, when not null, receives the
// `len` bytes shifted back (zeros where none arrived). Failures print their own line.
void Spi_Command(const uint8_t* cmd, uint8_t* resp, int32_t len);

// The same transfer, sent and repeated as Spi_Command does; 1 when the whole reply arrived, 0
// when it did not (the failure has printed its line) or a stop held the transfer back.
uint8_t Spi_CommandWhole(const uint8_t* cmd, uint8_t* resp, int32_t len);

// Frames the tunnel has sent again in this run because a read time-out brought no reply. A reply
// that follows a resend may complete a frame the headstage got only in part, so a step that
// decides on a register value compares this count before and after its read.
uint32_t Spi_Resends();

// Waits `pauseMs` and drops what the bridge holds towards the host: the rest of a reply that a
// frame completed by a resend left behind, which would pass for the next read's reply.
void Spi_DropStaleReply(uint32_t pauseMs);

// The tunnel's attempt loop for `outSize` framed bytes (one frame or a batch) and their
// `replySize` reply bytes: write, read, and send again while nothing comes back, unless
// `sentOnce` names what must not run twice (then one stderr line says so). Failures print their
// line and count in LinkState::TransferFailures. Returns the reply bytes received (0 after a
// failed call); `reply` holds whatever the reads placed there. `what` names the unit in the
// long-silence line.
uint32_t Spi_Exchange(const uint8_t* out, uint32_t outSize, uint8_t* reply, uint32_t replySize,
                      const char* sentOnce, const char* what);

// After retry number `retries` of a `what` ("transfer", "batch") that got no reply: once the
// headstage has been silent for the long-wait time, one line for the operator.
void Spi_NoteSilence(LongWait* silence, uint32_t retries, const char* what);

// The same transfer for a command that must not run twice: a frame that gets no reply is not
// sent again, since the headstage may have run it and lost only the reply. 1 when the whole
// reply arrived; 0 after any failure, which has printed its line.
uint8_t Spi_CommandOnce(const uint8_t* cmd, uint8_t* resp, int32_t len);

// The same once-only transfer, also after a stop: only for the few commands that leave the chip
// as a later run (or the FPGA) expects it to be.
uint8_t Spi_CommandDespiteStop(const uint8_t* cmd, uint8_t* resp, int32_t len);

#endif  // HSFLASH_LINK_SPI_COMMAND_H
