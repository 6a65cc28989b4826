// SPDX-License-Identifier: MIT
#include "flash/flash_descriptor.h"

FlashDescriptor g_flash{};
