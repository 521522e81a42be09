/*
 * The study core against its definitions: the generator's first values
 * pinned; exhaustive studies on small grids, meshes and graphs against a
 * brute force that enumerates every rearrangement itself, fits each one by
 * the normal equations and enhances it with the brute-force TFCE of the
 * unit tests; Freedman-Lane against the textbook construction; bit-identity
 * over thread counts and chunkings; the refusals of planning and merging.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cpu.h"
#include "faces.h"
#include "helpers.h"
#include "reference.h"
#include "study.h"

namespace
{

// Entry v lists the neighbours of element v. The brute force walks these lists, independently of
// the geometry handed to the core.
typedef std::vector<std::vector<int32_t>> Links;

/* ---------------- the study through the core ---------------- */

struct Out {
    int32_t status = -1;
    std::string message;
    // n_perm is the size of the whole study and rows the number of rearrangements this run covers;
    // the two differ for a chunk. The null arrays have rows entries per contrast.
    int64_t n_perm = 0, rows = 0;
    int32_t exhaustive = 0;
    // result_of hands the addresses of these arrays to the core, so an Out must stay in place with
    // its vectors unresized until study_run or study_merge has returned.
    std::vector<float> t, tfce;
    std::vector<double> p_fwe, p_unc, p_fwe_t, counts, null_tfce, null_t;
    std::vector<float> f, f_tfce; /* the F-tests' */
    std::vector<double> f_p_fwe, f_p_unc, f_p_fwe_f, f_counts, null_f_tfce, null_f;
    std::vector<uint8_t> mask;
    uint64_t digest[2] = {0, 0};
    /* the table's other double arrays, by name (sized by result_of) */
    std::map<std::string, std::vector<double>> more;
    // Uses at(), so a name that is not in the table throws instead of passing for an empty array.
    const std::vector<double> &operator[](const char *name) const { return more.at(name); }
};

// Owns all the data of one test study. StudyInput only points into it, which is why tests change a
// Study first and call input_of afterwards.
struct Study {
    // V elements, N rows of the design, P columns of X and K contrasts.
    int32_t V = 0, N = 0, P = 0, K = 0;
    // y is V x N, X is N x P and C is K x P. Value j of element v is y[v + V * j], and weight a of
    // contrast k is C[k + K * a].
    std::vector<double> y, X, C; /* column-major */
    int32_t kind = STUDY_GRID;
    int32_t nx = 0, ny = 0, nz = 0;
    std::vector<int32_t> faces; /* column-major F x 3 */
    std::vector<int64_t> offsets, list;
    // For the brute force alone: input_of does not pass it on. It must describe the same
    // neighbours as the geometry fields, or the two sides compare different studies.
    Links links;
    std::vector<int32_t> blocks, vg; /* N x L column-major; N labels */
    int32_t L = 0;
    std::vector<double> ftests; /* J x K column-major */
    int32_t J = 0;
    std::vector<uint8_t> mask;   /* V entries, or none for the default */
    int32_t M = -1;              /* rows of y: -1 for V */
    // When it is filled the core gets this array and not y, so it must be made after the last
    // change to y.
    std::vector<float> y_single; /* y in single precision, when not empty */
};

// The returned record holds pointers into s and no copies, so s must outlive it and its vectors
// must not be resized while it is in use.
StudyInput input_of(const Study &s)
{
    StudyInput in;
    // Fields that are not set below, such as nbhd and the pointer of the precision not used, stay
    // null.
    memset(&in, 0, sizeof in);
    if (s.y_single.empty())
        in.y_double = s.y.data();
    else
        in.y_single = s.y_single.data();
    in.V = s.V;
    in.M = s.M < 0 ? s.V : s.M;
    in.N = s.N;
    in.X = s.X.data();
    in.P = s.P;
    in.C = s.C.data();
    in.K = s.K;
    in.geom_kind = s.kind;
    in.nx = s.nx;
    in.ny = s.ny;
    in.nz = s.nz;
    in.faces = s.faces.data();
    // The faces are stored as three columns of F entries, so F is a third of the length.
    in.F = (int32_t)(s.faces.size() / 3);
    in.graph_offsets = s.offsets.data();
    in.graph_list = s.list.data();
    // Optional inputs go in as null when they are not given, not as the pointer of an empty
    // vector.
    in.blocks = s.L > 0 ? s.blocks.data() : NULL;
    in.L = s.L;
    in.vg = s.vg.empty() ? NULL : s.vg.data();
    in.ftests = s.J > 0 ? s.ftests.data() : NULL;
    in.J = s.J;
    in.mask = s.mask.empty() ? NULL : s.mask.data();
    return in;
}

/* Sizes o's arrays for V x K maps, V x J F-test maps and `rows`
 * rearrangements, zeroed, and points a result record at them (digest: the
 * record's own, or null); the fields beyond the named ones of Out by the
 * table, for a study of those settings. */
StudyResult result_of(Out &o, int32_t V, int32_t K, int32_t J, int64_t rows, uint64_t *digest,
                      const StudySettings *settings = NULL)
{
    StudyResult r;
    memset(&r, 0, sizeof r);
    // Contrasts and F-tests have arrays of the same shapes, so one loop serves both: the first
    // part has K columns, the second J.
    struct Part {
        std::vector<float> *maps[2];
        std::vector<double> *doubles[4], *nulls[2];
        int32_t cols;
    } parts[2] = {{{&o.t, &o.tfce},
                   {&o.p_fwe, &o.p_unc, &o.p_fwe_t, &o.counts},
                   {&o.null_tfce, &o.null_t},
                   K},
                  {{&o.f, &o.f_tfce},
                   {&o.f_p_fwe, &o.f_p_unc, &o.f_p_fwe_f, &o.f_counts},
                   {&o.null_f_tfce, &o.null_f},
                   J}};
    for (Part &p : parts) {
        for (auto *m : p.maps) m->assign((size_t)V * p.cols, 0);
        for (auto *d : p.doubles) d->assign((size_t)V * p.cols, 0);
        // The null arrays have one entry per rearrangement and column, unlike the maps, which have
        // one per element and column.
        for (auto *n : p.nulls) n->assign((size_t)rows * p.cols, 0);
    }
    o.mask.assign((size_t)V, 0);
    // The addresses of the record's own pointer fields, in the same order as in parts above. The
    // loops pair the two lists by position, so a field added or moved in one must be added or
    // moved in the other.
    float **maps[2][2] = {{&r.t, &r.tfce}, {&r.f, &r.f_tfce}};
    double **doubles[2][6] = {
        {&r.p_fwe, &r.p_unc, &r.p_fwe_t, &r.counts, &r.null_tfce, &r.null_t},
        {&r.f_p_fwe, &r.f_p_unc, &r.f_p_fwe_f, &r.f_counts, &r.null_f_tfce, &r.null_f}};
    for (int32_t k = 0; k < 2; ++k) {
        if (parts[k].cols == 0) continue; /* the core leaves them null */
        for (int32_t i = 0; i < 2; ++i) *maps[k][i] = parts[k].maps[i]->data();
        for (int32_t i = 0; i < 4; ++i) *doubles[k][i] = parts[k].doubles[i]->data();
        // The first four of the six double fields are sized by V, the last two are the nulls;
        // hence the offset of 4.
        for (int32_t i = 0; i < 2; ++i) *doubles[k][4 + i] = parts[k].nulls[i]->data();
    }
    r.mask = o.mask.data();
    r.digest = digest;
    // Without settings the optional features count as off, and the sizes are then written over in
    // either case, so a caller such as merge need fill in only the options that change which
    // arrays exist.
    StudySettings set;
    memset(&set, 0, sizeof set);
    if (settings != NULL) set = *settings;
    set.V = V, set.K = K, set.J = J, set.rows = rows;
    // The fields before this one are bound by hand above. From here on the table says which fields
    // are arrays and of what class; those that are not double are passed over, and a test that
    // wants them binds them itself.
    for (int32_t k = STUDY_FIELD_P_UNC_T; k < STUDY_FIELD_COUNT; ++k) {
        if (!study_field_is_array(k) || STUDY_FIELDS[k].cls != STUDY_CLASS_DOUBLE) continue;
        size_t m, n;
        study_field_size(k, &set, &m, &n);
        // A reference into a std::map stays valid as later names are inserted, so the pointer
        // bound below does not go stale.
        std::vector<double> &a = o.more[STUDY_FIELDS[k].name];
        a.assign(m * n, 0.0);
        // An array of size zero is left unbound. p_cfwe, for instance, is empty unless
        // correct_contrasts is set.
        if (m * n > 0) study_result_bind(&r, k, a.data());
    }
    return r;
}

/* The study through the core; with `widest` at 0 or more, its kernel no
 * wider than that form (engine/cpu.h's scale). */
Out run(const Study &s, StudyOptions o, int32_t widest = -1)
{
    Out out;
    const StudyInput in = input_of(s);
    StudyPlan plan;
    char msg[STUDY_MESSAGE_BYTES];
    // The plan comes first because it fixes the number of rearrangements, which result_of needs in
    // order to size the nulls.
    out.status = study_plan(&in, &o, &plan, msg);
    if (out.status != STUDY_OK) {
        out.message = msg;
        // The plan is freed on the refused path as well as after the run.
        study_plan_free(&plan);
        return out;
    }
    // The limit goes in between planning and running, so the plan itself is made in the same way
    // for each kernel form.
    if (widest >= 0) plan.widest = widest;
    out.n_perm = plan.set.n_perm;
    out.rows = plan.set.rows;
    out.exhaustive = plan.set.exhaustive;
    StudyResult r = result_of(out, s.V, s.K, s.J, plan.set.rows, out.digest, &plan.set);
    out.status = study_run(&plan, &r, msg);
    if (out.status != STUDY_OK) out.message = msg;
    study_plan_free(&plan);
    return out;
}

// The fields not named here keep the core's defaults, E, H and the seed among them; the
// brute-force tests rely on that. A tail of 0 is two-sided, 1 positive and -1 negative.
StudyOptions options(int64_t n_perm, int32_t scheme, int32_t tail, int32_t threads)
{
    StudyOptions o;
    study_options_default(&o);
    o.n_perm = n_perm;
    o.scheme = scheme;
    o.tail = tail;
    o.n_threads = threads;
    return o;
}

/* ---------------- the brute force ---------------- */

/* Solves the P x P system A b = r by Gauss-Jordan with partial pivoting;
 * A is replaced by its inverse when inv is given. */
std::vector<double> solve(std::vector<double> A, std::vector<double> r, int32_t P,
                          std::vector<double> *inv)
{
    std::vector<double> I((size_t)P * P, 0.0);
    for (int32_t i = 0; i < P; ++i) I[i + (size_t)P * i] = 1.0;
    for (int32_t c = 0; c < P; ++c) {
        // The largest entry on or below the diagonal becomes the pivot, which keeps the divisions
        // stable. The matrix must be nonsingular: a column without a nonzero pivot would divide by
        // zero.
        int32_t piv = c;
        for (int32_t i = c + 1; i < P; ++i)
            if (fabs(A[i + (size_t)P * c]) > fabs(A[piv + (size_t)P * c])) piv = i;
        for (int32_t j = 0; j < P; ++j) {
            std::swap(A[c + (size_t)P * j], A[piv + (size_t)P * j]);
            std::swap(I[c + (size_t)P * j], I[piv + (size_t)P * j]);
        }
        std::swap(r[c], r[piv]);
        // Copied out first, because the loop below overwrites this entry of A when j reaches c.
        const double d = A[c + (size_t)P * c];
        for (int32_t j = 0; j < P; ++j) {
            A[c + (size_t)P * j] /= d;
            I[c + (size_t)P * j] /= d;
        }
        r[c] /= d;
        // Rows above the pivot are cleared too, so no back substitution is needed.
        for (int32_t i = 0; i < P; ++i) {
            if (i == c) continue;
            // Also copied before use: the entry becomes zero at j == c while later columns still
            // need the factor.
            const double f = A[i + (size_t)P * c];
            for (int32_t j = 0; j < P; ++j) {
                A[i + (size_t)P * j] -= f * A[c + (size_t)P * j];
                I[i + (size_t)P * j] -= f * I[c + (size_t)P * j];
            }
            r[i] -= f * r[c];
        }
    }
    if (inv != NULL) *inv = I;
    return r;
}

/* Ordinary least squares of y on the n x p matrix M: the fit. */
std::vector<double> ols_fit(const std::vector<double> &M, int32_t n, int32_t p,
                            const std::vector<double> &y, std::vector<double> *beta,
                            std::vector<double> *inv)
{
    // A collects M'M and r collects M'y. M needs full column rank, because solve cannot invert a
    // singular A.
    std::vector<double> A((size_t)p * p, 0.0), r((size_t)p, 0.0);
    for (int32_t a = 0; a < p; ++a) {
        for (int32_t b = 0; b < p; ++b)
            for (int32_t i = 0; i < n; ++i)
                A[a + (size_t)p * b] += M[i + (size_t)n * a] * M[i + (size_t)n * b];
        for (int32_t i = 0; i < n; ++i) r[a] += M[i + (size_t)n * a] * y[i];
    }
    // A model without columns fits zero everywhere, and inv is then left as the caller passed it.
    const std::vector<double> b = p > 0 ? solve(A, r, p, inv) : std::vector<double>();
    std::vector<double> fit((size_t)n, 0.0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t a = 0; a < p; ++a) fit[i] += M[i + (size_t)n * a] * b[a];
    if (beta != NULL) *beta = b;
    return fit;
}

/* The fit of y on the model under the null hypothesis of contrast k,
 * X null(c) (Winkler et al. 2014, Appendix A): the columns of
 * X (I - c'c / cc'), made orthonormal by Gram-Schmidt, dropping the ones
 * that vanish. */
std::vector<double> null_model_fit(const Study &s, int32_t k, const std::vector<double> &y)
{
    const int32_t N = s.N, P = s.P;
    // cc is the squared length of the contrast's row and divides below, so a contrast of zeros has
    // no null model here.
    double cc = 0.0;
    for (int32_t j = 0; j < P; ++j) cc += s.C[k + (size_t)s.K * j] * s.C[k + (size_t)s.K * j];
    std::vector<std::vector<double>> basis;
    for (int32_t j = 0; j < P; ++j) {
        std::vector<double> z((size_t)N, 0.0);
        for (int32_t a = 0; a < P; ++a) {
            // Entry (a, j) of I - c'c / cc'. For c = (1, -1), cc is 2 and each of the four entries
            // is 0.5, so both columns turn into the mean of the two groups' columns; the second
            // copy is dropped below.
            const double m =
                (a == j ? 1.0 : 0.0) - s.C[k + (size_t)s.K * a] * s.C[k + (size_t)s.K * j] / cc;
            for (int32_t i = 0; i < N; ++i) z[i] += s.X[i + (size_t)N * a] * m;
        }
        // The squared length before the projections, so that the test for a vanished column is
        // relative to the column's own scale.
        double before = 0.0;
        for (double x : z) before += x * x;
        // The projections are taken off one after the other from the z that remains, not from the
        // original column, which loses less accuracy to rounding.
        for (const std::vector<double> &q : basis) {
            double d = 0.0;
            for (int32_t i = 0; i < N; ++i) d += q[i] * z[i];
            for (int32_t i = 0; i < N; ++i) z[i] -= d * q[i];
        }
        double norm = 0.0;
        for (double x : z) norm += x * x;
        // These are squared lengths, so 1e-20 stands for a factor of 1e-10 in length. Written with
        // a negation, the test also drops a column whose length is NaN.
        if (!(norm > 1e-20 * (1.0 + before))) continue;
        for (double &x : z) x /= sqrt(norm);
        basis.push_back(z);
    }
    // With an orthonormal basis the fit is the sum of q (q'y). For one column and one contrast the
    // basis is empty and the fit is zero, so the whole of y gets rearranged.
    std::vector<double> fit((size_t)N, 0.0);
    for (const std::vector<double> &q : basis) {
        double d = 0.0;
        for (int32_t i = 0; i < N; ++i) d += q[i] * y[i];
        for (int32_t i = 0; i < N; ++i) fit[i] += d * q[i];
    }
    return fit;
}

/* Freedman-Lane t of one element for the rearrangement (perm, signs):
 * position i takes source row perm[i], sign signs[perm[i]]. */
double textbook_t(const Study &s, int32_t k, const std::vector<double> &y,
                  const std::vector<int32_t> &perm, const std::vector<double> &signs)
{
    const int32_t N = s.N, P = s.P;
    // The fit under the null holds the nuisance part, which must stay with its row while the
    // residuals move.
    const std::vector<double> fz = null_model_fit(s, k, y);
    std::vector<double> ys((size_t)N);
    // The sign belongs to the source row perm[i] and goes with its residual; the fit that is added
    // back is that of position i. With the identity and no flips ys is y again, up to rounding.
    for (int32_t i = 0; i < N; ++i) ys[i] = signs[perm[i]] * (y[perm[i]] - fz[perm[i]]) + fz[i];
    std::vector<double> beta, inv;
    // The rearranged data are fitted on the full model, not on the null one, and this gives the
    // residual variance and the contrast's estimate.
    const std::vector<double> fit = ols_fit(s.X, N, P, ys, &beta, &inv);
    double ss = 0.0, cb = 0.0, cvc = 0.0;
    for (int32_t i = 0; i < N; ++i) ss += (ys[i] - fit[i]) * (ys[i] - fit[i]);
    for (int32_t a = 0; a < P; ++a) {
        cb += s.C[k + (size_t)s.K * a] * beta[a];
        for (int32_t b = 0; b < P; ++b)
            cvc += s.C[k + (size_t)s.K * a] * inv[a + (size_t)P * b] * s.C[k + (size_t)s.K * b];
    }
    // The estimate over its standard error, with N - P residual degrees of freedom. That count
    // holds for an X of full column rank, which ols_fit needs in any case.
    return cb / sqrt(ss / (N - P) * cvc);
}

// Turns a value so that larger means more extreme in the tested direction: its size for two-sided,
// its negative for the negative tail.
double oriented(double x, int32_t tail) { return tail == 0 ? fabs(x) : (tail > 0 ? x : -x); }

std::vector<double> enhance(const std::vector<float> &t, const Links &links, double E, double H,
                            int32_t tail)
{
    std::vector<double> out(t.size(), 0.0);
    // A two-sided test goes through both branches, a one-sided test through one.
    if (tail >= 0) {
        const std::vector<double> pos = reference_tfce(t, links, E, H);
        for (size_t i = 0; i < t.size(); ++i) out[i] += pos[i];
    }
    if (tail <= 0) {
        std::vector<float> neg(t.size());
        // The negative side is enhanced on the negated map and then subtracted, so the result
        // keeps the sign of t, and oriented turns it round again for the negative tail.
        for (size_t i = 0; i < t.size(); ++i) neg[i] = -t[i];
        const std::vector<double> n = reference_tfce(neg, links, E, H);
        for (size_t i = 0; i < t.size(); ++i) out[i] -= n[i];
    }
    return out;
}

// What brute_force returns. The arrays are V x K column-major like those of Out, so the two can be
// compared entry by entry.
struct Reference {
    std::vector<float> t;
    std::vector<double> tfce, p_fwe, p_unc, p_fwe_t;
    std::vector<double> p_unc_t, p_cfwe, p_cfwe_t; /* the family: all K contrasts */
};

/* Benjamini-Hochberg as its paper states it: for the m p-values sorted
 * ascending, the adjusted p of the i-th is the smallest of p_(j) m / j over
 * j >= i, at most 1; elements outside the mask get 1. */
std::vector<double> reference_bh(const std::vector<double> &p, const std::vector<uint8_t> &mask,
                                 size_t at, size_t V)
{
    // Each p keeps its element's index, so the adjusted values can be put back in map order after
    // the sort. at is the offset of the contrast's column in p.
    std::vector<std::pair<double, size_t>> in;
    for (size_t v = 0; v < V; ++v)
        if (mask[v]) in.push_back({p[at + v], v});
    // Equal p-values end up in index order, which does not matter: they get the same adjusted
    // value, since the smallest ratio is sought among all later ranks.
    std::sort(in.begin(), in.end());
    const size_t m = in.size();
    std::vector<double> out(V, 1.0);
    for (size_t i = 0; i < m; ++i) {
        double best = 1.0;
        // j + 1 is the rank counted from one. For p = 0.01, 0.03, 0.04 and m = 3 the ratios are
        // 0.03, 0.045 and 0.04, so the adjusted values are 0.03, 0.04 and 0.04: the second takes
        // the smaller ratio of the third.
        for (size_t j = i; j < m; ++j)
            best = std::min(best, in[j].first * ((double)m / (double)(j + 1)));
        out[in[i].second] = best;
    }
    return out;
}

/* Every permutation (all N!, with repeats of equivalent ones) and/or every
 * sign pattern; p-values over all of them. */
Reference brute_force(const Study &s, int32_t scheme, int32_t tail, double E, double H)
{
    const int32_t V = s.V, N = s.N;
    std::vector<std::vector<int32_t>> perms;
    std::vector<int32_t> p((size_t)N);
    // Ascending order is the identity and also the first permutation in next_permutation's order,
    // so the identity is perms[0] and the loop below visits all N! of them.
    for (int32_t i = 0; i < N; ++i) p[i] = i;
    // For flips alone the condition stops after the identity has been stored once.
    do perms.push_back(p);
    while (scheme != STUDY_FLIP && std::next_permutation(p.begin(), p.end()));
    // The patterns are the bits of an int32, so this is for very small N; six rows give 64
    // patterns.
    const int32_t patterns = scheme == STUDY_PERM ? 1 : 1 << N;
    Reference ref;
    ref.t.assign((size_t)V * s.K, 0);
    ref.tfce.assign((size_t)V * s.K, 0);
    ref.p_fwe.assign((size_t)V * s.K, 0);
    ref.p_unc.assign((size_t)V * s.K, 0);
    ref.p_fwe_t.assign((size_t)V * s.K, 0);
    ref.p_unc_t.assign((size_t)V * s.K, 0);
    /* each rearrangement's maxima, per contrast, for the family */
    std::vector<std::vector<double>> top_tfce((size_t)s.K), top_t((size_t)s.K);
    for (int32_t k = 0; k < s.K; ++k) {
        std::vector<std::vector<float>> tmaps;
        std::vector<std::vector<double>> maps;
        // The order of the two loops puts the identity without flips at index 0, which the code
        // below reads as the observed data. The order is the same for each contrast, so index r
        // names one rearrangement across them.
        for (const auto &perm : perms)
            for (int32_t m = 0; m < patterns; ++m) {
                std::vector<double> signs((size_t)N, 1.0);
                // Bit i of m flips row i: m = 5 flips rows 0 and 2, and m = 0 flips none.
                for (int32_t i = 0; i < N; ++i)
                    if ((m >> i) & 1) signs[i] = -1.0;
                std::vector<float> t((size_t)V);
                for (int32_t v = 0; v < V; ++v) {
                    std::vector<double> y((size_t)N);
                    // The values of one element lie V apart in y, so they are gathered into a
                    // vector of length N first.
                    for (int32_t j = 0; j < N; ++j) y[j] = s.y[v + (size_t)V * j];
                    // Narrowed to float like the maps of the core. That can also absorb the
                    // last-bit differences between equivalent rearrangements, which have to tie in
                    // the counts.
                    t[v] = (float)textbook_t(s, k, y, perm, signs);
                }
                maps.push_back(enhance(t, s.links, E, H, tail));
                tmaps.push_back(t);
            }
        // Equivalent permutations are counted as often as they occur. Six rows in two groups of
        // three give 720 permutations, 36 for each of 20 distinct ones, so 36c / 720 and c / 20
        // are the same quotient and round to the same double.
        const double n = (double)maps.size();
        for (size_t r = 0; r < maps.size(); ++r) {
            // An enhanced value turned to the tested side is not below zero, so 0 is a proper
            // start. The largest one-sided t can be negative, so that maximum has to start at
            // minus infinity.
            double mx = 0, mt = -INFINITY;
            for (int32_t u = 0; u < V; ++u) {
                mx = std::max(mx, oriented(maps[r][u], tail));
                mt = std::max(mt, oriented(tmaps[r][u], tail));
            }
            top_tfce[k].push_back(mx);
            top_t[k].push_back(mt);
        }
        for (int32_t v = 0; v < V; ++v) {
            // Index 0 is the identity, so these are the observed values.
            const double obs = oriented(maps[0][v], tail), obs_t = oriented(tmaps[0][v], tail);
            double c = 0, cf = 0, cft = 0, ct = 0;
            // The observed arrangement is among those counted and ties count too, so no p-value
            // can be below 1 / n.
            for (size_t r = 0; r < maps.size(); ++r) {
                double mx = 0, mt = -INFINITY;
                for (int32_t u = 0; u < V; ++u) {
                    mx = std::max(mx, oriented(maps[r][u], tail));
                    mt = std::max(mt, oriented(tmaps[r][u], tail));
                }
                c += oriented(maps[r][v], tail) >= obs;
                // A rearrangement counts against an element when its largest value anywhere in the
                // map reaches that element's observed value, which is the correction for testing
                // many elements.
                cf += mx >= obs;
                cft += mt >= obs_t;
                ct += oriented(tmaps[r][v], tail) >= obs_t;
            }
            ref.p_unc_t[v + (size_t)V * k] = ct / n;
            ref.t[v + (size_t)V * k] = tmaps[0][v];
            ref.tfce[v + (size_t)V * k] = maps[0][v];
            ref.p_unc[v + (size_t)V * k] = c / n;
            ref.p_fwe[v + (size_t)V * k] = cf / n;
            ref.p_fwe_t[v + (size_t)V * k] = cft / n;
        }
    }
    /* across the contrasts: each rearrangement's largest maximum over them */
    ref.p_cfwe.assign((size_t)V * s.K, 0);
    ref.p_cfwe_t.assign((size_t)V * s.K, 0);
    // The lists of the contrasts are equally long, because each contrast went through the same
    // rearrangements.
    const size_t R = top_tfce[0].size();
    for (int32_t k = 0; k < s.K; ++k)
        for (int32_t v = 0; v < V; ++v) {
            const size_t i = v + (size_t)V * k;
            double c = 0, ct = 0;
            for (size_t r = 0; r < R; ++r) {
                // The maximum is taken over the contrasts within one rearrangement and never
                // across rearrangements, so the dependence between contrasts is kept.
                double mx = -INFINITY, mt = -INFINITY;
                for (int32_t j = 0; j < s.K; ++j) {
                    mx = std::max(mx, top_tfce[j][r]);
                    mt = std::max(mt, top_t[j][r]);
                }
                c += mx >= oriented(ref.tfce[i], tail);
                ct += mt >= oriented(ref.t[i], tail);
            }
            ref.p_cfwe[i] = c / (double)R;
            ref.p_cfwe_t[i] = ct / (double)R;
        }
    return ref;
}

/* ---------------- fixtures ---------------- */

/* Data with an effect in the first third of the elements; no element is
 * all zero, so the default mask holds every element. */
void fill_data(Study *s, uint64_t seed, double effect)
{
    // Call this after the geometry and the design are set: it reads V, N and X. The same seed and
    // sizes give the same data.
    Rng r = {seed};
    s->y.assign((size_t)s->V * s->N, 0.0);
    // One draw per value with elements running fastest, so the order of these loops is part of
    // what a seed means.
    for (int32_t j = 0; j < s->N; ++j)
        for (int32_t v = 0; v < s->V; ++v)
            s->y[v + (size_t)s->V * j] =
                (rng_unit(&r) - 0.5) * 2.0 + (v < s->V / 3 ? effect * s->X[j] : 0.0) + 0.01;
}

void set_grid(Study *s, int32_t nx, int32_t ny, int32_t nz)
{
    s->kind = STUDY_GRID;
    s->nx = nx;
    s->ny = ny;
    s->nz = nz;
    s->V = nx * ny * nz;
    // Links at the default connectivity. A test that sets another one must replace them, as
    // AtEachGridConnectivity does.
    s->links = reference_grid_links(nx, ny, nz);
}

void set_mesh(Study *s, int32_t V, uint64_t seed)
{
    Rng r = {seed};
    // One list of faces feeds both sides: the core gets it as three columns and the brute force
    // gets the links made from it. For 24 vertices it holds 36 faces.
    const std::vector<Face> f = random_faces(&r, V, V + V / 2);
    s->kind = STUDY_FACES;
    s->V = V;
    s->faces = faces_column_major(f);
    s->links = reference_mesh_links(f, V);
}

/* A random symmetric graph, given to the core as compressed columns with
 * a diagonal entry and the lists unsorted, which it must drop and sort. */
void set_graph(Study *s, int32_t V, uint64_t seed)
{
    Rng r = {seed};
    s->kind = STUDY_GRAPH;
    s->V = V;
    s->links.assign((size_t)V, {});
    // 2 V attempts, of which loops and repeated edges are dropped, so the graph can have fewer
    // edges than that and some vertices may have none.
    for (int32_t e = 0; e < 2 * V; ++e) {
        const int32_t a = rng_below(&r, V), b = rng_below(&r, V);
        if (a == b || std::find(s->links[a].begin(), s->links[a].end(), b) != s->links[a].end())
            continue;
        // Each edge is entered at both ends, which keeps the graph symmetric as the core requires.
        s->links[a].push_back(b);
        s->links[b].push_back(a);
    }
    // Compressed columns: the neighbours of v are list[offsets[v]] up to but not including
    // list[offsets[v + 1]], so offsets starts with 0 and ends with V + 1 entries.
    s->offsets.assign(1, 0);
    s->list.clear();
    for (int32_t v = 0; v < V; ++v) {
        std::vector<int32_t> l = s->links[v];
        // The list is turned round before it is written out, and the reference links are sorted
        // only at the end, so the core receives another order than the brute force uses.
        std::reverse(l.begin(), l.end());
        for (int32_t q : l) s->list.push_back(q);
        // Each third vertex also gets an entry for itself, at the end of its list.
        if (v % 3 == 0) s->list.push_back(v);
        s->offsets.push_back((int64_t)s->list.size());
    }
    for (auto &l : s->links) std::sort(l.begin(), l.end());
}

// C is K x P by columns. With K = 2 and P = 3, {1, 0, 0, 0, 0, 1} means the contrasts (1, 0, 0)
// and (0, 0, 1).
void set_design(Study *s, int32_t N, int32_t P, const std::vector<double> &X, int32_t K,
                const std::vector<double> &C)
{
    s->N = N;
    s->P = P;
    s->X = X;
    s->K = K;
    s->C = C;
}

/* ---------------- tests ---------------- */

std::vector<double> column(int32_t N, const std::vector<int32_t> &ones)
{
    // An indicator column; the rows in ones count from zero.
    std::vector<double> c((size_t)N, 0.0);
    for (int32_t i : ones) c[i] = 1.0;
    return c;
}

std::vector<double> concat(std::vector<std::vector<double>> cols)
{
    // Columns laid end to end make the column-major matrix. They must be equally long, which is
    // not checked here.
    std::vector<double> x;
    for (auto &c : cols) x.insert(x.end(), c.begin(), c.end());
    return x;
}

// Small designs whose rearrangements can all be enumerated; make_study holds the numbers behind
// them.
enum Design { ONE_SAMPLE, TWO_GROUPS, TWO_GROUPS_SMALL, COVARIATE };
enum Geometry { GRID, MESH, GRAPH };

// Geometry, then design, then data, because fill_data reads V, N and X. Each geometry has 24
// elements, a number that the messages expected in the planning tests repeat.
Study make_study(Design d, Geometry g, uint64_t seed)
{
    Study s;
    if (g == GRID) set_grid(&s, 4, 3, 2);
    if (g == MESH) set_mesh(&s, 24, seed + 1);
    if (g == GRAPH) set_graph(&s, 24, seed + 2);
    switch (d) {
    // A design of ones with contrast 1 leaves no nuisance column, so flips rearrange the data
    // themselves.
    case ONE_SAMPLE: set_design(&s, 6, 1, std::vector<double>(6, 1.0), 1, {1.0}); break;
    case TWO_GROUPS:
        set_design(&s, 6, 2, concat({column(6, {0, 2, 4}), column(6, {1, 3, 5})}), 1, {1.0, -1.0});
        break;
    case TWO_GROUPS_SMALL:
        // Four rows only, so that permutations combined with flips stay few: 6 distinct groupings
        // times 16 sign patterns is 96.
        set_design(&s, 4, 2, concat({column(4, {0, 1}), column(4, {2, 3})}), 1, {1.0, -1.0});
        break;
    case COVARIATE:
        /* group, intercept, covariate; two contrasts, each with the other
         * columns as nuisance */
        set_design(
            &s, 5, 3,
            concat({column(5, {0, 1}), std::vector<double>(5, 1.0), {0.3, -1.2, 0.8, 2.0, -0.4}}),
            2, {1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
        break;
    }
    fill_data(&s, seed, 1.2);
    return s;
}

TEST(StudyGenerator, FirstValuesArePinned)
{
    /* key 0 for (seed 0, k 0) makes draw 0 SplitMix64's first output from
     * state 0, the published value */
    EXPECT_EQ(study_draw(0, 0, 0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(study_draw(0, 2, 0), 0x46B73E79F0C37C00ull);
    EXPECT_EQ(study_draw(0, 2, 1), 0x374327C63D0CC8A6ull);
    EXPECT_EQ(study_draw(12345, 7, 3), 0x1B04979DC9B2EABBull);
    uint64_t d = 0;
    std::vector<uint64_t> b;
    // The counter d is carried from call to call, so each value starts from the draw where the one
    // before ended. The bounds run from 2 to 7, and each expected value lies below its own.
    for (int i = 0; i < 6; ++i) b.push_back(study_bounded(7, 3, &d, (uint64_t)(i + 2)));
    EXPECT_EQ(b, std::vector<uint64_t>({0, 2, 1, 1, 3, 6}));
    /* rearrangement 2 of a 10-row permutation study and of a flip study */
    Study s;
    // Two elements are enough here: the study is planned and asked for its rearrangements, but
    // never run.
    set_grid(&s, 2, 1, 1);
    set_design(&s, 10, 2, concat({column(10, {0, 1, 2, 3, 4}), column(10, {5, 6, 7, 8, 9})}), 1,
               {1.0, -1.0});
    fill_data(&s, 1, 0.0);
    const StudyInput in = input_of(s);
    StudyOptions o = options(100, STUDY_BOTH, 0, 1);
    StudyPlan plan;
    char msg[STUDY_MESSAGE_BYTES];
    ASSERT_EQ(study_plan(&in, &o, &plan, msg), STUDY_OK) << msg;
    std::vector<int32_t> perm(10), scratch(32);
    std::vector<double> signs(10);
    // Rearrangement 2 is asked for before 1, so the results must follow from the number alone and
    // not from the order of the calls.
    study_rearrangement(&plan, 2, perm.data(), signs.data(), scratch.data());
    EXPECT_EQ(perm, std::vector<int32_t>({5, 3, 8, 2, 4, 1, 7, 9, 6, 0}));
    EXPECT_EQ(signs, std::vector<double>({1, 1, -1, -1, -1, -1, -1, -1, 1, -1}));
    // Number 1 is the identity in a study of random rearrangements too.
    study_rearrangement(&plan, 1, perm.data(), signs.data(), scratch.data());
    EXPECT_EQ(perm, std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(signs, std::vector<double>(10, 1.0));
    study_plan_free(&plan);
}

/* An exhaustive study's result against its brute force: the maps to
 * rounding, the p-values exactly. */
void expect_brute_force(const Study &s, const Out &out, const Reference &ref)
{
    // The tolerance is relative for large values and absolute near zero. The enhanced maps get a
    // wider one than the t maps.
    for (size_t i = 0; i < ref.t.size(); ++i) {
        EXPECT_NEAR(out.t[i], ref.t[i], 1e-5 * (1.0 + fabs(ref.t[i]))) << i;
        EXPECT_NEAR(out.tfce[i], ref.tfce[i], 1e-4 * (1.0 + fabs(ref.tfce[i]))) << i;
    }
    // The p-values are ratios of small whole numbers, so they can be compared exactly, provided
    // both sides settle each tie in the same way.
    EXPECT_EQ(out.p_unc, ref.p_unc);
    EXPECT_EQ(out.p_fwe, ref.p_fwe);
    EXPECT_EQ(out.p_fwe_t, ref.p_fwe_t);
    for (size_t i = 0; i < out.counts.size(); ++i)
        EXPECT_EQ(out.p_unc[i], out.counts[i] / (double)out.n_perm);
    // These are read by name from the table. The two p_cfwe arrays are filled only when the study
    // ran with correct_contrasts set, so callers must set it.
    EXPECT_EQ(out["p_unc_t"], ref.p_unc_t);
    EXPECT_EQ(out["p_cfwe"], ref.p_cfwe);
    EXPECT_EQ(out["p_cfwe_t"], ref.p_cfwe_t);
    for (int32_t k = 0; k < s.K; ++k) {
        const size_t at = (size_t)s.V * k;
        // Computed from the reference's p-values and the core's mask, one contrast at a time,
        // since the adjustment is made within each contrast.
        const std::vector<double> bh = reference_bh(ref.p_unc, out.mask, at, s.V),
                                  bh_t = reference_bh(ref.p_unc_t, out.mask, at, s.V);
        for (int32_t v = 0; v < s.V; ++v) {
            // Equal to a few units in the last place and not exactly, since the products can be
            // formed in another order.
            EXPECT_DOUBLE_EQ(out["p_fdr"][at + v], bh[v]) << v;
            EXPECT_DOUBLE_EQ(out["p_fdr_t"][at + v], bh_t[v]) << v;
        }
    }
}

struct ExhaustiveCase {
    const char *name;
    Design design;
    Geometry geometry;
    int32_t scheme;
    int32_t tail;
    // The number of different rearrangements that the core should enumerate, worked out by hand
    // for each design.
    int64_t distinct;
};

TEST(StudyExhaustive, EqualsTheBruteForceOverEveryRearrangement)
{
    // The last numbers are 2^6 = 64 flips, 6! / (3! 3!) = 20 groupings, 6 * 16 = 96 for both on
    // four rows, 5! = 120 orders of a covariate with distinct values, and 2^5 = 32 flips.
    const ExhaustiveCase cases[] = {
        {"one sample, flips, grid, two-sided", ONE_SAMPLE, GRID, STUDY_FLIP, 0, 64},
        {"one sample, flips, mesh, positive", ONE_SAMPLE, MESH, STUDY_FLIP, 1, 64},
        {"one sample, flips, graph, negative", ONE_SAMPLE, GRAPH, STUDY_FLIP, -1, 64},
        {"two groups, permutations, grid", TWO_GROUPS, GRID, STUDY_PERM, 0, 20},
        {"two groups, permutations, mesh, positive", TWO_GROUPS, MESH, STUDY_PERM, 1, 20},
        {"two groups, permutations, graph", TWO_GROUPS, GRAPH, STUDY_PERM, 0, 20},
        {"two groups, both, grid", TWO_GROUPS_SMALL, GRID, STUDY_BOTH, 0, 96},
        {"two groups, both, graph, positive", TWO_GROUPS_SMALL, GRAPH, STUDY_BOTH, 1, 96},
        {"covariate nuisance, permutations, grid", COVARIATE, GRID, STUDY_PERM, 0, 120},
        {"covariate nuisance, permutations, mesh", COVARIATE, MESH, STUDY_PERM, 1, 120},
        {"covariate nuisance, flips, graph", COVARIATE, GRAPH, STUDY_FLIP, 0, 32},
    };
    for (const ExhaustiveCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Study s = make_study(c.design, c.geometry, 11);
        // 500 is more than the number of rearrangements of any case, so the core enumerates them
        // all and reports the smaller number as n_perm.
        StudyOptions o = options(500, c.scheme, c.tail, 3);
        // Without this the p_cfwe arrays would have size zero and the comparison with the family
        // would fail.
        o.correct_contrasts = 1;
        const Out out = run(s, o);
        ASSERT_EQ(out.status, STUDY_OK) << out.message;
        EXPECT_TRUE(out.exhaustive);
        EXPECT_EQ(out.n_perm, c.distinct);
        // options leaves E and H at the defaults, which depend on the geometry; the brute force
        // has to be given the same values by hand.
        const double E = c.geometry == GRID ? 0.5 : 1.0;
        expect_brute_force(s, out, brute_force(s, c.scheme, c.tail, E, 2.0));
    }
}

/* A grid at 6- and 18-connectivity against the brute force over the same
 * connectivity's links (at 6 the maps differ from 26's on this grid; at
 * 18 they need not). */
TEST(StudyExhaustive, AtEachGridConnectivity)
{
    const struct {
        const char *name;
        Design design;
        int32_t scheme, tail;
    } cases[] = {{"one sample, flips, two-sided", ONE_SAMPLE, STUDY_FLIP, 0},
                 {"two groups, permutations, positive", TWO_GROUPS, STUDY_PERM, 1}};
    for (int32_t conn : {6, 18})
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(conn);
            Study s = make_study(c.design, GRID, 11);
            // The links must be rebuilt for the connectivity under test, since set_grid made them
            // for the default.
            s.links = reference_grid_links(s.nx, s.ny, s.nz, conn);
            StudyOptions o = options(500, c.scheme, c.tail, 3);
            o.connectivity = conn;
            o.correct_contrasts = 1;
            const Out out = run(s, o);
            ASSERT_EQ(out.status, STUDY_OK) << out.message;
            EXPECT_TRUE(out.exhaustive);
            expect_brute_force(s, out, brute_force(s, c.scheme, c.tail, 0.5, 2.0));
            // Shows that the option has an effect: if it were ignored, both runs would give the
            // same map.
            if (conn == 6) {
                EXPECT_NE(out.tfce, run(s, options(500, c.scheme, c.tail, 3)).tfce);
            }
        }
}

/* Random rearrangements, each checked through its map maximum of |t|
 * against the textbook construction for the same permutation and signs. */
TEST(StudyFreedmanLane, MatchesTheTextbookConstruction)
{
    Study s;
    set_grid(&s, 3, 3, 2);
    // With 12 rows the possible rearrangements far exceed the 40 asked for, so the core draws them
    // at random, which is checked below.
    const int32_t N = 12;
    set_design(&s, N, 3,
               concat({column(N, {0, 1, 2, 3, 4, 5}),
                       std::vector<double>((size_t)N, 1.0),
                       {0.5, -1, 2, 0.1, 0.7, -0.3, 1.5, -2, 0.2, 0.9, -0.8, 1.1}}),
               2, {1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
    fill_data(&s, 5, 0.8);
    for (int32_t scheme : {STUDY_PERM, STUDY_FLIP, STUDY_BOTH}) {
        SCOPED_TRACE(scheme);
        const StudyOptions o = options(40, scheme, 0, 2);
        const Out out = run(s, o);
        ASSERT_EQ(out.status, STUDY_OK) << out.message;
        ASSERT_FALSE(out.exhaustive);
        const StudyInput in = input_of(s);
        // A second plan from the same input and options yields the rearrangements that the run
        // used, so each can be built again outside the core.
        StudyPlan plan;
        char msg[STUDY_MESSAGE_BYTES];
        ASSERT_EQ(study_plan(&in, &o, &plan, msg), STUDY_OK);
        // Scratch for 2 N + 2 entries, enough for a study without blocks.
        std::vector<int32_t> perm((size_t)N), scratch((size_t)2 * N + 2);
        std::vector<double> signs((size_t)N);
        for (int64_t k = 1; k <= 40; ++k) {
            study_rearrangement(&plan, k, perm.data(), signs.data(), scratch.data());
            for (int32_t c = 0; c < s.K; ++c) {
                double mx = 0.0;
                for (int32_t v = 0; v < s.V; ++v) {
                    std::vector<double> y((size_t)N);
                    for (int32_t j = 0; j < N; ++j) y[j] = s.y[v + (size_t)s.V * j];
                    const double t = textbook_t(s, c, y, perm, signs);
                    // Rounded to float first, like the core's maps, and then compared as a double.
                    mx = std::max(mx, fabs((double)(float)t));
                    // Number 1 is the identity, so its t values are also those of the observed
                    // map.
                    if (k == 1) {
                        EXPECT_NEAR(out.t[v + (size_t)s.V * c], t, 1e-5 * (1 + fabs(t)));
                    }
                }
                // Rearrangements count from 1 but rows from 0, and contrast c starts 40 entries
                // further on for each contrast before it.
                EXPECT_NEAR(out.null_t[(size_t)(k - 1) + 40 * (size_t)c], mx, 1e-5 * (1 + mx))
                    << "k " << k << " contrast " << c;
            }
        }
        study_plan_free(&plan);
    }
}

/* A rank-deficient design (two group columns and an intercept) gives the
 * t of the full-rank one through the pseudo-inverse. */
TEST(StudyDesign, RankDeficientEqualsFullRank)
{
    // The second design adds an intercept equal to the sum of the two group columns. Both span the
    // same space, so the fit and the group difference cannot differ.
    Study full, deficient;
    set_grid(&full, 3, 2, 2);
    set_grid(&deficient, 3, 2, 2);
    const int32_t N = 8;
    const std::vector<double> g1 = column(N, {0, 1, 2, 3}), g2 = column(N, {4, 5, 6, 7});
    set_design(&full, N, 2, concat({g1, g2}), 1, {1.0, -1.0});
    set_design(&deficient, N, 3, concat({g1, g2, std::vector<double>((size_t)N, 1.0)}), 1,
               {1.0, -1.0, 0.0});
    fill_data(&full, 9, 1.0);
    // Both studies must have the very same data, so the numbers are copied.
    deficient.y = full.y;
    const Out a = run(full, options(100, STUDY_PERM, 0, 1));
    const Out b = run(deficient, options(100, STUDY_PERM, 0, 1));
    ASSERT_EQ(a.status, STUDY_OK) << a.message;
    ASSERT_EQ(b.status, STUDY_OK) << b.message;
    // 8! / (4! 4!) = 70 is below the 100 asked for, so both are enumerated in full. The nulls can
    // then be compared row by row.
    EXPECT_EQ(a.n_perm, 70);
    EXPECT_EQ(b.n_perm, 70);
    for (size_t i = 0; i < a.t.size(); ++i) EXPECT_NEAR(a.t[i], b.t[i], 1e-5 * (1 + fabs(a.t[i])));
    for (size_t i = 0; i < a.null_t.size(); ++i)
        EXPECT_NEAR(a.null_t[i], b.null_t[i], 1e-5 * (1 + a.null_t[i]));
}

// Larger than the studies for the brute force: 120 or 150 elements and 10 rows, with an intercept
// and a covariate that are each tested by a contrast of their own.
Study threads_study(Geometry g)
{
    Study s;
    if (g == GRID) set_grid(&s, 6, 5, 4);
    if (g == MESH) set_mesh(&s, 150, 3);
    if (g == GRAPH) set_graph(&s, 150, 4);
    const int32_t N = 10;
    set_design(&s, N, 2,
               concat({std::vector<double>((size_t)N, 1.0),
                       {0.1, 0.4, -0.2, 1.0, 0.3, -0.7, 0.8, 0.0, -1.1, 0.5}}),
               2, {1.0, 0.0, 0.0, 1.0});
    fill_data(&s, 21, 0.9);
    return s;
}

// Exact comparison throughout, with no tolerance. The ASSERTs leave this function only, so the
// calling test goes on with its next case.
void expect_same(const Out &a, const Out &b)
{
    ASSERT_EQ(a.status, STUDY_OK) << a.message;
    ASSERT_EQ(b.status, STUDY_OK) << b.message;
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.tfce, b.tfce);
    EXPECT_EQ(a.p_fwe, b.p_fwe);
    EXPECT_EQ(a.p_unc, b.p_unc);
    EXPECT_EQ(a.p_fwe_t, b.p_fwe_t);
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.null_tfce, b.null_tfce);
    EXPECT_EQ(a.null_t, b.null_t);
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.digest[0], b.digest[0]);
    EXPECT_EQ(a.digest[1], b.digest[1]);
    // Compares the names and the contents of the arrays bound through the table.
    EXPECT_EQ(a.more, b.more);
}

TEST(StudyRun, BitIdenticalForEveryThreadCount)
{
    for (Geometry g : {GRID, MESH, GRAPH}) {
        SCOPED_TRACE(g);
        const Study s = threads_study(g);
        const Out one = run(s, options(300, STUDY_SCHEME_DEFAULT, 0, 1));
        // 256 is the largest thread count that the options allow, and 15 is not a divisor of the
        // 300 rearrangements per contrast beyond an even split of 20.
        for (int32_t threads : {2, 15, 256})
            expect_same(one, run(s, options(300, STUDY_SCHEME_DEFAULT, 0, threads)));
    }
}

/* Every form of the statistic's kernel the processor has (the baseline,
 * AVX2, AVX-512) gives the same maps, nulls and counts, bit for bit, over
 * designs that take each of its paths: t and F, rank 1 and more, nuisance,
 * single and double data, a mask with holes (blocks of scattered
 * elements), element counts that leave a part block narrower than a
 * vector group, claims whose weight rows do not fill a group of four, and
 * variance groups (their own path, which the forms must leave alone). */
TEST(StudyRun, EveryKernelFormGivesTheSameBits)
{
    struct Case {
        const char *name;
        int32_t nx, ny, nz, N;
        Design design; /* the covariate design's, widened to N rows */
        // Flags, 0 or 1, except that holes and single act on the data only after fill_data has
        // made them.
        int32_t ftest, holes, single, vg;
        int64_t n_perm;
    } cases[] = {
        {"one sample, 2 blocks and a part", 7, 5, 3, 7, ONE_SAMPLE, 0, 0, 0, 0, 203},
        {"fewer elements than a group", 3, 3, 2, 9, ONE_SAMPLE, 0, 0, 1, 0, 61},
        {"covariate, two contrasts and their F", 9, 8, 3, 13, COVARIATE, 1, 0, 0, 0, 157},
        {"the same, a mask with holes, single", 9, 8, 3, 13, COVARIATE, 1, 1, 1, 0, 157},
        {"two groups, many subjects", 6, 6, 6, 70, TWO_GROUPS, 0, 1, 0, 0, 45},
        {"variance groups", 6, 5, 4, 12, TWO_GROUPS, 1, 0, 0, 1, 97},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Study s;
        set_grid(&s, c.nx, c.ny, c.nz);
        const int32_t N = c.N;
        // half alternates between the two groups and cov is a fixed smooth series without a random
        // draw, so the designs are the same on each run and for any N.
        std::vector<double> half((size_t)N, 0.0), cov((size_t)N), one((size_t)N, 1.0);
        for (int32_t i = 0; i < N; ++i) {
            half[i] = i % 2;
            cov[i] = sin(1.7 * i) + 0.1 * i;
        }
        if (c.design == ONE_SAMPLE) set_design(&s, N, 1, one, 1, {1.0});
        if (c.design == TWO_GROUPS)
            set_design(&s, N, 3, concat({half, one, cov}), 1, {1.0, 0.0, 0.0});
        if (c.design == COVARIATE)
            set_design(&s, N, 3, concat({half, one, cov}), 2, {1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
        if (c.ftest) {
            // One F-test that takes in all K contrasts; for the two-group design that is a single
            // contrast, and so an F of rank 1.
            s.J = 1;
            s.ftests.assign((size_t)s.K, 1.0);
        }
        fill_data(&s, 31, 0.8);
        if (c.holes) /* every fifth element all zero: out of the default mask */
            for (int32_t v = 0; v < s.V; v += 5)
                for (int32_t j = 0; j < N; ++j) s.y[v + (size_t)s.V * j] = 0.0;
        // The rows are split in the middle into groups 1 and 2, which does not follow the
        // alternating design column, so each group holds rows of both halves of the design.
        if (c.vg) {
            s.vg.resize((size_t)N);
            for (int32_t j = 0; j < N; ++j) s.vg[j] = j < N / 2 ? 1 : 2;
        }
        // Variance groups go with flips, because permutations that move rows across the groups are
        // refused, as the planning tests show.
        const StudyOptions o = options(c.n_perm, c.vg ? STUDY_FLIP : STUDY_PERM, 0, 3);
        // Copied after the holes were made, so the single data have the same zeros.
        if (c.single) s.y_single.assign(s.y.begin(), s.y.end());
        // Form 0 is the baseline and serves as the reference for the wider ones.
        const Out base = run(s, o, 0);
        // Goes up to the widest form that the processor supports; on one with the baseline alone
        // the loop body does not run.
        for (int32_t form = 1; form <= wide_level(); ++form) {
            SCOPED_TRACE(form);
            expect_same(base, run(s, o, form));
        }
    }
}

/* Y over the mask's elements only, in ascending order, is the whole Y with
 * zeros outside the mask: the same maps, nulls, p-values and digest, in
 * either precision, with and without a nuisance and clusters, for masks
 * with holes (entries other than 1 among them), of one element and of
 * every element (where the two forms are one), on a grid and a mesh. */
TEST(StudyMaskedY, EqualsTheWholeYWithZerosOutside)
{
    struct Case {
        const char *name;
        Geometry g;
        // Gives the mask entry of element v. Any nonzero value means inside, which the first case
        // uses by returning 1 or 2.
        uint8_t (*in)(int32_t v, int32_t V);
    } cases[] = {
        {"holes", GRID,
         [](int32_t v, int32_t) { return (uint8_t)(v % 7 == 3 || v % 5 == 0 ? 0 : 1 + v % 2); }},
        {"one voxel", GRID, [](int32_t v, int32_t) { return (uint8_t)(v == 37); }},
        {"all but the ends", GRID,
         [](int32_t v, int32_t V) { return (uint8_t)(v > 0 && v < V - 1); }},
        {"every voxel", GRID, [](int32_t, int32_t) { return (uint8_t)1; }},
        {"mesh holes", MESH, [](int32_t v, int32_t) { return (uint8_t)(v % 4 != 1); }},
    };
    for (const Case &c : cases)
        for (int32_t single = 0; single < 2; ++single) {
            SCOPED_TRACE(std::string(c.name) + (single ? ", single" : ", double"));
            // masked is copied before whole is changed, so both start from the same study.
            Study whole = threads_study(c.g), masked = whole;
            whole.mask.resize((size_t)whole.V);
            for (int32_t v = 0; v < whole.V; ++v) whole.mask[v] = c.in(v, whole.V);
            masked.mask = whole.mask;
            masked.y.clear();
            // Rows outside and elements inside, so the values are appended in the column-major
            // order of an M x N matrix with the elements ascending.
            for (int32_t j = 0; j < whole.N; ++j)
                for (int32_t v = 0; v < whole.V; ++v) {
                    // A reference, so the assignment of zero below changes whole.y itself.
                    double &x = whole.y[v + (size_t)whole.V * j];
                    if (whole.mask[v])
                        masked.y.push_back(x);
                    else
                        x = 0.0;
                }
            // What was kept, divided by the N columns, is the number of elements in the mask. For
            // the full mask it equals V.
            masked.M = (int32_t)(masked.y.size() / (size_t)whole.N);
            // Made after the zeros were written and the masked values collected, since these
            // arrays replace the double ones in the input.
            if (single) {
                whole.y_single.assign(whole.y.begin(), whole.y.end());
                masked.y_single.assign(masked.y.begin(), masked.y.end());
            }
            for (int32_t clusters = 0; clusters < 2; ++clusters) {
                // The loop variable also serves as the tail: the run without clusters is
                // two-sided, the one with clusters tests the positive side with a threshold of
                // 1.5.
                StudyOptions o = options(200, STUDY_SCHEME_DEFAULT, clusters, 3);
                if (clusters) o.cluster_threshold = 1.5;
                expect_same(run(whole, o), run(masked, o));
            }
        }
}

// The chunk points into o and copies nothing but the digest and the counters, so o must live until
// the merge is done. The range is passed in because an Out does not record it.
StudyChunk chunk_of(const Out &o, int64_t first, int64_t last, int32_t V, int32_t K, int32_t J = 0,
                    int32_t correct_contrasts = 0)
{
    StudyChunk c;
    memset(&c, 0, sizeof c);
    c.V = V;
    c.K = K;
    c.J = J;
    c.n_perm = o.n_perm;
    c.first = first;
    c.last = last;
    c.exhaustive = o.exhaustive;
    c.digest[0] = o.digest[0];
    c.digest[1] = o.digest[1];
    c.t = o.t.data();
    c.tfce = o.tfce.data();
    c.counts = o.counts.data();
    c.null_tfce = o.null_tfce.data();
    c.null_t = o.null_t.data();
    c.mask = o.mask.data();
    // Read by name from the table; an Out that did not come from a run through result_of would
    // throw here.
    c.counts_t = o["counts_t"].data();
    // Without F-tests these pointers stay null from the memset above.
    if (J > 0) {
        c.f = o.f.data();
        c.f_tfce = o.f_tfce.data();
        c.f_counts = o.f_counts.data();
        c.null_f_tfce = o.null_f_tfce.data();
        c.null_f = o.null_f.data();
        c.f_counts_f = o["f_counts_f"].data();
    }
    c.correct_contrasts = correct_contrasts;
    return c;
}

// Runs rearrangements first to last of a study of 300; 0 and 0 stand for all of them. The seed and
// the settings must agree between chunks that are to be merged.
Out chunk_run(const Study &s, int64_t first, int64_t last, uint64_t seed,
              int32_t correct_contrasts = 0, int32_t connectivity = 0)
{
    StudyOptions o = options(300, STUDY_PERM, 0, 4);
    o.connectivity = connectivity;
    o.first = first;
    o.last = last;
    o.seed = seed;
    o.correct_contrasts = correct_contrasts;
    return run(s, o);
}

Out merge(const std::vector<StudyChunk> &chunks, const Study &s)
{
    Out m;
    // study_merge_check sets this to the order in which the chunks follow one another; it is
    // handed on to study_merge and released here with free.
    int32_t *order = NULL;
    char msg[STUDY_MESSAGE_BYTES];
    m.status = study_merge_check(chunks.data(), (int32_t)chunks.size(), &order, msg);
    if (m.status != STUDY_OK) {
        m.message = msg;
        return m;
    }
    // chunks[0] is read only after the check has passed, because the check is what refuses an
    // empty list.
    m.n_perm = chunks[0].n_perm;
    m.exhaustive = chunks[0].exhaustive;
    m.digest[0] = chunks[0].digest[0];
    m.digest[1] = chunks[0].digest[1];
    StudySettings set;
    memset(&set, 0, sizeof set);
    // The only setting needed here: it decides whether the arrays across the contrasts exist. The
    // sizes are filled in by result_of.
    set.correct_contrasts = chunks[0].correct_contrasts;
    // A merged result has a row for each of the n_perm rearrangements, not just those of one
    // chunk. The digest pointer is null because the digest was taken from the first chunk above.
    const StudyResult r = result_of(m, s.V, s.K, s.J, chunks[0].n_perm, NULL, &set);
    m.status = study_merge(chunks.data(), (int32_t)chunks.size(), order, &r, msg);
    free(order);
    return m;
}

/* With F-tests and the correction across tests on, so that every array a
 * chunk carries and every p-value made from them is merged. */
TEST(StudyMerge, ChunksMergedEqualOneCall)
{
    Study s = threads_study(MESH);
    // One F-test over both contrasts. J and ftests have to be set before the runs, and J is passed
    // to chunk_of so that the F arrays go along.
    s.J = 1;
    s.ftests = {1.0, 1.0};
    for (int32_t cc : {0, 1}) {
        SCOPED_TRACE(cc);
        const Out whole = chunk_run(s, 0, 0, 3, cc);
        // The middle chunk holds the single rearrangement 101, the smallest chunk there can be.
        const Out a = chunk_run(s, 1, 100, 3, cc), b = chunk_run(s, 101, 101, 3, cc),
                  c = chunk_run(s, 102, 300, 3, cc);
        // Handed over out of order, so the merge has to sort them by their ranges.
        const std::vector<StudyChunk> chunks = {chunk_of(c, 102, 300, s.V, s.K, s.J, cc),
                                                chunk_of(a, 1, 100, s.V, s.K, s.J, cc),
                                                chunk_of(b, 101, 101, s.V, s.K, s.J, cc)};
        const Out merged = merge(chunks, s);
        expect_same(whole, merged);
        // expect_same does not look at these two named arrays, so they are compared here.
        EXPECT_EQ(whole.f, merged.f);
        EXPECT_EQ(whole.f_p_fwe, merged.f_p_fwe);
        // Shows that the arrays of the family exist exactly when the correction was asked for.
        EXPECT_EQ(whole.more.at("p_cfwe").size(), cc ? (size_t)s.V * s.K : 0u);
    }
}

/* With F-tests in the family, each rearrangement's maxima are put on the
 * scale of their own test's null first (the count of its rows at least as
 * large) and the family takes the smallest count: min-p, from the
 * definition, on the null rows the run kept. Every p across the family is
 * at least the test's own. */
TEST(StudyAcrossContrasts, WithFTestsIsMinPOverTheTests)
{
    Study s = threads_study(GRID);
    s.J = 1;
    s.ftests = {1.0, 1.0};
    StudyOptions o = options(200, STUDY_PERM, 0, 2);
    o.correct_contrasts = 1;
    const Out out = run(s, o);
    ASSERT_EQ(out.status, STUDY_OK) << out.message;
    const int64_t R = out.rows;
    // The family has the K contrasts and then the J F-tests: 2 + 1 = 3 tests, numbered c from 0.
    const int32_t T = s.K + s.J, V = s.V;
    // Pass 0 takes the enhanced maps and their maxima, pass 1 the raw t and F.
    for (int32_t pass = 0; pass < 2; ++pass) {
        std::vector<const double *> nulls;
        // The null of contrast c starts R entries further on for each contrast before it. The F
        // part needs no offset, because J is 1.
        for (int32_t c = 0; c < T; ++c)
            nulls.push_back(c < s.K ? (pass == 0 ? out.null_tfce : out.null_t).data() + R * c
                                    : (pass == 0 ? out.null_f_tfce : out.null_f).data());
        // How many of the test's own null rows reach x. Divided by R this is the test's own
        // corrected p-value, which puts t and F on one scale.
        auto count = [&](int32_t c, double x) {
            int64_t n = 0;
            for (int64_t r = 0; r < R; ++r) n += nulls[c][r] >= x;
            return n;
        };
        // For each rearrangement the smallest count over the tests, that is R times its smallest
        // p-value. R is a safe start because no count exceeds it.
        std::vector<int64_t> q((size_t)R);
        for (int64_t r = 0; r < R; ++r) {
            q[r] = R;
            for (int32_t c = 0; c < T; ++c) q[r] = std::min(q[r], count(c, nulls[c][r]));
        }
        for (int32_t c = 0; c < T; ++c)
            for (int32_t v = 0; v < V; ++v) {
                const float x = c < s.K ? (pass == 0 ? out.tfce : out.t)[v + (size_t)V * c]
                                        : (pass == 0 ? out.f_tfce : out.f)[v];
                // The contrasts are two-sided in this study, while an F has only its upper side,
                // hence tail 1.
                const int64_t mine = count(c, oriented(x, c < s.K ? 0 : 1));
                int64_t at_most = 0;
                // With R = 200 and mine = 10 the test's own p is 0.05. If 16 rearrangements have a
                // smallest count of at most 10, the p across the family is 16 / 200 = 0.08.
                for (int64_t r = 0; r < R; ++r) at_most += q[r] <= mine;
                const char *name = c < s.K ? (pass == 0 ? "p_cfwe" : "p_cfwe_t")
                                           : (pass == 0 ? "f_p_cfwe" : "f_p_cfwe_f");
                const char *own = c < s.K ? (pass == 0 ? "p_fwe" : "p_fwe_t")
                                          : (pass == 0 ? "f_p_fwe" : "f_p_fwe_f");
                const size_t i = v + (size_t)V * (c < s.K ? c : 0);
                EXPECT_EQ(out[name][i], (double)at_most / (double)R) << name << " " << v;
                const std::vector<double> &own_p = c < s.K
                                                       ? (pass == 0 ? out.p_fwe : out.p_fwe_t)
                                                       : (pass == 0 ? out.f_p_fwe : out.f_p_fwe_f);
                // A null row of this test that reaches x has a count of at most mine, so it is
                // among those counted in at_most. The family's p can therefore not be smaller.
                EXPECT_GE(out[name][i], own_p[i]) << own << " " << v;
            }
    }
}

/* At 6-connectivity too; and chunks of another connectivity do not merge
 * with them. */
TEST(StudyMerge, ChunksOfAConnectivityMergedEqualOneCall)
{
    const Study s = threads_study(GRID);
    const Out whole = chunk_run(s, 0, 0, 3, 0, 6);
    const Out a = chunk_run(s, 1, 120, 3, 0, 6), b = chunk_run(s, 121, 300, 3, 0, 6);
    // Again in reverse order, so the sorting is exercised at this connectivity too.
    expect_same(whole, merge({chunk_of(b, 121, 300, s.V, s.K), chunk_of(a, 1, 120, s.V, s.K)}, s));
    for (int32_t other : {0, 18}) {
        // The second chunk points into a temporary Out. It lives until the end of this whole
        // declaration, so the pointers are still good while merge runs.
        const Out m = merge({chunk_of(a, 1, 120, s.V, s.K),
                             chunk_of(chunk_run(s, 121, 300, 3, 0, other), 121, 300, s.V, s.K)},
                            s);
        EXPECT_EQ(m.status, STUDY_BAD_INPUT) << other;
    }
}

/* A study that leaves the connectivity at 26 (or says 26) keeps the digest
 * it had before the choice existed, pinned here, so its chunks still
 * merge; 6 and 18 each give another. */
TEST(StudyDigest, ConnectivityEntersOnlyAwayFromTwentySix)
{
    const Study s = make_study(ONE_SAMPLE, GRID, 11);
    uint64_t d[4][2];
    // 0 is the value of a study that does not choose a connectivity, which must mean 26.
    const int32_t conns[4] = {0, 26, 6, 18};
    for (int i = 0; i < 4; ++i) {
        StudyOptions o = options(500, STUDY_FLIP, 0, 3);
        o.connectivity = conns[i];
        const Out out = run(s, o);
        ASSERT_EQ(out.status, STUDY_OK) << out.message;
        d[i][0] = out.digest[0];
        d[i][1] = out.digest[1];
    }
    // These two words are what earlier saved chunks carry. If they change, chunks saved before no
    // longer merge with new ones.
    EXPECT_EQ(d[0][0], 0x8E2B87D8210A6194ull);
    EXPECT_EQ(d[0][1], 0xF29B51FF98C96797ull);
    EXPECT_TRUE(d[1][0] == d[0][0] && d[1][1] == d[0][1]);
    // A digest differs as soon as one of its two words does, so the test negates the equality of
    // both.
    EXPECT_FALSE(d[2][0] == d[0][0] && d[2][1] == d[0][1]);
    EXPECT_FALSE(d[3][0] == d[0][0] && d[3][1] == d[0][1]);
    EXPECT_FALSE(d[3][0] == d[2][0] && d[3][1] == d[2][1]);
}

TEST(StudyMerge, RefusesChunksThatAreNotOneStudy)
{
    const Study s = threads_study(GRID);
    // The names follow the ranges: a with b makes the full study, while the others overlap it,
    // leave a gap, stop early, start late or use another seed.
    const Out a = chunk_run(s, 1, 100, 3), b = chunk_run(s, 101, 300, 3),
              b90 = chunk_run(s, 90, 300, 3), c = chunk_run(s, 150, 300, 3),
              d = chunk_run(s, 101, 250, 3), other = chunk_run(s, 101, 300, 4),
              e = chunk_run(s, 2, 100, 3);
    struct Case {
        const char *name;
        std::vector<StudyChunk> chunks;
        // The expected text is compared in full. Chunk numbers in it count from 1 in the order
        // given by the caller, not in the sorted order.
        const char *message;
    } cases[] = {
        {"another seed",
         {chunk_of(a, 1, 100, s.V, s.K), chunk_of(other, 101, 300, s.V, s.K)},
         "Chunk 2 comes from other data, design, settings or seed than chunk 1 (their digests "
         "differ)."},
        {"overlap",
         {chunk_of(b90, 90, 300, s.V, s.K), chunk_of(a, 1, 100, s.V, s.K)},
         "Chunks overlap: rearrangements 90 to 100 are in more than one chunk (chunk 1 among "
         "them)."},
        {"gap",
         {chunk_of(a, 1, 100, s.V, s.K), chunk_of(c, 150, 300, s.V, s.K)},
         "Rearrangements 101 to 149 are in no chunk."},
        {"end missing",
         {chunk_of(a, 1, 100, s.V, s.K), chunk_of(d, 101, 250, s.V, s.K)},
         "Rearrangements 251 to 300 are in no chunk."},
        {"start missing",
         {chunk_of(e, 2, 100, s.V, s.K), chunk_of(b, 101, 300, s.V, s.K)},
         "Rearrangements 1 to 1 are in no chunk."},
        {"no chunk", {}, "parts must hold at least one chunk."},
    };
    for (const Case &c_ : cases) {
        SCOPED_TRACE(c_.name);
        const Out m = merge(c_.chunks, s);
        EXPECT_EQ(m.status, STUDY_BAD_INPUT);
        EXPECT_EQ(m.message, c_.message);
    }
}

TEST(StudyPlan, RefusesWithAFullSentence)
{
    struct Case {
        const char *name;
        // Changes a fresh one-sample study of 24 elements and 6 rows, or its options, into the
        // input that has to be refused.
        void (*change)(Study *, StudyOptions *);
        const char *message;
    } cases[] = {
        {"contrast not estimable",
         [](Study *s, StudyOptions *) {
             // The third column is the sum of the first two, so the effect of the first group
             // alone cannot be told apart from the intercept.
             set_design(
                 s, 6, 3,
                 concat({column(6, {0, 1, 2}), column(6, {3, 4, 5}), std::vector<double>(6, 1.0)}),
                 1, {1.0, 0.0, 0.0});
         },
         "Contrast 1 (row 1 of C) is not estimable from the design X."},
        {"zero contrast", [](Study *s, StudyOptions *) { s->C = {0.0}; },
         "Contrast 1 (row 1 of C) is all zeros."},
        /* The record's checks word each option as the hosts' reading does. */
        {"H infinite", [](Study *, StudyOptions *o) { o->H = INFINITY; },
         "opts.H must be a finite real number."},
        {"threads beyond 256", [](Study *, StudyOptions *o) { o->n_threads = 257; },
         "opts.n_threads must be a whole number from 1 to 256."},
        {"no degrees of freedom",
         [](Study *s, StudyOptions *) {
             // Two rows and a design of rank 2 leave 2 - 2 = 0 degrees of freedom. y is cut to two
             // columns to match.
             set_design(s, 2, 2, {1, 0, 0, 1}, 1, {1.0, 0.0});
             s->y.resize((size_t)s->V * 2);
         },
         "The design leaves no degrees of freedom: Y must have more columns than the rank of "
         "X."},
        {"grid sizes", [](Study *s, StudyOptions *) { s->nz = 3; },
         "prod(geom) does not match the number of rows of Y: geom is 4 x 3 x 3, which is 36, Y "
         "has 24 rows."},
        {"grid sizes beyond int64",
         [](Study *s, StudyOptions *) { s->nx = s->ny = s->nz = 2147483647; },
         "prod(geom) does not match the number of rows of Y: geom is 2147483647 x 2147483647 x "
         "2147483647, which is beyond 2^53, Y has 24 rows."},
        {"face vertex",
         [](Study *s, StudyOptions *) {
             // Only 24 elements exist, so vertex 99 lies outside. The grid sizes stay set but no
             // longer matter once the kind is faces.
             s->kind = STUDY_FACES;
             s->faces = {1, 2, 99};
         },
         "faces name a vertex that is not in the data."},
        {"connectivity 7", [](Study *, StudyOptions *o) { o->connectivity = 7; },
         "opts.connectivity must be 6, 18 or 26."},
        {"connectivity 6 on a mesh",
         [](Study *s, StudyOptions *o) {
             s->kind = STUDY_FACES;
             s->faces = {1, 2, 3};
             o->connectivity = 6;
         },
         "opts.connectivity is for grids: a mesh or graph is connected by its own edges, so it "
         "must be left at 26."},
        {"asymmetric graph",
         [](Study *s, StudyOptions *) {
             s->kind = STUDY_GRAPH;
             // Each offset after the first is 1, so column 0 holds the single entry 1 and all
             // other columns are empty: the edge from 0 to 1 has no counterpart from 1 to 0.
             s->offsets.assign((size_t)s->V + 1, 1);
             s->offsets[0] = 0;
             s->list = {1};
         },
         "The adjacency matrix must be symmetric."},
        {"chunk beyond n_perm",
         [](Study *, StudyOptions *o) {
             // Six rows have 2^6 = 64 flips, fewer than the 1000 asked for, so the study has 64
             // rearrangements and 65 is one too many.
             o->first = 10;
             o->last = 65;
         },
         "opts.perms must be [first last] with 1 <= first <= last <= 64, the number of "
         "rearrangements."},
        {"non-finite design", [](Study *s, StudyOptions *) { s->X[2] = NAN; },
         "X must hold finite values only."},
        {"blocks of one row each",
         [](Study *s, StudyOptions *o) {
             // With one row in each block, permuting within the blocks can move nothing.
             s->blocks = {1, 2, 3, 4, 5, 6};
             s->L = 1;
             o->scheme = STUDY_PERM;
         },
         "opts.blocks allow no rearrangement but the identity with the scheme 'perm'."},
        {"whole blocks of unequal size",
         [](Study *s, StudyOptions *o) {
             // Blocks of 3, 2 and 1 rows cannot change places as wholes.
             s->blocks = {1, 1, 1, 2, 2, 3};
             s->L = 1;
             o->whole_block = 1;
         },
         "With opts.whole_block every block must hold the same number of rows."},
        {"sub-blocks of unequal shape",
         [](Study *s, StudyOptions *) {
             // Two columns of six: block 1 is positive, so its sub-blocks would be exchanged, but
             // they hold 3, 2 and 1 rows.
             s->blocks = {1, 1, 1, 1, 1, 1, -1, -1, -1, -2, -2, -3};
             s->L = 2;
         },
         "opts.blocks: the sub-blocks of a block with a positive number must have one size and "
         "structure to be exchanged as wholes (the block of row 1 in column 1)."},
        {"a zero in multi-level blocks",
         [](Study *s, StudyOptions *) {
             // The second column puts a zero at row 3, between blocks 1 and 2.
             s->blocks = {1, 1, 1, 1, 1, 1, 1, 1, 0, 2, 2, 2};
             s->L = 2;
         },
         "opts.blocks with more than one column must hold no 0: the sign of each block number "
         "says how its sub-blocks move."},
        {"whole_block with two columns",
         [](Study *s, StudyOptions *o) {
             s->blocks = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2};
             s->L = 2;
             o->whole_block = 1;
         },
         "opts.whole_block applies to one column of blocks; with more columns the sign of each "
         "block number says how its sub-blocks move."},
        /* a Y of the mask's elements only */
        {"fewer rows without a mask", [](Study *s, StudyOptions *) { s->M = 10; },
         "Y holds 10 rows for a map of 24 elements: a Y of the mask's elements only needs the "
         "mask that says which they are."},
        {"rows the mask does not have",
         [](Study *s, StudyOptions *) {
             // The two elements marked with 2 count as inside, so the mask has 2 elements where Y
             // has 1 row.
             s->mask.assign(24, 0);
             s->mask[3] = s->mask[7] = 2;
             s->M = 1;
         },
         "Y holds 1 row, but the mask has 2 elements: a Y of the mask's elements has one row "
         "per element of the mask."},
        {"more rows than elements", [](Study *s, StudyOptions *) { s->M = 25; },
         "Y holds 25 rows for a map of 24 elements: it must have one row per element, or one "
         "per element of the mask."},
        {"an empty mask",
         [](Study *s, StudyOptions *) {
             s->mask.assign(24, 0);
             s->M = 0;
         },
         "The mask holds no element, so a Y of the mask's elements holds no data to test."},
        {"whole_block without blocks", [](Study *, StudyOptions *o) { o->whole_block = 1; },
         "opts.whole_block needs opts.blocks."},
        {"vg auto without blocks", [](Study *, StudyOptions *o) { o->vg_auto = 1; },
         "opts.vg 'auto' derives the variance groups from opts.blocks, which is not given."},
        {"F-test of nothing",
         [](Study *s, StudyOptions *) {
             s->ftests = {0.0};
             s->J = 1;
         },
         "F-test 1 (row 1 of opts.ftests) selects no contrast."},
        {"F-test of a 2",
         [](Study *s, StudyOptions *) {
             s->ftests = {2.0};
             s->J = 1;
         },
         "opts.ftests must hold only zeros and ones."},
        {"variance group fitted exactly",
         [](Study *s, StudyOptions *) {
             /* the second group is one row, which its own column fits */
             set_design(s, 6, 2, concat({column(6, {0, 1, 2, 3, 4}), column(6, {5})}), 1,
                        {1.0, -1.0});
             // Row 6 is alone in its group and has a design column of its own, so its residual is
             // zero and leaves nothing to estimate a variance from.
             s->vg = {1, 1, 1, 1, 1, 2};
         },
         "The variance group of row 6 has no residual degrees of freedom: the design fits its "
         "rows exactly."},
        {"permutations across variance groups",
         [](Study *s, StudyOptions *o) {
             // The design would let any rows change places, also between the two groups.
             s->vg = {1, 1, 1, 2, 2, 2};
             o->scheme = STUDY_PERM;
         },
         "With more than one variance group, permutations must keep each group's rows among "
         "themselves: use opts.scheme 'flip', or opts.blocks whose rearrangements do."},
        {"whole blocks across variance groups",
         [](Study *s, StudyOptions *o) {
             // The blocks are the variance groups themselves, so exchanging whole blocks moves the
             // rows of one group onto the other.
             s->vg = {1, 1, 1, 2, 2, 2};
             s->blocks = {1, 1, 1, 2, 2, 2};
             s->L = 1;
             o->whole_block = 1;
             o->scheme = STUDY_BOTH;
         },
         "With more than one variance group, permutations must keep each group's rows among "
         "themselves: use opts.scheme 'flip', or opts.blocks whose rearrangements do."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no change carries over to the next.
        Study s = make_study(ONE_SAMPLE, GRID, 3);
        StudyOptions o = options(1000, STUDY_SCHEME_DEFAULT, 0, 1);
        // Applied before run, which takes its pointers from s only then; a change may therefore
        // resize the vectors.
        c.change(&s, &o);
        const Out out = run(s, o);
        EXPECT_EQ(out.status, STUDY_BAD_INPUT);
        EXPECT_EQ(out.message, c.message);
    }
}

/* Exhaustive studies under blocks enumerate exactly the rearrangements the
 * tree allows: as many as the group's order (counted by hand here), all
 * distinct, number 1 the identity, each one allowed by the rule written
 * out for its case. */
TEST(StudyBlocks, ExhaustiveEnumerationIsTheTreesGroup)
{
    // Says whether one rearrangement is allowed. A plain function pointer, so the rules in the
    // table cannot capture anything.
    typedef bool (*Rule)(const std::vector<int32_t> &perm, const std::vector<double> &signs);
    struct Case {
        const char *name;
        std::vector<int32_t> blocks;
        int32_t L, whole_block, scheme;
        int64_t count;
        Rule allowed;
    };
    /* rows 2b and 2b + 1 form pair b; rows 0..3 and 4..7 the halves */
    static const auto same_half = [](int32_t a, int32_t b) { return a / 4 == b / 4; };
    static const auto pairs_to_pairs = [](const std::vector<int32_t> &p, bool keep_order) {
        for (int32_t i = 0; i < 8; i += 2) {
            // Integer division gives the pair of a row: sources 4 and 5 both give 2. With
            // keep_order the first place must take an even row, so the two rows of a pair keep
            // their order.
            if (p[i] / 2 != p[i + 1] / 2) return false;
            if (keep_order && p[i] % 2 != 0) return false;
        }
        return true;
    };
    static const auto flips_by_pair = [](const std::vector<double> &s) {
        for (int32_t i = 0; i < 8; i += 2)
            if (s[i] != s[i + 1]) return false;
        return true;
    };
    // The counts are products over the levels: 4! * 4! within two halves, 2^8 = 256 free flips,
    // and 4! * 2^4 = 384 for whole pairs. With pairs exchanged within halves there are 2 * 2
    // orders of pairs times 2^4 flips or swaps, which is 64.
    const Case cases[] = {
        {"within two blocks, perm",
         {1, 1, 1, 1, 2, 2, 2, 2},
         1,
         0,
         STUDY_PERM,
         24 * 24,
         [](const std::vector<int32_t> &p, const std::vector<double> &) {
             for (int32_t i = 0; i < 8; ++i)
                 if (!same_half(i, p[i])) return false;
             return true;
         }},
        {"within two blocks, flip",
         {1, 1, 1, 1, 2, 2, 2, 2},
         1,
         0,
         STUDY_FLIP,
         256,
         [](const std::vector<int32_t> &, const std::vector<double> &) { return true; }},
        {"whole pairs, both",
         {1, 1, 2, 2, 3, 3, 4, 4},
         1,
         1,
         STUDY_BOTH,
         24 * 16,
         [](const std::vector<int32_t> &p, const std::vector<double> &s) {
             return pairs_to_pairs(p, true) && flips_by_pair(s);
         }},
        {"two levels: whole pairs",
         {1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -2, -2, -3, -3, -4, -4},
         2,
         0,
         STUDY_BOTH,
         24 * 16,
         [](const std::vector<int32_t> &p, const std::vector<double> &s) {
             return pairs_to_pairs(p, true) && flips_by_pair(s);
         }},
        {"three levels: pairs exchanged within halves, rows kept",
         {-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 2, 2, -1, -1, -2, -2, -3, -3, -4, -4},
         3,
         0,
         STUDY_BOTH,
         4 * 16,
         [](const std::vector<int32_t> &p, const std::vector<double> &s) {
             for (int32_t i = 0; i < 8; ++i)
                 if (!same_half(i, p[i])) return false;
             return pairs_to_pairs(p, true) && flips_by_pair(s);
         }},
        {"three levels: pairs exchanged within halves, rows too",
         {-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4},
         3,
         0,
         STUDY_PERM,
         4 * 16,
         [](const std::vector<int32_t> &p, const std::vector<double> &) {
             for (int32_t i = 0; i < 8; ++i)
                 if (!same_half(i, p[i])) return false;
             return pairs_to_pairs(p, false);
         }},
        {"three levels: every row flips alone", /* the pairs' flips add nothing */
         {-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4},
         3,
         0,
         STUDY_FLIP,
         256,
         [](const std::vector<int32_t> &, const std::vector<double> &) { return true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Study s;
        // Three elements suffice: the study is planned and its rearrangements are listed, but no
        // statistics are computed.
        set_grid(&s, 3, 1, 1);
        set_design(&s, 8, 1, std::vector<double>(8, 1.0), 1, {1.0});
        fill_data(&s, 3, 0.5);
        s.blocks = c.blocks;
        s.L = c.L;
        const StudyInput in = input_of(s);
        // More than the largest count, 576, so each case is enumerated in full.
        StudyOptions o = options(100000, c.scheme, 0, 1);
        o.whole_block = c.whole_block;
        StudyPlan plan;
        char msg[STUDY_MESSAGE_BYTES];
        ASSERT_EQ(study_plan(&in, &o, &plan, msg), STUDY_OK) << msg;
        EXPECT_TRUE(plan.set.exhaustive);
        EXPECT_EQ(plan.set.n_perm, c.count);
        // With blocks the room needed depends on the tree, so the plan is asked for it.
        std::vector<int32_t> perm(8), scratch(study_rearrangement_scratch(&plan));
        std::vector<double> signs(8);
        std::vector<std::vector<double>> seen;
        for (int64_t k = 1; k <= plan.set.n_perm; ++k) {
            study_rearrangement(&plan, k, perm.data(), signs.data(), scratch.data());
            if (k == 1) {
                EXPECT_EQ(perm, std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6, 7}));
                EXPECT_EQ(signs, std::vector<double>(8, 1.0));
            }
            EXPECT_TRUE(c.allowed(perm, signs)) << "k " << k;
            // Signs and permutation together identify a rearrangement; small whole numbers are
            // exact as doubles, so the keys can be compared exactly.
            std::vector<double> key(signs);
            key.insert(key.end(), perm.begin(), perm.end());
            seen.push_back(key);
        }
        std::sort(seen.begin(), seen.end());
        // unique drops only neighbouring repeats, hence the sort before it. With as many distinct
        // keys as the count and each of them allowed, the list is the whole group.
        EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), c.count);
        study_plan_free(&plan);
    }
}

/* A poll that asks to stop ends the run with its own status and message;
 * one that never does changes nothing. */
TEST(StudyRun, PollStopsTheRun)
{
    Study s = make_study(TWO_GROUPS, GRID, 5);
    StudyOptions o = options(2000, STUDY_PERM, 0, 3);
    int32_t calls = 0;
    o.poll_context = &calls;
    // Returns 1 at its first call already, so the run must stop however soon it polls. The counter
    // reaches the function through poll_context, as a function pointer can carry no capture.
    o.poll = [](void *c) -> int32_t { return ++*(int32_t *)c >= 1; };
    const Out stopped = run(s, o);
    EXPECT_EQ(stopped.status, STUDY_STOPPED);
    EXPECT_EQ(stopped.message, "The study was interrupted.");
    // A poll that always answers 0 must leave the results as they are without any poll, which the
    // comparison with b checks.
    o.poll = [](void *) -> int32_t { return 0; };
    const Out a = run(s, o);
    o.poll = NULL;
    const Out b = run(s, o);
    ASSERT_EQ(a.status, STUDY_OK);
    EXPECT_EQ(a.null_tfce, b.null_tfce);
    EXPECT_EQ(a.counts, b.counts);
}

/* The observed F and, with variance groups, v and G against their formulas
 * written out with the normal equations (Winkler et al. 2014):
 *   F = (C'b)' (C'(M'M)^-1 C)^-1 (C'b) / (s s2),
 *   G = (C'b_W)' (C'(M'WM)^-1 C)^-1 (C'b_W) / (Lambda s),
 * w_n = (sum of R_kk over n's group) / (the group's residual sum of
 * squares), Lambda = 1 + 2(s-1)/(s(s+2)) sum_g (1 - sum_g w / tr W)^2 /
 * sum_g R_nn. One group gives t and F to the bit; a rank-deficient
 * F-test is tested on its rank. */
TEST(StudyStatistics, FVAndGAgainstTheirFormulas)
{
    const int32_t N = 12, P = 4;
    Study s;
    set_grid(&s, 5, 2, 1);
    const std::vector<double> cov = {0.3, -1.2, 0.8, 2.0,  -0.4, 0.1,
                                     1.1, -0.7, 0.5, -1.5, 0.9,  0.2};
    // C is 3 x 4 by columns: c1 = (1, -1, 0, 0), c2 = (0, 1, -1, 0) and c3 = (2, -2, 0, 0), which
    // is twice c1.
    set_design(
        &s, N, P,
        concat({column(N, {0, 1, 2, 3}), column(N, {4, 5, 6, 7}), column(N, {8, 9, 10, 11}), cov}),
        3, {1, 0, 2, -1, 1, -2, 0, -1, 0, 0, 0, 0});
    fill_data(&s, 11, 0.7);
    /* unequal spreads across the three groups */
    for (int32_t j = 0; j < N; ++j)
        for (int32_t v = 0; v < s.V; ++v) s.y[v + (size_t)s.V * j] *= 1.0 + (j / 4) * 1.5;
    // J x K by columns, so with two tests the entries alternate between F1 and F2.
    s.ftests = {1, 1, 1, 0, 0, 1}; /* F1: c1 and c2; F2: c1 and c3 = 2 c1 */
    s.J = 2;
    // The labels 4, 7 and 9 are neither consecutive nor start at 1: only equality between them
    // counts.
    const std::vector<int32_t> groups = {4, 4, 4, 4, 7, 7, 7, 7, 9, 9, 9, 9};
    for (int32_t weighted = 0; weighted < 2; ++weighted) {
        SCOPED_TRACE(weighted);
        s.vg = weighted ? groups : std::vector<int32_t>();
        // A single rearrangement, the identity, since only the observed maps are checked here.
        const Out out = run(s, options(1, STUDY_FLIP, 0, 1));
        ASSERT_EQ(out.status, STUDY_OK) << out.message;
        for (int32_t v = 0; v < s.V; ++v) {
            std::vector<double> y((size_t)N);
            for (int32_t j = 0; j < N; ++j) y[j] = s.y[v + (size_t)s.V * j];
            std::vector<double> MtM((size_t)P * P, 0.0), Mty((size_t)P, 0.0), inv;
            for (int32_t a = 0; a < P; ++a) {
                for (int32_t i = 0; i < N; ++i) Mty[a] += s.X[i + (size_t)N * a] * y[i];
                for (int32_t b = 0; b < P; ++b)
                    for (int32_t i = 0; i < N; ++i)
                        MtM[a + (size_t)P * b] += s.X[i + (size_t)N * a] * s.X[i + (size_t)N * b];
            }
            // inv receives (M'M)^-1, which is needed next for the leverages.
            const std::vector<double> beta = solve(MtM, Mty, P, &inv);
            std::vector<double> e((size_t)N), Rnn((size_t)N);
            for (int32_t i = 0; i < N; ++i) {
                double fit = 0.0, h = 0.0;
                for (int32_t a = 0; a < P; ++a) {
                    fit += s.X[i + (size_t)N * a] * beta[a];
                    for (int32_t b = 0; b < P; ++b)
                        h += s.X[i + (size_t)N * a] * inv[a + (size_t)P * b] *
                             s.X[i + (size_t)N * b];
                }
                // The residual and the diagonal entry of the residual-forming matrix, one minus
                // the leverage. Over all rows the latter sum to N - P = 8.
                e[i] = y[i] - fit;
                Rnn[i] = 1.0 - h;
            }
            /* weights: 1 without groups (then b_W = beta, and G = F
             * once s2 is put in: W = I / s2) */
            std::vector<double> w((size_t)N, 1.0);
            double lambda_sum = 0.0;
            if (weighted) {
                double trace = 0.0;
                for (int32_t i = 0; i < N; ++i) {
                    double rg = 0.0, ssg = 0.0;
                    for (int32_t j = 0; j < N; ++j)
                        if (groups[j] == groups[i]) {
                            rg += Rnn[j];
                            ssg += e[j] * e[j];
                        }
                    // The weight is one over the group's variance, with rg as the group's share of
                    // the residual degrees of freedom. Rows of one group get the same weight.
                    w[i] = rg / ssg;
                    trace += w[i];
                }
                // One term per group: how far its part of the total weight is from the whole,
                // squared, over its degrees of freedom.
                for (int32_t g : {4, 7, 9}) {
                    double rg = 0.0, wg = 0.0;
                    for (int32_t j = 0; j < N; ++j)
                        if (groups[j] == g) {
                            rg += Rnn[j];
                            wg += w[j];
                        }
                    lambda_sum += (1.0 - wg / trace) * (1.0 - wg / trace) / rg;
                }
            } else {
                double ss = 0.0;
                for (int32_t i = 0; i < N; ++i) ss += e[i] * e[i];
                // The common weight 1 / s2 leaves the estimates as they are and brings the
                // variance into the same formula, so that G becomes F.
                for (int32_t i = 0; i < N; ++i) w[i] = 1.0 / (ss / (N - P));
            }
            std::vector<double> MWM((size_t)P * P, 0.0), MWy((size_t)P, 0.0), winv;
            for (int32_t a = 0; a < P; ++a) {
                for (int32_t i = 0; i < N; ++i) MWy[a] += s.X[i + (size_t)N * a] * w[i] * y[i];
                for (int32_t b = 0; b < P; ++b)
                    for (int32_t i = 0; i < N; ++i)
                        MWM[a + (size_t)P * b] +=
                            s.X[i + (size_t)N * a] * w[i] * s.X[i + (size_t)N * b];
            }
            // The weighted fit; winv is its covariance because the weights are inverse variances.
            const std::vector<double> bw = solve(MWM, MWy, P, &winv);
            /* the statistic of contrast rows `rows` (all of rank len) */
            auto stat = [&](const std::vector<int32_t> &rows) {
                // q is the rank of the test only if the given rows are independent, which solve
                // needs as well. That is why c1 and c3 are not passed together.
                const int32_t q = (int32_t)rows.size();
                std::vector<double> cb((size_t)q, 0.0), cvc((size_t)q * q, 0.0), ic;
                for (int32_t x = 0; x < q; ++x)
                    for (int32_t a = 0; a < P; ++a) {
                        const double ca = s.C[rows[x] + (size_t)s.K * a];
                        cb[x] += ca * bw[a];
                        for (int32_t z = 0; z < q; ++z)
                            for (int32_t b = 0; b < P; ++b)
                                cvc[x + (size_t)q * z] +=
                                    ca * winv[a + (size_t)P * b] * s.C[rows[z] + (size_t)s.K * b];
                    }
                // sol is cvc^-1 cb, so the sum below is the quadratic form of the formula. The
                // inverse itself is not used.
                const std::vector<double> sol = solve(cvc, cb, q, &ic);
                double g = 0.0;
                for (int32_t x = 0; x < q; ++x) g += cb[x] * sol[x];
                // For one contrast the factor q - 1 makes lambda 1. For two it is 1 + 2 / (2 * 4)
                // * lambda_sum = 1 + lambda_sum / 4.
                const double lambda =
                    1.0 + 2.0 * (q - 1) / ((double)q * (q + 2)) * (weighted ? lambda_sum : 0.0);
                // The first contrast's estimate goes along because the quadratic form has lost its
                // sign.
                return std::make_pair(g / (lambda * q), cb[0]);
            };
            const auto t1 = stat({0});
            // For a single contrast the signed statistic is the root of G with the sign of the
            // estimate; without groups this is t.
            const double v1 = (t1.second < 0 ? -1.0 : 1.0) * sqrt(t1.first);
            EXPECT_NEAR(out.t[v], v1, 2e-6 * (1 + fabs(v1))) << "element " << v;
            const double g1 = stat({0, 1}).first;
            EXPECT_NEAR(out.f[v], g1, 2e-6 * (1 + g1)) << "element " << v;
            /* c1 and 2 c1 test the one function c1 */
            EXPECT_NEAR(out.f[v + (size_t)s.V], t1.first, 2e-6 * (1 + t1.first)) << "element " << v;
        }
    }
    /* one variance group: t and F exactly */
    s.vg.assign((size_t)N, 3);
    const Out one = run(s, options(50, STUDY_PERM, 0, 2));
    s.vg.clear();
    const Out none = run(s, options(50, STUDY_PERM, 0, 2));
    ASSERT_EQ(one.status, STUDY_OK) << one.message;
    // Exact equality, since a single variance group must lead to the same computation as no groups
    // at all.
    EXPECT_EQ(one.t, none.t);
    EXPECT_EQ(one.f, none.f);
    EXPECT_EQ(one.null_f_tfce, none.null_f_tfce);
    EXPECT_EQ(one.f_counts, none.f_counts);
}

/* A neighbourhood the host has built (with the engine's readers, as the
 * Python package builds one) serves a study as the geometry it was built
 * from does: the same results and digest, for a mesh, a graph and a
 * grid. */
TEST(StudyGeometry, APrebuiltNeighbourhoodEqualsItsSource)
{
    for (Geometry g : {MESH, GRAPH, GRID}) {
        SCOPED_TRACE(g);
        Study s = make_study(COVARIATE, g, 9);
        // 60 is below the 120 orders of five rows, so the rearrangements are random and depend on
        // the seed, which both runs leave at its default.
        const Out built = run(s, options(60, STUDY_PERM, 0, 2));
        ASSERT_EQ(built.status, STUDY_OK) << built.message;
        // For a mesh or a graph the grid sizes are 0 here, and nb is replaced below by the one
        // that is built.
        Neighbourhood nb = grid_neighbourhood(s.nx, s.ny, s.nz);
        if (g == MESH) {
            const FaceList f =
                column_major_faces(FACE_INT32, s.faces.data(), s.faces.size() / 3, 1);
            ASSERT_EQ(mesh_from_faces(&f, s.V, &nb), FACES_OK);
        }
        if (g == GRAPH) {
            const GraphLists graph = {s.offsets.data(), s.list.data(), (int64_t)s.list.size(), s.V};
            ASSERT_EQ(mesh_from_graph(&graph, &nb), GRAPH_OK);
        }
        // Changed only after the first run, which had to use the original geometry. V stays as it
        // was.
        s.kind = STUDY_NEIGHBOURHOOD;
        StudyInput in = input_of(s);
        // The study uses nb through this pointer, so nb has to live until study_run has returned.
        in.nbhd = &nb;
        StudyOptions o = options(60, STUDY_PERM, 0, 2);
        StudyPlan plan;
        char msg[STUDY_MESSAGE_BYTES];
        ASSERT_EQ(study_plan(&in, &o, &plan, msg), STUDY_OK) << msg;
        Out given;
        // J is 0 and no settings are passed, so only the arrays of a plain study are bound, as in
        // the run it is compared with.
        StudyResult r = result_of(given, s.V, s.K, 0, plan.set.rows, given.digest);
        given.status = study_run(&plan, &r, msg);
        study_plan_free(&plan);
        // Only the neighbourhoods built by the two mesh functions are released; the grid's is not.
        if (g != GRID) free_mesh(&nb);
        expect_same(given, built);
    }
}

/* ---------------- the tail of the null, the rearrangements kept ---------------- */

/* The p and mark of each x against null, and the prepared null. */
struct TailOut {
    StudyNull nl;
    std::vector<double> sorted, scratch, p;
    std::vector<uint8_t> marks;
};

TailOut tail_p(const std::vector<double> &null, const std::vector<double> &x, int32_t accel)
{
    TailOut o;
    // Both arrays need their full length before their pointers are handed over, since the function
    // gets no size for them beyond that of the null.
    o.sorted.resize(null.size());
    o.scratch.resize(null.size());
    study_null_prepare(&o.nl, null.data(), (int64_t)null.size(), accel, o.sorted.data(),
                       o.scratch.data());
    for (double v : x) {
        // 2 is neither of the marks the tests expect, so a mark that was never written would show.
        uint8_t m = 2;
        o.p.push_back(study_null_p(&o.nl, v, &m));
        o.marks.push_back(m);
    }
    return o;
}

TEST(StudyTail, AGeneralisedParetoNullIsFittedAtItsFirstThresholdAndMarked)
{
    /* The 500 mid-quantiles of a GPD of shape 0.1, largest first. */
    const int32_t n = 500;
    // The quantile function of the distribution, (u^-0.1 - 1) / 0.1, at u = (i + 0.5) / 500. The
    // first and largest value has u = 0.001 and is about 9.95.
    std::vector<double> null;
    for (int32_t i = 0; i < n; ++i) null.push_back((pow((i + 0.5) / n, -0.1) - 1.0) / 0.1);
    // One value well below the threshold, one near the bulk, the largest of the null and one
    // beyond it.
    const std::vector<double> x = {0.1, 1.0, null[0], null[0] + 10.0};
    const TailOut t = tail_p(null, x, STUDY_ACCEL_TAIL);
    ASSERT_TRUE(t.nl.fitted);
    EXPECT_EQ(t.nl.fit.exceedances, 125.0);
    // sorted is ascending, so the 125 exceedances are entries 375 to 499, and the threshold lies
    // halfway between the largest value below them and the smallest among them.
    EXPECT_EQ(t.nl.fit.threshold, t.sorted[374] / 2.0 + t.sorted[375] / 2.0);
    EXPECT_NEAR(t.nl.fit.shape, 0.1, 0.05);
    EXPECT_GT(t.nl.fit.ad_p, 0.05);
    const TailOut exact = tail_p(null, x, STUDY_ACCEL_NONE);
    EXPECT_FALSE(exact.nl.fitted);
    EXPECT_EQ(exact.nl.fit.exceedances, 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
        // Only values above the threshold take their p from the fit and carry the mark; the others
        // must keep the exact count.
        const bool above = x[i] > t.nl.fit.threshold;
        EXPECT_EQ(t.marks[i], above ? 1 : 0);
        EXPECT_EQ(exact.marks[i], 0);
        if (!above) {
            EXPECT_EQ(t.p[i], exact.p[i]);
        }
    }
    EXPECT_EQ(exact.p[3], 0.0); /* beyond every maximum: no count */
    EXPECT_GT(t.p[3], 0.0);     /* ... and the tail's p */
    EXPECT_LT(t.p[2], 1.0 / n); /* at the largest, below 1 / n */
}

TEST(StudyTail, MaximaThatAreNotNumbersCountBelowEveryValue)
{
    /* NaN among the maxima (a damaged chunk's null, say): each x's p is the
     * share of the numbers at least x, and the sort stays in bounds. */
    std::vector<double> null;
    // Each third entry is NaN, so 2000 of the 3000 are numbers, all whole and from 0 to 999.
    for (int32_t i = 0; i < 3000; ++i)
        null.push_back(i % 3 == 0 ? NAN : (double)((i * 7919) % 1000));
    const std::vector<double> x = {-1.0, 0.0, 499.5, 999.0, 1000.0, NAN};
    for (int32_t accel : {STUDY_ACCEL_NONE, STUDY_ACCEL_TAIL}) {
        const TailOut t = tail_p(null, x, accel);
        EXPECT_FALSE(t.nl.fitted);
        // Stops before the last x, the NaN, which is only passed through and has no expected p.
        for (size_t k = 0; k + 1 < x.size(); ++k) {
            int64_t at_least = 0;
            // A comparison with NaN is false, so the NaNs are never counted, yet they stay in the
            // denominator: at x = -1 the p is 2000 / 3000.
            for (double v : null) at_least += v >= x[k];
            EXPECT_EQ(t.p[k], (double)at_least / (double)null.size()) << x[k];
        }
    }
}

TEST(StudyTail, NullsWithoutATailKeepTheCount)
{
    // A constant null, one of three values and one of NaNs alone: none has a tail that could be
    // fitted.
    const std::vector<std::vector<double>> nulls = {
        std::vector<double>(500, 3.0), {1.0, 2.0, 3.0}, std::vector<double>(100, NAN)};
    for (const std::vector<double> &null : nulls) {
        const TailOut t = tail_p(null, {0.5, 3.0, 10.0}, STUDY_ACCEL_TAIL);
        EXPECT_FALSE(t.nl.fitted);
        EXPECT_EQ(t.marks, std::vector<uint8_t>(3, 0));
    }
}

TEST(StudyRun, TheTailAndTheRearrangementsOfARun)
{
    const Study s = threads_study(GRID);
    const StudyInput in = input_of(s);
    StudyOptions o = options(300, STUDY_BOTH, 0, 3);
    o.accel = STUDY_ACCEL_TAIL;
    o.save_rearrangements = 1;
    // Starting at 21 shows that the table's columns count from the start of the range and not from
    // rearrangement 1; there are 280 of them.
    o.first = 21, o.last = 300;
    StudyPlan plan;
    char msg[STUDY_MESSAGE_BYTES];
    ASSERT_EQ(study_plan(&in, &o, &plan, msg), STUDY_OK) << msg;
    Out out;
    StudyResult r = result_of(out, s.V, s.K, 0, plan.set.rows, out.digest);
    // One block for two maps, first for the enhanced values and then for t. It starts at 9, so an
    // entry the run did not write fails the check for at most 1 below.
    std::vector<uint8_t> marks((size_t)s.V * s.K * 2, 9);
    std::vector<double> fits((size_t)STUDY_TAIL_FIT_ROWS * s.K * 2, -1.0);
    std::vector<double> table((size_t)s.N * plan.set.rows, 0.0);
    // result_of got no settings and so knows nothing of these options. Their arrays are bound by
    // hand, each pair as the two halves of one vector.
    r.p_fwe_gpd = marks.data(), r.p_fwe_t_gpd = marks.data() + (size_t)s.V * s.K;
    r.p_fwe_gpdfit = fits.data(), r.p_fwe_t_gpdfit = fits.data() + STUDY_TAIL_FIT_ROWS * s.K;
    // N numbers for each rearrangement of the range, one column after the other.
    r.rearrangements = table.data();
    ASSERT_EQ(study_run(&plan, &r, msg), STUDY_OK) << msg;
    for (uint8_t m : marks) EXPECT_LE(m, 1);
    for (int64_t k = plan.set.first; k <= plan.set.last; ++k) {
        std::vector<int32_t> perm((size_t)s.N), scratch(study_rearrangement_scratch(&plan));
        std::vector<double> signs((size_t)s.N);
        study_rearrangement(&plan, k, perm.data(), signs.data(), scratch.data());
        for (int32_t i = 0; i < s.N; ++i)
            EXPECT_EQ(table[(size_t)s.N * (size_t)(k - plan.set.first) + i],
                      (perm[i] + 1) * signs[perm[i]]);
    }
    study_plan_free(&plan);
    /* the same run without the tail: the counts and maxima, and every p not
     * marked, bit for bit */
    o.accel = STUDY_ACCEL_NONE;
    o.save_rearrangements = 0;
    // o still has the range from 21 to 300, so both runs cover the same rearrangements and their
    // nulls can be compared directly.
    const Out exact = run(s, o);
    EXPECT_EQ(exact.null_tfce, out.null_tfce);
    EXPECT_EQ(exact.counts, out.counts);
    for (size_t v = 0; v < exact.p_fwe.size(); ++v) {
        // The marks decide which p-values are compared: a marked one comes from the fit and may
        // differ from the count.
        if (!marks[v]) {
            EXPECT_EQ(exact.p_fwe[v], out.p_fwe[v]);
        }
        // The marks for t form the second half of the vector, after the V x K marks of the
        // enhanced map.
        if (!marks[exact.p_fwe.size() + v]) {
            EXPECT_EQ(exact.p_fwe_t[v], out.p_fwe_t[v]);
        }
    }
}

TEST(StudyPlan, RefusesToKeepTooManyRearrangements)
{
    Study s = threads_study(GRID);
    // 134217728 / 10 + 1 = 13421773 rearrangements of 10 rows make 134217730 numbers, just over
    // the limit. The refusal comes from the plan, so no table of that size is allocated.
    StudyOptions o = options(STUDY_MAX_SAVED / 10 + 1, STUDY_BOTH, 0, 1);
    o.save_rearrangements = 1;
    const Out out = run(s, o);
    EXPECT_EQ(out.status, STUDY_BAD_INPUT);
    EXPECT_EQ(out.message, "opts.save_rearrangements would keep a table of N x n_perm = 10 x "
                           "13421773 numbers, more than 134217728 (1 GiB of doubles); ask for "
                           "fewer rearrangements or do not save them.");
}

} // namespace
