// SPDX-License-Identifier: MIT
// Writes a deterministic stand-in for an FPGA bit file: a Xilinx-like header followed by
// pseudo-random configuration bytes, so demos and tests need no binary from elsewhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: make-sample-bitfile <output> <size>\n", stderr);
        return 2;
    }
    const long size = strtol(argv[2], nullptr, 10);
    if (size < 0) {
        fputs("size must not be negative\n", stderr);
        return 2;
    }
    FILE* out = fopen(argv[1], "wb");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    static const uint8_t kHeader[] = {0x00, 0x09, 0x0f, 0xf0, 0x0f, 0xf0, 0x0f, 0xf0,
                                      0x0f, 0xf0, 0x00, 0x00, 0x01, 0x61};
    uint32_t state = 0x2545F491u;
    for (long i = 0; i < size; ++i) {
        uint8_t byte;
        if (static_cast<size_t>(i) < sizeof kHeader) {
            byte = kHeader[i];
        } else {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<uint8_t>(state);
        }
        fputc(byte, out);
    }
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
