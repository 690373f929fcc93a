// A second process for the child-process helper's own tests.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "hang") == 0)
        Sleep(INFINITE);
    fputs("to stdout\n", stdout);
    fputs("to stderr\n", stderr);
    return argc >= 3 ? atoi(argv[2]) : 0;
}
