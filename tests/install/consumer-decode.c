/*
 * A C program that decodes IPMI's bytes with libhrxdecode alone: the
 * names of a completion code and of a unit, and none for a code that
 * IPMI leaves undefined.
 */
#include <stdio.h>
#include <string.h>

#include <hrxdecode.h>

int main(void)
{
    const char *cc = hrxdecode_completion_code_name(0xC1);
    const char *unit = hrxdecode_unit_name(1);
    if (!cc || !unit || hrxdecode_completion_code_name(0x7F)) {
        fprintf(stderr, "consumer-decode.c: 0xC1 \"%s\", unit 1 \"%s\", 0x7F not NULL\n", cc ? cc : "(null)",
                unit ? unit : "(null)");
        return 1;
    }
    printf("decoding program: C1 is \"%s\", unit 1 is \"%s\"\n", cc, unit);
    return 0;
}
