/* A C99 host of the shared library: calls the small functions through the
 * public header and checks what they answer. */
#include <stdio.h>
#include <string.h>

#include "korvax.h"

/* Checks the C interface from plain C: check prints a failed condition and counts it here without
   stopping, and main turns the count into the exit code once the later checks have run too. */
static int failures = 0;

static void check(int condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    _JPEG2K_CORE_PROPERTIES properties;
    /* A non-zero fill comes first, so a field that KORVAX_INIT left unset cannot pass for a
       default; with zeroed memory the two NULL checks would hold by accident. */
    memset(&properties, 0x5A, sizeof properties);
    check(KORVAX_INIT(&properties) == KORVAX_OK, "KORVAX_INIT returns KORVAX_OK");
    check(properties.num_components == 3 && properties.bits_per_sample == 8 &&
              properties.channel_order == 2 && properties.precision == 8 &&
              properties.decoded_components == 3 && properties.rate == 75 &&
              properties.pixels == NULL && properties.file_name == NULL,
          "KORVAX_INIT defaults");
    check(strcmp(KORVAX_ERRORSTRING(KORVAX_ENCODE_FAILURE), "ENCODE FAILURE") == 0,
          "error text of -1");
    check(strcmp(KORVAX_GETVERSION(), "Version 2.2 Release") == 0, "version text");
    check(KORVAX_GETVERSION() == KORVAX_GETVERSION(), "version buffer address is stable");
    check(KORVAX_FREE(&properties) == KORVAX_OK, "KORVAX_FREE with nothing held");
    if (failures == 0) printf("C host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
