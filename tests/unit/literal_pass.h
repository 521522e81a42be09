/* The max-tree pass written out stage by stage in its plainest form, with
 * no shortcut: every root looked up afresh, the sort done
 * by comparison, the node integral with its three pow calls as written.
 * The engine's optimised pass must match it bit for bit. */
#ifndef VORN_UNIT_LITERAL_PASS_H
#define VORN_UNIT_LITERAL_PASS_H

#include <stdint.h>

#include "engine.h"

/* Adds sign * TFCE(values) into out, for N elements. Self-contained: its
 * scratch is fresh on every call. */
void literal_pass(const float *values, float *out, int32_t N, const Neighbourhood *nbhd, double E,
                  double H, double sign);

#endif
