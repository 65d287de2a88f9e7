/* A minimal host of libkorvax: encode a 640 x 480 RGB frame into a file,
 * read the file back and compare. Plain C99; build it against an installed
 * korvax with find_package(korvax) (CMakeLists.txt beside this file) or
 * with `cc host.c $(pkg-config --cflags --libs korvax)`. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvax.h>

enum { WIDTH = 640, HEIGHT = 480 };

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "host-example.kvx";
    unsigned char *frame = malloc(3 * WIDTH * HEIGHT);
    unsigned char *back = calloc(3 * WIDTH * HEIGHT, 1);
    _JPEG2K_CORE_PROPERTIES record;
    _KORVAX_ERROR result;
    int x, y, same;
    if (frame == NULL || back == NULL) return 1;
    for (y = 0; y < HEIGHT; ++y) {
        for (x = 0; x < WIDTH; ++x) {
            unsigned char *p = frame + 3 * (y * WIDTH + x);
            p[0] = (unsigned char)(x * 255 / WIDTH);
            p[1] = (unsigned char)(y * 255 / HEIGHT);
            p[2] = (unsigned char)((x / 40 + y / 40) % 2 ? 200 : 40);
        }
    }

    /* Encode: the frame, its layout, the file, the rate. 6990 is the largest
     * rate for 640 x 480 (the budget rate * width * height / 600 stays in 32
     * bits), at which the frame comes back exactly; 75 is 1 bit per pixel. */
    KORVAX_INIT(&record);
    record.pixels = frame;
    record.width = WIDTH;
    record.height = HEIGHT;
    record.stride = 3 * WIDTH;
    record.channel_order = 1; /* R, G, B in memory */
    record.file_name = path;
    record.rate = 6990;
    result = KORVAX_WRITE(&record, KORVAX_IO_ENCODE_FILE);
    if (result != KORVAX_OK || record.output_length == 0) {
        fprintf(stderr, "%s: encoding failed: %s\n", path, KORVAX_ERRORSTRING(result));
        return 1;
    }
    printf("%s: %d bytes written\n", path, (int)record.output_length);
    KORVAX_FREE(&record);

    /* Decode in two calls: type 0 decodes and reports the size, type 2
     * copies the pixels into the host's buffer. */
    KORVAX_INIT(&record);
    record.width = WIDTH; /* an accepted size; the file's own may differ */
    record.height = HEIGHT;
    record.file_name = path;
    result = KORVAX_READ(&record, KORVAX_IO_DECODE_FILE);
    if (result != KORVAX_OK || record.decoded_width != WIDTH || record.decoded_height != HEIGHT ||
        record.decoded_components != 3 || record.precision != 8) {
        fprintf(stderr, "%s: decoding failed: %s\n", path, KORVAX_ERRORSTRING(result));
        return 1;
    }
    record.pixels = back;
    record.stride = 3 * WIDTH;
    record.channel_order = 1;
    KORVAX_READ(&record, KORVAX_IO_GET_PIXELS);
    same = memcmp(frame, back, 3 * WIDTH * HEIGHT) == 0;
    printf("%s: %d x %d decoded, %s\n", path, (int)record.decoded_width, (int)record.decoded_height,
           same ? "identical to the frame" : "DIFFERENT from the frame");
    free(frame);
    free(back);
    printf("%s\n", KORVAX_GETVERSION());
    return same ? 0 : 1;
}
