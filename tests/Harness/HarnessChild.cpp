// A second process for the child-process helper's own tests.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    // Long enough for any test to kill it, but bounded: under Wine a child
    // holds the output pipes of the process that started it (and so CTest's)
    // for as long as it lives, should a kill ever miss it.
    if (argc >= 2 && strcmp(argv[1], "hang") == 0)
        Sleep(120000);
    fputs("to stdout\n", stdout);
    fputs("to stderr\n", stderr);
    return argc >= 3 ? atoi(argv[2]) : 0;
}
