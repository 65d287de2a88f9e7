/*
 * Runs a list of named checks in order and turns their outcome into an exit status. Checks report
 * through Expect, which adds to a file-wide fault count that RunChecks clears before each check
 * and reads after it.
 */
#include "check_runner.h"

#include <stdarg.h>
#include <stdio.h>

static int faults_in_check = 0;

int Expect(int condition, const char *format, ...)
{
    if (!condition) {
        va_list arguments;
        va_start(arguments, format);
        printf("    fault: ");
        vprintf(format, arguments);
        printf("\n");
        va_end(arguments);
        ++faults_in_check;
    }
    return condition;
}

int RunChecks(const char *program, const NamedCheck *checks, int count)
{
    int passed = 0;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        faults_in_check = 0;
        checks[i].run();
        if (faults_in_check == 0) {
            ++passed;
            printf("PASS %s\n", checks[i].name);
        } else {
            ++failed;
            printf("FAIL %s (%d faults)\n", checks[i].name, faults_in_check);
        }
        fflush(stdout);
    }
    printf("%s: %d passed, %d failed\n", program, passed, failed);
    fflush(stdout);
    /* An empty list also gives 1, because nothing passed. */
    return failed == 0 && passed > 0 ? 0 : 1;
}
