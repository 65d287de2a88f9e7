/* Times one encode and one decode of a frame through KORVAX.dll, as a 32-bit
 * Windows host calls it (run under wine here): reads a binary 8-bit PPM,
 * writes it with KORVAX_WRITE type 4 at the given rate, reads it back with
 * KORVAX_READ types 0 and 2, and prints the best of a few runs of each.
 *
 * Usage: dll_timing PHOTO.ppm [rate] [runs] [KEEP.jk]
 * With KEEP.jk the encoded file stays there, to compare with other builds.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvax.h"

typedef _KORVAX_ERROR(KORVAX_CALL *RecordFunction)(_JPEG2K_CORE_PROPERTIES *);
typedef _KORVAX_ERROR(KORVAX_CALL *IoFunction)(_JPEG2K_CORE_PROPERTIES *, _KORVAXIOTYPE);
typedef void (*AnyFunction)(void);

static double Seconds(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        printf("usage: dll_timing PHOTO.ppm [rate] [runs] [KEEP.jk]\n");
        return 1;
    }
    int rate = argc > 2 ? atoi(argv[2]) : 75;
    int runs = argc > 3 ? atoi(argv[3]) : 5;
    HMODULE module = LoadLibraryA("KORVAX.dll");
    if (module == NULL) {
        printf("cannot load KORVAX.dll\n");
        return 1;
    }
    RecordFunction init = (RecordFunction)(AnyFunction)GetProcAddress(module, "KORVAX_INIT");
    RecordFunction release = (RecordFunction)(AnyFunction)GetProcAddress(module, "KORVAX_FREE");
    IoFunction read = (IoFunction)(AnyFunction)GetProcAddress(module, "KORVAX_READ");
    IoFunction write = (IoFunction)(AnyFunction)GetProcAddress(module, "KORVAX_WRITE");
    if (!init || !release || !read || !write) return 1;

    FILE *in = fopen(argv[1], "rb");
    int width = 0, height = 0, maxval = 0;
    if (in == NULL || fscanf(in, "P6 %d %d %d", &width, &height, &maxval) != 3 || maxval != 255) {
        printf("cannot read %s as an 8-bit PPM\n", argv[1]);
        return 1;
    }
    fgetc(in);
    size_t bytes = (size_t)width * height * 3;
    unsigned char *frame = malloc(bytes), *back = malloc(bytes);
    if (frame == NULL || back == NULL || fread(frame, 1, bytes, in) != bytes) return 1;
    fclose(in);

    char path[MAX_PATH + 32];
    if (argc > 4) {
        snprintf(path, sizeof path, "%s", argv[4]);
    } else {
        DWORD length = GetTempPathA(MAX_PATH, path);
        snprintf(path + length, sizeof path - length, "korvax_timing_%lu.jk", GetCurrentProcessId());
    }
    DeleteFileA(path);
    double best_encode = 1e9, best_decode = 1e9;
    int32_t encoded = 0;
    for (int run = 0; run < runs; ++run) {
        _JPEG2K_CORE_PROPERTIES p;
        init(&p);
        p.pixels = frame;
        p.width = width;
        p.height = height;
        p.stride = 3 * width;
        p.channel_order = 1;
        p.rate = rate;
        p.file_name = path;
        double start = Seconds();
        if (write(&p, KORVAX_IO_ENCODE_FILE) != KORVAX_OK) return 1;
        double encode = Seconds() - start;
        encoded = p.output_length;
        release(&p);

        _JPEG2K_CORE_PROPERTIES r;
        init(&r);
        r.width = width;
        r.height = height;
        r.file_name = path;
        start = Seconds();
        if (read(&r, KORVAX_IO_DECODE_FILE) != KORVAX_OK) return 1;
        r.pixels = back;
        r.stride = 3 * width;
        r.channel_order = 1;
        read(&r, KORVAX_IO_GET_PIXELS);
        double decode = Seconds() - start;
        if (encode < best_encode) best_encode = encode;
        if (decode < best_decode) best_decode = decode;
    }
    if (argc <= 4) DeleteFileA(path);
    printf("%s %dx%d rate %d: %ld bytes, encode %.1f ms, decode %.1f ms (best of %d)\n", argv[1], width,
           height, rate, (long)encoded, best_encode * 1e3, best_decode * 1e3, runs);
    free(frame);
    free(back);
    return 0;
}
