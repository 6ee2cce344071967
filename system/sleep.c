/*
 * /bin/sleep of the system tier's machine, which has no shell or
 * utilities of its own: a test program that starts a process of another
 * image runs "sleep SECONDS".
 */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    unsigned left = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 0;
    while (left > 0)
        left = sleep(left);
    return 0;
}
