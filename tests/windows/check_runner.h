/* A tiny runner for the Windows host programs, which run under wine where no
 * test framework is available: a list of named check functions, each of which
 * reports its faults through Expect. */
#ifndef KORVAX_CHECK_RUNNER_H
#define KORVAX_CHECK_RUNNER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CheckFunction)(void);

typedef struct NamedCheck {
    const char *name;
    CheckFunction run;
} NamedCheck;

/* Records a fault of the running check when condition is 0 and prints the
 * printf-style message. Returns condition, so callers can stop early. */
int Expect(int condition, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Runs every check, prints one line per check and the closing line
 * "<program>: N passed, N failed"; returns the process exit status. */
int RunChecks(const char *program, const NamedCheck *checks, int count);

#ifdef __cplusplus
}
#endif

#endif /* KORVAX_CHECK_RUNNER_H */
