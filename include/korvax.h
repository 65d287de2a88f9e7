/*
 * KORVAX — JPEG 2000 (ISO/IEC 15444-1) image codec, public C interface.
 *
 * A host exchanges one caller-owned record, _JPEG2K_CORE_PROPERTIES, with six
 * functions:
 *
 *   KORVAX_INIT         fill the record with its defaults
 *   KORVAX_WRITE        encode the frame in `pixels` (I/O type 4: also write
 *                       the scrambled file `file_name`)
 *   KORVAX_READ         type 0: read and decode `file_name` and keep the image;
 *                       type 2: copy the kept image into `pixels`, release it
 *   KORVAX_FREE         release the output buffer of the last KORVAX_WRITE
 *   KORVAX_ERRORSTRING  text of a result code
 *   KORVAX_GETVERSION   the library's version text
 *
 * Calls are not re-entrant: the library keeps its state in library-wide
 * variables, so one call runs at a time, in the caller's thread. A call that
 * is refused (precision not 8, a frame size other than 640 x 480, 800 x 600
 * or 1024 x 768, a refused I/O type) returns KORVAX_OK and changes nothing.
 *
 * Calling convention: every function uses the C calling convention (cdecl),
 * spelled KORVAX_CALL in the declarations below. On 32-bit Windows the DLL
 * exports the undecorated names.
 *
 * Plain C99; usable from C and C++.
 */
#ifndef KORVAX_H
#define KORVAX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KORVAX_CALL __cdecl
#else
#define KORVAX_CALL
#endif

#if defined(KORVAX_BUILDING_LIBRARY) && !defined(_WIN32)
#define KORVAX_API __attribute__((visibility("default")))
#else
#define KORVAX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The record a host owns and hands to every call. Integer fields are signed
 * 32-bit, pointer fields pointer-sized: on a 32-bit platform the record is
 * sixteen 32-bit words with no gaps. */
typedef struct _JPEG2K_CORE_PROPERTIES {
    unsigned char *pixels;        /*  1: interleaved frame, 8- or 16-bit samples, 3 per pixel */
    int32_t width;                /*  2: frame width (acceptance check; image width when encoding) */
    int32_t height;               /*  3: frame height */
    int32_t stride;               /*  4: row distance in samples (bytes for 8-bit, 16-bit units for 16-bit) */
    int32_t num_components;       /*  5: components KORVAX_WRITE creates; pixels are imported only for 3 */
    int32_t bits_per_sample;      /*  6: 8 or 16, the sample width for KORVAX_WRITE */
    int32_t bottom_up;            /*  7: 1 = first row in memory is the bottom row */
    int32_t channel_order;        /*  8: 1 = R, G, B; 2 = B, G, R; other values move no pixels */
    const char *file_name;        /*  9: file to write (KORVAX_WRITE type 4) or read (KORVAX_READ type 0) */
    unsigned char *output_buffer; /* 10: set by KORVAX_WRITE: the scrambled codestream, library-owned */
    int32_t output_length;        /* 11: set by KORVAX_WRITE: bytes in output_buffer */
    int32_t precision;            /* 12: must be 8 on entry; KORVAX_READ type 0 sets the decoded precision */
    int32_t decoded_width;        /* 13: set by KORVAX_READ type 0 */
    int32_t decoded_height;       /* 14: set by KORVAX_READ type 0 */
    int32_t decoded_components;   /* 15: set by KORVAX_READ type 0 */
    int32_t rate;                 /* 16: byte budget = rate * width * height / 600 (75 = 1 bit per pixel) */
} _JPEG2K_CORE_PROPERTIES;

/* Result of KORVAX_INIT, KORVAX_READ, KORVAX_WRITE and KORVAX_FREE. */
typedef enum _KORVAX_ERROR {
    KORVAX_OK = 0,                /* "OK": done, or refused */
    KORVAX_ENCODE_FAILURE = -1,   /* "ENCODE FAILURE": the budget or rate cannot hold the codestream */
    KORVAX_FILE_FAILURE = -3,     /* "FILE FAILURE": the file could not be opened, sized, read or written */
    KORVAX_DECODE_FAILURE = -4    /* "DECODE FAILURE": the file is not a codestream this decoder reads whole */
} _KORVAX_ERROR;

/* The second argument of KORVAX_READ and KORVAX_WRITE. */
typedef enum _KORVAXIOTYPE {
    KORVAX_IO_DECODE_FILE = 0,    /* READ: decode file_name and keep the image; WRITE: encode, no file */
    KORVAX_IO_RESERVED_1 = 1,     /* READ: refused; WRITE: as 0 */
    KORVAX_IO_GET_PIXELS = 2,     /* READ: export the kept image into pixels; WRITE: as 0 */
    KORVAX_IO_RESERVED_3 = 3,     /* READ: refused; WRITE: as 0 */
    KORVAX_IO_ENCODE_FILE = 4,    /* READ: nothing; WRITE: encode and write the scrambled file */
    KORVAX_IO_RESERVED_5 = 5      /* READ: nothing; WRITE: refused */
} _KORVAXIOTYPE;

KORVAX_API _KORVAX_ERROR KORVAX_CALL KORVAX_INIT(_JPEG2K_CORE_PROPERTIES *properties);
KORVAX_API _KORVAX_ERROR KORVAX_CALL KORVAX_READ(_JPEG2K_CORE_PROPERTIES *properties, _KORVAXIOTYPE io_type);
KORVAX_API _KORVAX_ERROR KORVAX_CALL KORVAX_WRITE(_JPEG2K_CORE_PROPERTIES *properties, _KORVAXIOTYPE io_type);
KORVAX_API _KORVAX_ERROR KORVAX_CALL KORVAX_FREE(_JPEG2K_CORE_PROPERTIES *properties);
KORVAX_API const char *KORVAX_CALL KORVAX_ERRORSTRING(_KORVAX_ERROR error);
KORVAX_API const char *KORVAX_CALL KORVAX_GETVERSION(void);

/* Layout checks: on a 32-bit target the record is 64 bytes, field k at 4 * k.
 * (Negative array sizes stop the build; C99 has no static assertion.) */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define KORVAX_LAYOUT_CHECK(name, condition) typedef char korvax_layout_##name[(condition) ? 1 : -1]
KORVAX_LAYOUT_CHECK(size, sizeof(_JPEG2K_CORE_PROPERTIES) == 64);
KORVAX_LAYOUT_CHECK(pixels, offsetof(_JPEG2K_CORE_PROPERTIES, pixels) == 0);
KORVAX_LAYOUT_CHECK(width, offsetof(_JPEG2K_CORE_PROPERTIES, width) == 4);
KORVAX_LAYOUT_CHECK(height, offsetof(_JPEG2K_CORE_PROPERTIES, height) == 8);
KORVAX_LAYOUT_CHECK(stride, offsetof(_JPEG2K_CORE_PROPERTIES, stride) == 12);
KORVAX_LAYOUT_CHECK(num_components, offsetof(_JPEG2K_CORE_PROPERTIES, num_components) == 16);
KORVAX_LAYOUT_CHECK(bits_per_sample, offsetof(_JPEG2K_CORE_PROPERTIES, bits_per_sample) == 20);
KORVAX_LAYOUT_CHECK(bottom_up, offsetof(_JPEG2K_CORE_PROPERTIES, bottom_up) == 24);
KORVAX_LAYOUT_CHECK(channel_order, offsetof(_JPEG2K_CORE_PROPERTIES, channel_order) == 28);
KORVAX_LAYOUT_CHECK(file_name, offsetof(_JPEG2K_CORE_PROPERTIES, file_name) == 32);
KORVAX_LAYOUT_CHECK(output_buffer, offsetof(_JPEG2K_CORE_PROPERTIES, output_buffer) == 36);
KORVAX_LAYOUT_CHECK(output_length, offsetof(_JPEG2K_CORE_PROPERTIES, output_length) == 40);
KORVAX_LAYOUT_CHECK(precision, offsetof(_JPEG2K_CORE_PROPERTIES, precision) == 44);
KORVAX_LAYOUT_CHECK(decoded_width, offsetof(_JPEG2K_CORE_PROPERTIES, decoded_width) == 48);
KORVAX_LAYOUT_CHECK(decoded_height, offsetof(_JPEG2K_CORE_PROPERTIES, decoded_height) == 52);
KORVAX_LAYOUT_CHECK(decoded_components, offsetof(_JPEG2K_CORE_PROPERTIES, decoded_components) == 56);
KORVAX_LAYOUT_CHECK(rate, offsetof(_JPEG2K_CORE_PROPERTIES, rate) == 60);
KORVAX_LAYOUT_CHECK(error_size, sizeof(_KORVAX_ERROR) == 4);
KORVAX_LAYOUT_CHECK(io_type_size, sizeof(_KORVAXIOTYPE) == 4);
#undef KORVAX_LAYOUT_CHECK
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVAX_H */
