#include "IconFile.h"

#include <fstream>

namespace iconfile {

void Put16(Bytes &out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void Put32(Bytes &out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

size_t Stride(int width, int bits)
{
    return static_cast<size_t>((width * bits + 31) / 32 * 4);
}

void PutDibHeader(Bytes &out, int size, int bits)
{
    const size_t colourStride = Stride(size, bits);
    const size_t maskStride = Stride(size, 1);
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(size));
    Put32(out, static_cast<uint32_t>(2 * size));
    Put16(out, 1);
    Put16(out, static_cast<uint32_t>(bits));
    Put32(out, 0); // BI_RGB
    Put32(out, static_cast<uint32_t>((colourStride + maskStride) * static_cast<size_t>(size)));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
}

bool WriteIconFile(const std::string &path, const std::vector<Entry> &entries, std::string &error)
{
    Bytes file;
    Put16(file, 0);
    Put16(file, 1); // an icon, not a cursor
    Put16(file, static_cast<uint32_t>(entries.size()));
    auto offset = static_cast<uint32_t>(6 + 16 * entries.size());
    for (const Entry &entry : entries) {
        file.push_back(static_cast<unsigned char>(entry.size & 0xFF)); // 256 is written as 0
        file.push_back(static_cast<unsigned char>(entry.size & 0xFF));
        file.push_back(static_cast<unsigned char>(entry.bitsPerPixel < 8 ? 1 << entry.bitsPerPixel : 0));
        file.push_back(0);
        Put16(file, 1);
        Put16(file, static_cast<uint32_t>(entry.bitsPerPixel));
        Put32(file, static_cast<uint32_t>(entry.data.size()));
        Put32(file, offset);
        offset += static_cast<uint32_t>(entry.data.size());
    }
    for (const Entry &entry : entries) {
        file.insert(file.end(), entry.data.begin(), entry.data.end());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out.flush()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace iconfile
