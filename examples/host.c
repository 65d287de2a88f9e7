/* A minimal korvax host: encode a 640 x 480 RGB frame into a file, read it back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvax.h>

enum { WIDTH = 640, HEIGHT = 480, SIZE = 3 * WIDTH * HEIGHT };

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "host-example.kvx";
    unsigned char *frame = malloc(SIZE), *back = calloc(SIZE, 1);
    _JPEG2K_CORE_PROPERTIES record;
    int i, same;
    if (frame == NULL || back == NULL) return 1;
    for (i = 0; i < SIZE; ++i) frame[i] = (unsigned char)(i % 3 == 0 ? i / 3 % WIDTH : i / (3 * WIDTH));

    KORVAX_INIT(&record); /* defaults: 8-bit samples, B G R order, rate 75 (1 bit per pixel) */
    record.pixels = frame;
    record.width = WIDTH;
    record.height = HEIGHT;
    record.stride = 3 * WIDTH; /* samples from one row to the next */
    record.channel_order = 1;  /* R G B */
    record.rate = 6990;        /* the largest rate for 640 x 480: lossless */
    record.file_name = path;
    if (KORVAX_WRITE(&record, KORVAX_IO_ENCODE_FILE) != KORVAX_OK || record.output_length == 0) {
        fprintf(stderr, "%s: cannot encode\n", path);
        return 1;
    }
    printf("%s: %d bytes\n", path, (int)record.output_length);
    KORVAX_FREE(&record);

    KORVAX_INIT(&record);
    record.width = WIDTH; /* any accepted size: the file's own size is reported */
    record.height = HEIGHT;
    record.file_name = path;
    if (KORVAX_READ(&record, KORVAX_IO_DECODE_FILE) != KORVAX_OK || record.decoded_components != 3 ||
        record.decoded_width != WIDTH || record.decoded_height != HEIGHT || record.precision != 8) {
        fprintf(stderr, "%s: cannot decode\n", path);
        return 1;
    }
    record.pixels = back;
    record.stride = 3 * WIDTH;
    record.channel_order = 1;
    KORVAX_READ(&record, KORVAX_IO_GET_PIXELS); /* copies the pixels, releases the image */
    same = memcmp(frame, back, SIZE) == 0;
    printf("%s: decoded %s (%s)\n", path, same ? "exactly" : "WITH DIFFERENCES", KORVAX_GETVERSION());
    free(frame);
    free(back);
    return same ? 0 : 1;
}
