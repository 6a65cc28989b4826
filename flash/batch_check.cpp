// SPDX-License-Identifier: MIT
// The harmless batch: whether the headstage runs several frames sent in one write, asked with
// reads only, before anything is trusted to a batch that changes the flash.
#include <cstdint>
#include <cstring>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/diagnostics.h"
#include "link/spi_batch.h"
#include "link/stop_request.h"

namespace {

constexpr uint8_t kStatusFloating = 0xFF;  // what MISO reads with nothing driving it

const char* lastFailure = "";

uint8_t fail(const char* reason, uint8_t verbose) {
    lastFailure = reason;
    if (verbose)
        Diag_Line("the headstage did not run a batch of frames right: %s", reason);
    return 0;
}

}  // namespace

uint8_t Spi_BatchCheck(uint8_t verbose) {
    lastFailure = "";
    if (Stop_Requested())
        return fail("a stop was asked for", verbose);

    const uint8_t status[2] = {kReadStatus, 0x00};
    const uint8_t jedec[5] = {kReadJedecId, 0x00, 0x00, 0x00, 0x00};
    uint8_t first[2] = {};
    uint8_t second[2] = {};
    uint8_t id[5] = {};
    SpiBatch batch;
    Batch_Add(batch, status, first, sizeof status);
    Batch_Add(batch, status, second, sizeof status);
    Batch_Add(batch, jedec, id, sizeof jedec);

    // Not through the tunnel: a headstage that does not take the batch is an answer, not a
    // transfer failure, and must leave no tunnel line on the console. Nothing in it changes the
    // chip, so nothing would be lost by a resend either; but a headstage that answers nothing has
    // answered the question.
    if (const char* reason = Batch_SendQuiet(batch))
        return fail(reason, verbose);

    // A busy chip ignores the JEDEC read, so the status comes first. An idle chip answers the same
    // status twice, busy bit clear; all ones is no chip at all.
    if (first[1] != second[1] || first[1] == kStatusFloating || (first[1] & kStatusBusy) != 0)
        return fail("the status bytes are not an idle chip's", verbose);
    uint8_t expected[3];
    Spi_IdentifiedJedec(expected);
    if (std::memcmp(id + 1, expected, sizeof expected) != 0)
        return fail("the JEDEC bytes differ from the identified chip's", verbose);
    return 1;
}

const char* Spi_BatchCheckFailure() {
    return lastFailure;
}
