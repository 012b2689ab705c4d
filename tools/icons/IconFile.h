// Writing .ico files for the build's icon generators: the little-endian fields, the rows of a
// DIB as icon files hold them, and the file's directory before its images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iconfile {

using Bytes = std::vector<unsigned char>;

void Put16(Bytes &out, uint32_t value);
void Put32(Bytes &out, uint32_t value);

// Bytes per row of `width` pixels at `bits` per pixel, padded to 4 bytes.
size_t Stride(int width, int bits);

// The 40-byte header of a square DIB as icon files hold it: its height counts both the colour
// rows and the mask rows.
void PutDibHeader(Bytes &out, int size, int bits);

// One image of the file: its square size, bits per pixel and its bytes (a DIB or a PNG).
struct Entry {
    int size;
    int bitsPerPixel;
    Bytes data;
};

// Writes the file: directory, then the images in order. An error says what could not be done.
bool WriteIconFile(const std::string &path, const std::vector<Entry> &entries, std::string &error);

} // namespace iconfile
