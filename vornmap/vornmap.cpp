/*
 * vornmap: exact TFCE of one map, a 3-D volume (26-connected voxels) or the
 * vertex values of a surface mesh (connectivity from an F x 3 face list).
 * The positive pass runs on the calling thread, the negative pass on one
 * extra thread; they write disjoint elements of one output, so no lock is
 * needed.
 */
#include <string.h>

#include "engine.h"
#include "map_tfce.h"
#include "mex_api.h"
#include "mex_args.h"
#include "mex_tfce.h"
#include "threads.h"

enum { IN_T, IN_E, IN_H, IN_CALC_NEG, IN_FACES };
enum { OUT_TFCE };

static const char MSG_USAGE[] = "Usage: tfce = vornmap(t, E, H [, calc_neg, faces])";
static const char MSG_FIRST_ARG[] = "First argument must be a real single or double array.";
static const char MSG_TOO_LARGE[] = "t must have at most 2147483647 elements.";
static const char MSG_VOLUME[] = "Volume input must have 3 dimensions (or pass faces).";
static const char MSG_FACE_COLUMNS[] = "faces must be F x 3.";

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    CallHold hold;
    memset(&hold, 0, sizeof hold);
    Workspace *pos_ws = &hold.ws[0];
    Workspace *neg_ws = &hold.ws[1];

    /* ---- check the arguments (nothing is held yet) ---- */
    if (nrhs < 3) mexErrMsgTxt(MSG_USAGE);
    const mxArray *t = prhs[IN_T];
    if (!is_real_full_float(t)) mexErrMsgTxt(MSG_FIRST_ARG);
    if ((uint64_t)mxGetNumberOfElements(t) > (uint64_t)INT32_MAX) mexErrMsgTxt(MSG_TOO_LARGE);
    const int32_t N = (int32_t)mxGetNumberOfElements(t);
    double E;
    double H;
    read_exponents(prhs[IN_E], prhs[IN_H], MSG_USAGE, &E, &H);
    int32_t calc_neg = 1;
    read_optional_int(nrhs, prhs, IN_CALC_NEG, MSG_USAGE, &calc_neg);
    const mxArray *faces = NULL;
    if (nrhs > IN_FACES && !is_absent(prhs[IN_FACES])) faces = prhs[IN_FACES];

    const mwSize ndim = mxGetNumberOfDimensions_730(t);
    const mwSize *dims = mxGetDimensions_730(t);
    if (faces == NULL) {
        if (ndim != 3) mexErrMsgTxt(MSG_VOLUME);
        for (int d = 0; d < 3; ++d)
            if ((uint64_t)dims[d] > (uint64_t)INT32_MAX) mexErrMsgTxt(MSG_TOO_LARGE);
        hold.nbhd = grid_neighbourhood((int32_t)dims[0], (int32_t)dims[1], (int32_t)dims[2]);
    } else if (mxGetN(faces) != 3) {
        mexErrMsgTxt(MSG_FACE_COLUMNS);
    }

    const bool is_double = mxIsDouble(t);
    mxArray *result = create_output(plhs, ndim, dims, is_double);
    if (N == 0 && faces == NULL) return;

    /* ---- do the job ---- */
    if (faces != NULL) hold_mesh(&hold, faces, N);
    if (!ws_alloc(pos_ws, N)) fail_call(&hold, MSG_NO_MEMORY);
    if (calc_neg != 0 && !ws_alloc(neg_ws, N)) fail_call(&hold, MSG_NO_MEMORY);

    if (is_double)
        map_tfce(NULL, mxGetPr(t), NULL, mxGetPr(result), N, &hold.nbhd, E, H, calc_neg, pos_ws,
                 neg_ws);
    else
        map_tfce((const float *)mxGetData(t), NULL, (float *)mxGetData(result), NULL, N, &hold.nbhd,
                 E, H, calc_neg, pos_ws, neg_ws);

    /* ---- hand back the result (already in plhs[0]) ---- */
    release_call(&hold);
}
