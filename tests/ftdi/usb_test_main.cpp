// SPDX-License-Identifier: MIT
// umockdev works by interposing on libc calls, so its preload library must be in place from the
// start of the process. Rather than depend on whoever starts the tests, the binary restarts
// itself with the library in LD_PRELOAD. Under AddressSanitizer the preload comes before the
// sanitizer runtime, which ASan accepts only with its link-order check off; every other check,
// leaks included, stays as the caller set it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

bool preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void prepend(const char* name, const std::string& value, const char* separator) {
    const char* old = std::getenv(name);
    std::string joined = value;
    if (old != nullptr && *old != '\0') {
        joined += separator;
        joined += old;
    }
    setenv(name, joined.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (!preloaded()) {
        prepend("LD_PRELOAD", kPreload, ":");
        // Later ASan options win, so this goes last.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string options;
        if (asan != nullptr) {
            options += asan;
            options += ':';
        }
        options += "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("ftdi_usb_tests: cannot restart under umockdev");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
