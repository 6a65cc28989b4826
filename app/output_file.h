// SPDX-License-Identifier: MIT
// A file written whole or not at all: the bytes go to a temporary file beside it, which takes
// its name only once it is complete and on the disk. A run that ends early leaves neither a
// half file under the name nor the temporary.
#ifndef HSFLASH_APP_OUTPUT_FILE_H
#define HSFLASH_APP_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

struct OutputFile {
    std::string path;
    std::string temp;  // empty once committed or discarded
    int fd = -1;
};

// Makes the temporary beside `path`, so that a folder that cannot be written is found before
// anything else is done. false (the reason on standard error) when it cannot.
bool Output_Begin(OutputFile* file, const char* path);
// Writes `data`, puts it on the disk and gives it the name; false (the reason on standard
// error, the temporary removed) when any step fails or a stop has been asked for.
bool Output_Commit(OutputFile* file, const uint8_t* data, size_t size);
// Removes the temporary; nothing happens after a commit.
void Output_Discard(OutputFile* file);

#endif  // HSFLASH_APP_OUTPUT_FILE_H
