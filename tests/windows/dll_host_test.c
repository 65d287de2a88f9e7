/* A 32-bit host of the shared library: loads it at run time, as a host
 * application does, resolves the six undecorated names and checks what the
 * calls do through cdecl function pointers. Under wine it loads KORVAX.dll
 * (LoadLibraryA); on 32-bit Linux, under qemu-i386 where the machine runs no
 * Windows programs, the same checks load libkorvax.so (dlopen).
 *
 * Usage: dll_host_test [path of the library]   (default: KORVAX.dll beside it)
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "check_runner.h"
#include "korvax.h"

/* The calling convention sits inside each pointer type because GetProcAddress and dlsym return
   bare addresses: the compiler has only these types to go by, and a wrong convention or argument
   list would go unnoticed at build time. INIT and FREE share one shape, READ and WRITE another. */
typedef _KORVAX_ERROR(KORVAX_CALL *RecordFunction)(_JPEG2K_CORE_PROPERTIES *);
typedef _KORVAX_ERROR(KORVAX_CALL *IoFunction)(_JPEG2K_CORE_PROPERTIES *, _KORVAXIOTYPE);
typedef const char *(KORVAX_CALL *ErrorStringFunction)(_KORVAX_ERROR);
typedef const char *(KORVAX_CALL *VersionFunction)(void);

/* The library's entry points, resolved by name. */
static struct {
    /* Holds an HMODULE on Windows and a dlopen handle elsewhere; void * lets the struct and
       LoadKorvax stay the same on both. */
    void *module;
    RecordFunction init;
    IoFunction read;
    IoFunction write;
    RecordFunction free_buffer;
    ErrorStringFunction error_string;
    VersionFunction version;
} korvax;

/* GetProcAddress and dlsym return a generic pointer; going through
 * void (*)(void) keeps the cast to the real type free of warnings. */
typedef void (*AnyFunction)(void);

/* ---- what differs between the two systems ------------------------------- */

#ifdef _WIN32
static void *OpenLibrary(const char *path) { return (void *)LoadLibraryA(path); }
/* Reads korvax.module, so the library must be loaded and stored there before the first lookup. */
static AnyFunction LibraryFunction(const char *name)
{
    return (AnyFunction)GetProcAddress((HMODULE)korvax.module, name);
}
/* FreeLibrary reports success with a nonzero value and dlclose with 0; both versions of this
   function turn that into 1 for success. */
static int CloseLibrary(void) { return FreeLibrary((HMODULE)korvax.module) != 0; }
/* GetLastError returns the last error of the calling thread, which a later system call may
   overwrite, so call this directly after the failure. */
static void PrintSystemError(const char *what) { printf("%s (error %lu)\n", what, GetLastError()); }
/* Goes into the temporary file names, so that two runs at the same time do not share a file. */
static unsigned long ProcessId(void) { return GetCurrentProcessId(); }
/* The temporary folder, with its closing separator; 0 when there is none. */
static int TemporaryFolder(char *folder, size_t size)
{
    /* On success GetTempPathA returns the length without the terminating null; when the buffer is
       too small it returns the size it needs, which is not below size. The one range test
       therefore covers failure (0) and truncation. */
    DWORD length = GetTempPathA((DWORD)size, folder);
    return length > 0 && length < size;
}
#else
/* RTLD_NOW makes a library with unresolvable functions fail here and not in the middle of a check;
   RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded later. */
static void *OpenLibrary(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static AnyFunction LibraryFunction(const char *name)
{
    /* ISO C defines no cast from an object pointer to a function pointer, so the bytes of the
       address are copied instead. This relies on both pointer kinds having the same size, as POSIX
       systems with dlsym provide. */
    void *address = dlsym(korvax.module, name);
    AnyFunction function;
    memcpy(&function, &address, sizeof function);
    return function;
}
static int CloseLibrary(void) { return dlclose(korvax.module) == 0; }
static void PrintSystemError(const char *what)
{
    /* dlerror clears its message once it has returned it, so it is called once and the result
       kept; a second call in the printf would give null. */
    const char *reason = dlerror();
    printf("%s (%s)\n", what, reason ? reason : "no reason given");
}
static unsigned long ProcessId(void) { return (unsigned long)getpid(); }
static int TemporaryFolder(char *folder, size_t size)
{
    const char *base = getenv("TMPDIR");
    /* An empty TMPDIR counts as unset; otherwise the folder would become "/", the root. */
    if (base == NULL || base[0] == '\0') base = "/tmp";
    int length = snprintf(folder, size, "%s/", base);
    return length > 0 && (size_t)length < size;
}
#endif

/* A file of this process in the temporary folder. */
static int TemporaryFile(char *path, size_t size, const char *stem, const char *extension)
{
    /* The folder is written into path first and the file name appended behind it, giving for
       example /tmp/korvax_refused_1234.bin for process 1234. Returns 0 when either part does not
       fit, and path then holds no usable name. */
    if (!TemporaryFolder(path, size)) return 0;
    size_t length = strlen(path);
    int more = snprintf(path + length, size - length, "korvax_%s_%lu.%s", stem, ProcessId(), extension);
    return more > 0 && (size_t)more < size - length;
}

/* Tests by opening for reading, so a file that exists but cannot be opened counts as absent. */
static int FileExists(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file != NULL) fclose(file);
    return file != NULL;
}

/* A missing name is printed here and handed back as null; LoadKorvax decides what that means for
   the run. */
static AnyFunction Resolve(const char *name)
{
    AnyFunction function = LibraryFunction(name);
    if (function == NULL) {
        char what[64];
        snprintf(what, sizeof what, "cannot resolve %s", name);
        PrintSystemError(what);
    }
    return function;
}

static int LoadKorvax(const char *path)
{
    /* Must be stored before the first Resolve, since LibraryFunction takes the module from here. */
    korvax.module = OpenLibrary(path);
    if (korvax.module == NULL) {
        char what[512];
        snprintf(what, sizeof what, "cannot load %s", path);
        PrintSystemError(what);
        return 0;
    }
    /* All six names are looked up before any is tested, so one run prints every name that is
       missing and not just the first. */
    korvax.init = (RecordFunction)Resolve("KORVAX_INIT");
    korvax.read = (IoFunction)Resolve("KORVAX_READ");
    korvax.write = (IoFunction)Resolve("KORVAX_WRITE");
    korvax.free_buffer = (RecordFunction)Resolve("KORVAX_FREE");
    korvax.error_string = (ErrorStringFunction)Resolve("KORVAX_ERRORSTRING");
    korvax.version = (VersionFunction)Resolve("KORVAX_GETVERSION");
    return korvax.init && korvax.read && korvax.write && korvax.free_buffer &&
           korvax.error_string && korvax.version;
}

/* ---- the record -------------------------------------------------------- */

#define FIELD(name) {#name, offsetof(_JPEG2K_CORE_PROPERTIES, name)}

/* FIELD fills both members from one identifier, so the name printed in a message cannot drift from
   the offset being checked. */
typedef struct FieldOffset {
    const char *name;
    size_t offset;
} FieldOffset;

/* The sixteen fields in record order: field k must sit at 4 * k. */
static const FieldOffset RECORD_FIELDS[] = {
    FIELD(pixels),          FIELD(width),          FIELD(height),
    FIELD(stride),          FIELD(num_components), FIELD(bits_per_sample),
    FIELD(bottom_up),       FIELD(channel_order),  FIELD(file_name),
    FIELD(output_buffer),   FIELD(output_length),  FIELD(precision),
    FIELD(decoded_width),   FIELD(decoded_height), FIELD(decoded_components),
    FIELD(rate),
};
/* Cast to int to match the signed loop index. The count also bounds the loop over DEFAULT_WORDS,
   so a field added to one table needs an entry in the other. */
#define RECORD_FIELD_COUNT ((int)(sizeof RECORD_FIELDS / sizeof RECORD_FIELDS[0]))

/* The defaults KORVAX_INIT writes, word by word (pointers are null). */
static const int32_t DEFAULT_WORDS[16] = {0, 0, 0, 0, 3, 8, 0, 2, 0, 0, 0, 8, 0, 0, 3, 75};

/* Reads a field by position and not by name, so the result does not depend on the declared struct
   members: index 5 takes bytes 20 to 23. memcpy lets any field, pointers included, be read as an
   integer without breaking the aliasing rules. */
static int32_t RecordWord(const _JPEG2K_CORE_PROPERTIES *record, int index)
{
    int32_t word;
    memcpy(&word, (const unsigned char *)record + 4 * index, sizeof word);
    return word;
}

/* Checks the layout from two sides: first what this compiler makes of the header, then where the
   library itself writes. Either could be right alone while the two disagree. */
static void CheckRecordLayout(void)
{
    Expect(sizeof(_JPEG2K_CORE_PROPERTIES) == 64, "record is %u bytes, not 64",
           (unsigned)sizeof(_JPEG2K_CORE_PROPERTIES));
    /* pixels, file_name and output_buffer are pointers, so the step of 4 bytes per field holds
       only in a 32-bit build. */
    Expect(sizeof(void *) == 4, "pointers are %u bytes, not 4", (unsigned)sizeof(void *));
    Expect(sizeof(_KORVAX_ERROR) == 4 && sizeof(_KORVAXIOTYPE) == 4,
           "enumerations are not 32-bit");
    for (int i = 0; i < RECORD_FIELD_COUNT; ++i) {
        Expect(RECORD_FIELDS[i].offset == (size_t)(4 * i), "%s at offset %u, not %d",
               RECORD_FIELDS[i].name, (unsigned)RECORD_FIELDS[i].offset, 4 * i);
    }
    /* The library's view of the layout: the defaults land in the words at
     * 4 x index, whatever this header says. */
    _JPEG2K_CORE_PROPERTIES record;
    /* No default equals the word 0xEEEEEEEE, so a word that KORVAX_INIT skips shows up as a
       mismatch. */
    memset(&record, 0xEE, sizeof record);
    korvax.init(&record);
    for (int i = 0; i < RECORD_FIELD_COUNT; ++i) {
        Expect(RecordWord(&record, i) == DEFAULT_WORDS[i],
               "word %d (%s) after KORVAX_INIT is %ld, not %ld", i, RECORD_FIELDS[i].name,
               (long)RecordWord(&record, i), (long)DEFAULT_WORDS[i]);
    }
}

/* Fills the record with four different bytes in turn, so a default that depended on the old
   contents, or a field left unwritten, would differ from the expected value. Repeated over four
   bytes none of them gives a default: 0x01 becomes 16843009 and 0xFF becomes -1. */
static void CheckInitDefaults(void)
{
    static const unsigned char GARBAGE[] = {0xA5, 0xFF, 0x01, 0x80};
    for (size_t g = 0; g < sizeof GARBAGE; ++g) {
        _JPEG2K_CORE_PROPERTIES p;
        memset(&p, GARBAGE[g], sizeof p);
        Expect(korvax.init(&p) == KORVAX_OK, "KORVAX_INIT result over 0x%02X", GARBAGE[g]);
        Expect(p.pixels == NULL, "pixels not null over 0x%02X", GARBAGE[g]);
        Expect(p.width == 0, "width %ld over 0x%02X", (long)p.width, GARBAGE[g]);
        Expect(p.height == 0, "height %ld over 0x%02X", (long)p.height, GARBAGE[g]);
        Expect(p.stride == 0, "stride %ld over 0x%02X", (long)p.stride, GARBAGE[g]);
        Expect(p.num_components == 3, "num_components %ld over 0x%02X", (long)p.num_components,
               GARBAGE[g]);
        Expect(p.bits_per_sample == 8, "bits_per_sample %ld over 0x%02X",
               (long)p.bits_per_sample, GARBAGE[g]);
        Expect(p.bottom_up == 0, "bottom_up %ld over 0x%02X", (long)p.bottom_up, GARBAGE[g]);
        Expect(p.channel_order == 2, "channel_order %ld over 0x%02X", (long)p.channel_order,
               GARBAGE[g]);
        Expect(p.file_name == NULL, "file_name not null over 0x%02X", GARBAGE[g]);
        Expect(p.output_buffer == NULL, "output_buffer not null over 0x%02X", GARBAGE[g]);
        Expect(p.output_length == 0, "output_length %ld over 0x%02X", (long)p.output_length,
               GARBAGE[g]);
        Expect(p.precision == 8, "precision %ld over 0x%02X", (long)p.precision, GARBAGE[g]);
        Expect(p.decoded_width == 0, "decoded_width %ld over 0x%02X", (long)p.decoded_width,
               GARBAGE[g]);
        Expect(p.decoded_height == 0, "decoded_height %ld over 0x%02X", (long)p.decoded_height,
               GARBAGE[g]);
        Expect(p.decoded_components == 3, "decoded_components %ld over 0x%02X",
               (long)p.decoded_components, GARBAGE[g]);
        Expect(p.rate == 75, "rate %ld over 0x%02X", (long)p.rate, GARBAGE[g]);
    }
}

/* ---- the small calls --------------------------------------------------- */

static void CheckErrorTexts(void)
{
    /* The codes include the gap at -2, the neighbours on both sides of the known range (1 and -5)
       and the lowest 32-bit value, which would catch a text table indexed by the negated code
       without a range test. */
    static const struct {
        int32_t code;
        const char *text;
    } CASES[] = {
        {0, "OK"},
        {-1, "ENCODE FAILURE"},
        {-3, "FILE FAILURE"},
        {-4, "DECODE FAILURE"},
        {-2, "UNKNOWN ERROR"},
        {1, "UNKNOWN ERROR"},
        {-5, "UNKNOWN ERROR"},
        {INT32_MIN, "UNKNOWN ERROR"},
    };
    for (size_t i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
        const char *text = korvax.error_string((_KORVAX_ERROR)CASES[i].code);
        /* Expect only records the fault and returns, so the null text has to be skipped here
           before strcmp reads it. */
        if (!Expect(text != NULL, "text of %ld is null", (long)CASES[i].code)) continue;
        Expect(strcmp(text, CASES[i].text) == 0, "text of %ld is \"%s\", not \"%s\"",
               (long)CASES[i].code, text, CASES[i].text);
    }
}

/* Both calls are made before anything is compared, so a second call that moved or rewrote the text
   would be seen. A caller may therefore keep the pointer from the first call. */
static void CheckVersion(void)
{
    const char *first = korvax.version();
    const char *second = korvax.version();
    if (!Expect(first != NULL, "version text is null")) return;
    Expect(strcmp(first, "Version 2.2 Release") == 0, "version text is \"%s\"", first);
    Expect(first == second, "version buffer moved from %p to %p", (const void *)first,
           (const void *)second);
    Expect(strcmp(second, "Version 2.2 Release") == 0, "second version text is \"%s\"", second);
}

/* The record comes straight from KORVAX_INIT, with output_buffer null, so there is nothing to
   release. The second call shows that the first left nothing behind that would upset a repeat. */
static void CheckFreeWithNothingHeld(void)
{
    _JPEG2K_CORE_PROPERTIES record;
    korvax.init(&record);
    _JPEG2K_CORE_PROPERTIES before = record;
    for (int call = 1; call <= 2; ++call) {
        Expect(korvax.free_buffer(&record) == KORVAX_OK, "KORVAX_FREE call %d result", call);
        Expect(memcmp(&record, &before, sizeof record) == 0, "KORVAX_FREE call %d changed the record",
               call);
    }
}

/* ---- refused calls ----------------------------------------------------- */

enum { CALL_READ, CALL_WRITE };

/* io_type is a plain integer because the table also holds values such as 7; it is cast to the
   enumeration only at the call. */
typedef struct RefusalCase {
    const char *what;
    int call;
    int32_t io_type;
    int32_t precision;
    int32_t width;
    int32_t height;
} RefusalCase;

/* Several rows differ in one point from a call CheckRoundTrip expects to work: READ 0 and WRITE 4
   at 640 x 480 with precision 8 do their job, while precision 16 or a height of 600 turns them
   into refusals. */
static const RefusalCase REFUSALS[] = {
    {"READ 0, precision 16", CALL_READ, 0, 16, 640, 480},
    {"WRITE 4, precision 16", CALL_WRITE, 4, 16, 640, 480},
    {"READ 2, precision 16", CALL_READ, 2, 16, 640, 480},
    {"READ 0, 640 x 600", CALL_READ, 0, 8, 640, 600},
    {"WRITE 4, 640 x 600", CALL_WRITE, 4, 8, 640, 600},
    {"READ 0, 1920 x 1080", CALL_READ, 0, 8, 1920, 1080},
    {"WRITE 4, 1920 x 1080", CALL_WRITE, 4, 8, 1920, 1080},
    {"READ 1", CALL_READ, 1, 8, 640, 480},
    {"READ 3", CALL_READ, 3, 8, 1024, 768},
    {"WRITE 5", CALL_WRITE, 5, 8, 800, 600},
    {"READ 4 (does nothing)", CALL_READ, 4, 8, 640, 480},
    {"READ 5 (does nothing)", CALL_READ, 5, 8, 640, 480},
    {"READ 7 (does nothing)", CALL_READ, 7, 8, 640, 480},
};

/* Large enough for the biggest frame of any case, 16-bit samples. */
#define FRAME_BYTES ((size_t)1920 * 1080 * 3 * 2)
/* Not zero, so a buffer that was merely cleared also counts as changed. */
#define PIXEL_PATTERN 0x3C

/* Scans the whole allocation, 12,441,600 bytes, and not just the part the case's frame covers, so
   a write beyond a small frame is found too. */
static int PixelsUntouched(const unsigned char *pixels)
{
    for (size_t i = 0; i < FRAME_BYTES; ++i) {
        if (pixels[i] != PIXEL_PATTERN) return 0;
    }
    return 1;
}

/* A refused call returns KORVAX_OK and has no effect: the record is the same
 * byte for byte, the frame buffer is untouched and no file appears. */
static void CheckRefusalsChangeNothing(void)
{
    char path[1024];
    if (!Expect(TemporaryFile(path, sizeof path, "refused", "bin"), "no temporary folder")) return;
    /* Clears a leftover of an earlier process with the same id, which would otherwise be reported
       as a file written by the first case. */
    remove(path);
    unsigned char *pixels = malloc(FRAME_BYTES);
    if (!Expect(pixels != NULL, "no memory for the frame")) return;

    for (size_t i = 0; i < sizeof REFUSALS / sizeof REFUSALS[0]; ++i) {
        const RefusalCase *c = &REFUSALS[i];
        /* Refilled for each case, so damage done by one call is not blamed on the next. */
        memset(pixels, PIXEL_PATTERN, FRAME_BYTES);
        _JPEG2K_CORE_PROPERTIES record;
        korvax.init(&record);
        record.pixels = pixels;
        record.width = c->width;
        record.height = c->height;
        /* Counted in samples with no padding: 640 pixels give 1920. */
        record.stride = 3 * c->width;
        record.precision = c->precision;
        record.file_name = path;
        /* Taken after the last field is set and before the call; it is the reference for the byte
           comparison below. */
        _JPEG2K_CORE_PROPERTIES before = record;

        IoFunction call = c->call == CALL_READ ? korvax.read : korvax.write;
        _KORVAX_ERROR result = call(&record, (_KORVAXIOTYPE)c->io_type);
        Expect(result == KORVAX_OK, "%s: result %d", c->what, (int)result);
        Expect(memcmp(&record, &before, sizeof record) == 0, "%s: the record changed", c->what);
        Expect(PixelsUntouched(pixels), "%s: the frame buffer changed", c->what);
        /* A file that did appear is removed at once, so the following cases are judged on their
           own. */
        if (!Expect(!FileExists(path), "%s: a file was written", c->what)) remove(path);
    }
    free(pixels);
}

/* A frame written to a file by KORVAX_WRITE type 4 comes back through
 * KORVAX_READ types 0 and 2: exactly at a lossless-sized rate (8-bit, RGB,
 * top-down) and within a few levels at one bit per pixel (16-bit, BGR,
 * bottom-up, padded rows). */
typedef struct RoundTripCase {
    /* padding is the number of extra samples at the end of each row. bits is the sample depth
       given to the writer and expected back from the reader. */
    int32_t width, height, bits, channel_order, bottom_up, padding, rate;
    int exact;
} RoundTripCase;

/* The second row reverses rows and channels and pads them, so a mistake in any of these shows as a
   large average difference even though the comparison is not exact. */
static const RoundTripCase ROUND_TRIPS[] = {
    {640, 480, 8, 1, 0, 0, 2000, 1},
    {1024, 768, 16, 2, 1, 6, 75, 0},
};

/* Depends only on its arguments, so a frame can be rebuilt identically. With x 100, y 50, c 1 and
   max 255 the gradient gives 450 % 127 = 69, the 40 x 30 checkerboard adds 85 and the texture 0,
   in all 154. At 8 bits the sum peaks at 126 + 85 + 4 = 215, so the limit does not cut in. */
static int32_t FrameSample(int32_t x, int32_t y, int32_t c, int32_t max)
{
    /* smooth gradients, an edge and a little texture */
    int32_t v = (x * (2 + c) + y * 3) % (max / 2) + ((x / 40 + y / 30) % 2) * (max / 3) + (x * 7 + y) % 5;
    return v > max ? max : v;
}

/* Writes a generated frame, reads it back in two steps through a fresh record, and compares the
   two buffers sample by sample. Both have the same stride, row order and channel order, so equal
   offsets mean the same picture sample. */
static void CheckRoundTrip(void)
{
    char path[1024];
    if (!Expect(TemporaryFile(path, sizeof path, "round_trip", "jk"), "no temporary folder")) return;
    for (size_t k = 0; k < sizeof ROUND_TRIPS / sizeof ROUND_TRIPS[0]; ++k) {
        const RoundTripCase *c = &ROUND_TRIPS[k];
        const int32_t max = (1 << c->bits) - 1;
        const size_t sample_bytes = c->bits == 16 ? 2 : 1;
        /* In samples, not bytes; the byte size comes in with sample_bytes. The padded case has 3 *
           1024 + 6 = 3078 samples a row and 3078 * 768 * 2 = 4,727,808 bytes. */
        const int32_t stride = 3 * c->width + c->padding;
        const size_t bytes = (size_t)stride * c->height * sample_bytes;
        unsigned char *frame = malloc(bytes);
        unsigned char *back = malloc(bytes);
        if (!Expect(frame != NULL && back != NULL, "no memory for the frames")) {
            /* Either pointer may be null here; free ignores a null pointer. */
            free(frame);
            free(back);
            return;
        }
        memset(frame, 0, bytes);
        /* Starts at zero, so a read that returns KORVAX_OK without delivering pixels fails the
           comparison. */
        memset(back, 0, bytes);
        for (int32_t y = 0; y < c->height; ++y) {
            /* In a bottom-up frame the top picture row is stored last: y 0 of 768 goes to row 767. */
            int32_t row = c->bottom_up ? c->height - 1 - y : y;
            for (int32_t x = 0; x < c->width; ++x) {
                for (int32_t ch = 0; ch < 3; ++ch) {
                    /* Order 1 stores red, green, blue as they come; for order 2 the slot is
                       mirrored, so channel 0 lands in slot 2. */
                    int32_t slot = c->channel_order == 1 ? ch : 2 - ch;
                    size_t at = ((size_t)row * stride + 3 * (size_t)x + slot) * sample_bytes;
                    uint16_t v = (uint16_t)FrameSample(x, y, ch, max);
                    memcpy(frame + at, &v, sample_bytes); /* little-endian: the low byte first */
                }
            }
        }
        /* With no old file in the way, the existence test after the write can only be met by this
           write. */
        remove(path);
        _JPEG2K_CORE_PROPERTIES record;
        korvax.init(&record);
        record.pixels = frame;
        record.width = c->width;
        record.height = c->height;
        record.stride = stride;
        record.bits_per_sample = c->bits;
        record.channel_order = c->channel_order;
        record.bottom_up = c->bottom_up;
        record.rate = c->rate;
        record.file_name = path;
        _KORVAX_ERROR result = korvax.write(&record, KORVAX_IO_ENCODE_FILE);
        Expect(result == KORVAX_OK, "case %u: KORVAX_WRITE gave %d", (unsigned)k, (int)result);
        Expect(record.output_length > 0 && FileExists(path), "case %u: no file written", (unsigned)k);
        korvax.free_buffer(&record);

        _JPEG2K_CORE_PROPERTIES read;
        korvax.init(&read);
        /* Stays 640 x 480 for the 1024 x 768 file as well: the real size comes back in the decoded
           fields. REFUSALS has READ 0 with other sizes here, and those calls do nothing yet return
           KORVAX_OK. */
        read.width = 640;
        read.height = 480;
        read.file_name = path;
        result = korvax.read(&read, KORVAX_IO_DECODE_FILE);
        Expect(result == KORVAX_OK, "case %u: KORVAX_READ type 0 gave %d", (unsigned)k, (int)result);
        Expect(read.decoded_width == c->width && read.decoded_height == c->height &&
                   read.decoded_components == 3 && read.precision == c->bits,
               "case %u: decoded %d x %d x %d at %d bits", (unsigned)k, (int)read.decoded_width,
               (int)read.decoded_height, (int)read.decoded_components, (int)read.precision);
        /* The first read has set this to the depth of the file, 16 in the second case. REFUSALS
           lists READ 2 with precision 16 as a call without effect, so leaving it would keep the
           buffer at zero. */
        read.precision = 8;
        read.pixels = back;
        read.stride = stride;
        read.channel_order = c->channel_order;
        read.bottom_up = c->bottom_up;
        result = korvax.read(&read, KORVAX_IO_GET_PIXELS);
        Expect(result == KORVAX_OK, "case %u: KORVAX_READ type 2 gave %d", (unsigned)k, (int)result);

        int32_t worst = 0;
        double total = 0.0;
        for (int32_t y = 0; y < c->height; ++y) {
            for (int32_t x = 0; x < 3 * c->width; ++x) {
                /* Walks the rows in storage order and stops at 3 * width, so padding samples are
                   not compared. */
                size_t at = ((size_t)y * stride + x) * sample_bytes;
                /* Both start at zero because an 8-bit sample fills only the low byte; the other
                   must not hold stray bits. */
                uint16_t a = 0, b = 0;
                memcpy(&a, frame + at, sample_bytes);
                memcpy(&b, back + at, sample_bytes);
                int32_t d = a > b ? a - b : b - a;
                if (d > worst) worst = d;
                total += d;
            }
        }
        /* At one bit per pixel this smooth frame stays within 0.1% of full scale on average. */
        double mean = total / (3.0 * c->width * c->height);
        /* The exact case tolerates no difference in any sample. The other is judged by its
           average, at most 65535 / 1000 = 65.5 levels, since single samples may stray further at
           an edge. */
        if (c->exact) Expect(worst == 0, "case %u: pixels differ by up to %d", (unsigned)k, (int)worst);
        else Expect(mean <= max / 1000.0, "case %u: pixels differ by %.1f on average", (unsigned)k, mean);
        remove(path);
        free(frame);
        free(back);
    }
}

/* ---- the program ------------------------------------------------------- */

static const NamedCheck CHECKS[] = {
    {"record layout: 64 bytes, field k at 4 x k", CheckRecordLayout},
    {"KORVAX_INIT writes every default over garbage", CheckInitDefaults},
    {"KORVAX_ERRORSTRING texts", CheckErrorTexts},
    {"KORVAX_GETVERSION text and stable address", CheckVersion},
    {"KORVAX_FREE with nothing held, twice", CheckFreeWithNothingHeld},
    {"refused calls return OK and change nothing", CheckRefusalsChangeNothing},
    {"a frame written to a file reads back through both calls", CheckRoundTrip},
};

/* The library must be loaded before RunChecks, because the checks call through the korvax
   pointers, and stay loaded until it returns. A failed unload makes the exit status 1 even when
   every check passed. */
int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "KORVAX.dll";
    if (!LoadKorvax(path)) {
        /* Keeps the form of the closing line of RunChecks, so whatever reads the output finds a
           result even when no check could run. */
        printf("dll_host: 0 passed, 1 failed\n");
        return 1;
    }
    int status = RunChecks("dll_host", CHECKS, (int)(sizeof CHECKS / sizeof CHECKS[0]));
    if (!CloseLibrary()) {
        PrintSystemError("cannot unload the library");
        status = 1;
    }
    return status;
}
