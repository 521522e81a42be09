#include "standin.h"

extern "C" VORN_MX_API void mexErrMsgTxt(const char *message) { standin_raise(message); }
