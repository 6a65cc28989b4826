// SPDX-License-Identifier: MIT
// --help and --version, on standard output.
#ifndef HSFLASH_APP_HELP_H
#define HSFLASH_APP_HELP_H

// Everything after the usage line: arguments, options, what a run does, exit statuses, the
// supported parts, the environment and where the README is.
void PrintHelp();
// "<executable name> <version>".
void PrintVersion();

#endif  // HSFLASH_APP_HELP_H
