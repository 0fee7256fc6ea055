// Writes the program's icon, the tray's emblem in its "on" colours, for the packages:
//   falandro-icon png <size> <file.png>     one size, for the desktop's icon theme
//   falandro-icon ico <file.ico>            16, 24, 32, 48 and 256 pixels, for the Windows installer
//   falandro-icon sidebar <file.bmp>        the installer's welcome and finish pages' 164 x 314 picture
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "app/ui/tray_images.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, the order PNG uses for its lengths, sizes and checksums: 13 becomes
// 00 00 00 0D.
void put32be(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Least significant byte first, as the ICO and BMP structures need. Only the low 16 bits of v are
// kept; anything above them is dropped.
void put16le(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32le(Bytes& out, std::uint32_t v) {
    put16le(out, v & 0xffff);
    put16le(out, v >> 16);
}

// Appends one PNG chunk: data length, four-letter kind, data, checksum. The length counts the data
// alone, while the CRC covers kind and data together, hence the joined body. kind must point to at
// least four characters.
void chunk(Bytes& out, const char* kind, const Bytes& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Lays the pixels out as rows, each led by a filter byte, deflates them as one zlib stream and
// wraps that in the three chunks a minimal PNG needs, IHDR first and IEND last.
Bytes png(const vesk::platform::RgbaImage& image) {
    Bytes raw;
    const auto stride = static_cast<std::size_t>(image.width) * 4;
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);  // no filter
        const auto* row = image.pixels.data() + static_cast<std::size_t>(y) * stride;
        raw.insert(raw.end(), row, row + stride);
    }
    // compressBound gives the worst-case size, so the buffer is large enough for rows that don't
    // shrink. compress2 then overwrites packed_size with the real length, and the resize below
    // cuts the unused tail.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        std::fputs("falandro-icon: zlib falhou\n", stderr);
        std::exit(1);
    }
    packed.resize(packed_size);
    Bytes header;
    put32be(header, static_cast<std::uint32_t>(image.width));
    put32be(header, static_cast<std::uint32_t>(image.height));
    // The three zeros select deflate, the standard filter set and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// A 32-bit device-independent bitmap as icons hold it: bottom-up BGRA rows, then the (unused) AND mask.
Bytes icon_bitmap(const vesk::platform::RgbaImage& image) {
    Bytes out;
    put32le(out, 40);
    put32le(out, static_cast<std::uint32_t>(image.width));
    // The height field counts the colour rows and the mask rows together, so a 16-pixel icon
    // states 32.
    put32le(out, static_cast<std::uint32_t>(image.height * 2));
    put16le(out, 1);
    put16le(out, 32);
    // Compression, image size, two resolutions and two palette counts: zero is valid for each in
    // an uncompressed 32-bit bitmap.
    for (int i = 0; i < 6; ++i) {
        put32le(out, 0);
    }
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            const auto* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    // The mask has one bit per pixel, with rows padded to four bytes: 16 pixels take 4 bytes, 48
    // take 8.
    const std::size_t mask_stride = ((static_cast<std::size_t>(image.width) + 31) / 32) * 4;
    out.insert(out.end(), mask_stride * static_cast<std::size_t>(image.height), 0);
    return out;
}

// Builds all images first, because the directory at the head of the file must state each one's
// size and position. The image data then follows in the same order as the directory entries.
Bytes ico() {
    const int sizes[] = {16, 24, 32, 48, 256};
    std::vector<Bytes> entries;
    for (const int size : sizes) {
        const auto image = vesk::app::emblem_image(vesk::app::TrayIconState::TrayOn, size);
        // The large size as PNG, as Windows itself stores it; the small ones as bitmaps every reader takes.
        entries.push_back(size >= 256 ? png(image) : icon_bitmap(image));
    }
    Bytes out;
    put16le(out, 0);
    put16le(out, 1);
    put16le(out, static_cast<std::uint32_t>(entries.size()));
    // The first image starts after the 6-byte header and one 16-byte entry per image: 6 + 16 * 5 =
    // 86.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Width and height have one byte each, so 256 doesn't fit; the format reads 0 as 256.
        out.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        out.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        out.push_back(0);
        out.push_back(0);
        put16le(out, 1);
        put16le(out, 32);
        put32le(out, static_cast<std::uint32_t>(entries[i].size()));
        put32le(out, offset);
        offset += static_cast<std::uint32_t>(entries[i].size());
    }
    for (const auto& entry : entries) {
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// The emblem on the disc's own navy, as a bottom-up 24-bit bitmap file: the installer's side picture.
Bytes sidebar() {
    constexpr int kWidth = 164;
    constexpr int kHeight = 314;
    constexpr int kEmblem = 128;
    constexpr int kTop = 48;
    constexpr std::uint8_t kNavy[3] = {9, 15, 27};
    const auto emblem = vesk::app::emblem_image(vesk::app::TrayIconState::TrayOn, kEmblem);
    const int left = (kWidth - kEmblem) / 2;
    // Bitmap rows are padded to a multiple of four bytes. At this width 164 * 3 = 492 already is
    // one, so the padding only matters if kWidth changes.
    const std::size_t stride = (static_cast<std::size_t>(kWidth) * 3 + 3) / 4 * 4;
    Bytes out = {'B', 'M'};
    put32le(out, static_cast<std::uint32_t>(14 + 40 + stride * kHeight));
    put32le(out, 0);
    put32le(out, 14 + 40);
    put32le(out, 40);
    put32le(out, kWidth);
    // A positive height marks the rows as bottom-up, which is why the loop below runs from the
    // last row to the first.
    put32le(out, kHeight);
    put16le(out, 1);
    put16le(out, 24);
    for (int i = 0; i < 6; ++i) {
        put32le(out, 0);
    }
    for (int y = kHeight - 1; y >= 0; --y) {
        const std::size_t row_start = out.size();
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t rgb[3] = {kNavy[0], kNavy[1], kNavy[2]};
            const int ex = x - left;
            const int ey = y - kTop;
            if (ex >= 0 && ex < kEmblem && ey >= 0 && ey < kEmblem) {
                const auto* p = &emblem.pixels[static_cast<std::size_t>((ey * kEmblem + ex) * 4)];
                for (int c = 0; c < 3; ++c) {
                    // Blends by alpha, since a 24-bit bitmap has none; the 127 rounds to nearest.
                    // Colour 200 at alpha 128 over navy 9 gives (25600 + 1143 + 127) / 255 = 105,
                    // and alpha 0 leaves the navy unchanged.
                    rgb[c] = static_cast<std::uint8_t>((p[c] * p[3] + kNavy[c] * (255 - p[3]) + 127) / 255);
                }
            }
            out.insert(out.end(), {rgb[2], rgb[1], rgb[0]});
        }
        out.resize(row_start + stride, 0);
    }
    return out;
}

// Replaces an existing file and returns the process exit code. A failed open or write leaves the
// stream in a failed state, so the one check after flush covers them and whatever was still
// buffered.
int write(const std::string& path, const Bytes& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "falandro-icon: não deu para gravar %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exits with 0 on success, 1 when compressing or writing fails and 2 on wrong arguments. Each
// picture is complete before write opens the target, so a compression failure leaves an existing
// file untouched.
int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "png" && argc == 4) {
        // atoi gives 0 for text that isn't a number, which the range check then refuses.
        const int size = std::atoi(argv[2]);
        if (size < 8 || size > 1024) {
            std::fputs("falandro-icon: tamanho fora de 8..1024\n", stderr);
            return 2;
        }
        return write(argv[3], png(vesk::app::emblem_image(vesk::app::TrayIconState::TrayOn, size)));
    }
    if (mode == "ico" && argc == 3) {
        return write(argv[2], ico());
    }
    if (mode == "sidebar" && argc == 3) {
        return write(argv[2], sidebar());
    }
    std::fputs("uso: falandro-icon png <tamanho> <arquivo.png> | ico <arquivo.ico> | sidebar <arquivo.bmp>\n",
               stderr);
    return 2;
}
