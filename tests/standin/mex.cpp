/*
 * Hands error messages to standin_raise and prints to stdout, flushing so that no text stays
 * buffered.
 */
#include <stdarg.h>
#include <stdio.h>

#include "standin.h"

extern "C" VORN_MX_API void mexErrMsgTxt(const char *message) { standin_raise(message); }

extern "C" VORN_MX_API int mexPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    fflush(stdout);
    return n;
}
